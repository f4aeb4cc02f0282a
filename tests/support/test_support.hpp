#pragma once

// Shared fixtures for every test suite.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::test {

// A fresh folder from mkdtemp, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or with nullopt, unsets) an environment variable for the scope, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A loopback TCP port that was free a moment ago.
int freePort();

std::string readFile(const std::string& path);
// `word` as one word of a shell command line: single-quoted, a quote in it closed and escaped.
std::string shellWord(const std::string& word);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
// Writes an executable script (mode 0755).
void writeScript(const std::string& path, const std::string& content);
std::vector<std::string> splitLines(const std::string& text);
// The permission bits of `path` itself (a symbolic link is not followed); 0 when it is missing.
unsigned fileMode(const std::string& path);

// The lines of this test process's mount log (the suite points NIMBREL_STORAGE_LOG_DIR at a
// temp folder before anything logs). Flushes the log first.
std::vector<std::string> mountLogLines();
// Lines appended since `mark` (a count from an earlier mountLogLines().size()).
std::vector<std::string> mountLogLinesSince(std::size_t mark);
// The messages of log lines (time stamps dropped), of this process's log since `mark`, or of
// any log file's lines.
std::vector<std::string> mountLogMessagesSince(std::size_t mark);
std::vector<std::string> logMessages(const std::vector<std::string>& lines);

// Polls `done` every 10 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Seconds since `start`.
double secondsSince(std::chrono::steady_clock::time_point start);

// Why real mounts cannot be made here, or none. Realmount suites run inside a private mount
// namespace (tests/fixtures/in-mount-namespace.sh) which says so in NB_IN_MOUNT_NAMESPACE.
std::optional<std::string> realMountUnavailable();
// Why the Secret Service cannot be reached here, or none.
std::optional<std::string> keyringUnavailable();
// Full path of a program on PATH, or none.
std::optional<std::string> findProgram(const std::string& name);

}  // namespace nimbrel::test

#define NB_REQUIRE_REALMOUNT()                                   \
    do {                                                         \
        if (auto why = ::nimbrel::test::realMountUnavailable())  \
            GTEST_SKIP() << "real mounts unavailable: " << *why; \
    } while (0)

#define NB_REQUIRE_KEYRING()                                        \
    do {                                                            \
        if (auto why = ::nimbrel::test::keyringUnavailable())       \
            GTEST_SKIP() << "Secret Service unavailable: " << *why; \
    } while (0)
