#pragma once

// Outside peers of the accounts tests: the scripted HTTP(S) server, a throwaway certificate
// authority, and the Python tools (moto_server, the aws command, botocore) found wherever the
// machine keeps them.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/process_runner.hpp"
#include "tests/support/test_processes.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel::test {

// The folder of this suite's fixture scripts.
std::string accountsFixture(const std::string& name);

// Runs a program to its end (120 s at most) with `environment` laid over ours.
ProcessResult runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                       const Environment& environment = {});

// A Python with boto3, botocore and moto, and the tools installed beside it. Looked up on PATH,
// then among pyenv's versions ($PYENV_ROOT, ~/.pyenv, /root/.pyenv), once per process.
struct PythonTools {
    std::string python;
    std::string motoServer;
    std::optional<std::string> aws;
};
// The tools, or why there are none.
const std::optional<PythonTools>& pythonTools();
std::string pythonToolsMissing();

// tests/fixtures/accounts/scripted_server.py with a configuration, on a free loopback port.
class ScriptedServer {
public:
    // `config` as the script reads it; portFile and log are filled in here.
    explicit ScriptedServer(nlohmann::json config);
    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    // One entry per request received so far: method, path, query, headers, body.
    std::vector<nlohmann::json> requests() const;

    // A listing of `pages` pages of `perPage` objects of `size` bytes each.
    static nlohmann::json listing(int pages, int perPage, int size = 1, bool truncateLast = false);
    // Every request answered with the same reply.
    static nlohmann::json fixed(int status, const std::string& body,
                                nlohmann::json headers = nlohmann::json::object());

private:
    TempDir dir_;
    int port_ = -1;
    std::optional<Child> child_;
};

// A certificate authority of its own and a server certificate for localhost and 127.0.0.1.
class TestCA {
public:
    TestCA();
    bool ready() const { return ready_; }
    std::string caFile() const { return dir_ / "ca.pem"; }
    std::string certFile() const { return dir_ / "server.pem"; }
    std::string keyFile() const { return dir_ / "server.key"; }

private:
    TempDir dir_;
    bool ready_ = false;
};

}  // namespace nimbrel::test
