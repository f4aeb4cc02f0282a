// The panel interface end to end: real loopback sockets, the server, the router, the live data
// source, the mount coordinator and the pin manager running the fixture pin script.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/settings_store.hpp"
#include "mount/mount_coordinator.hpp"
#include "mount/worker.hpp"
#include "pinning/panel_ipc_server.hpp"
#include "pinning/panel_live_data_source.hpp"
#include "pinning/pin_manager.hpp"
#include "tests/mount/mount_test_support.hpp"
#include "tests/pinning/integration/panel_http_client.hpp"
#include "tests/pinning/pinning_test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::httpRequest;

// Whether `text` has the shape of `pattern`: "9" a decimal digit, "X" an upper-case hexadecimal
// digit, anything else itself.
bool matches(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool digit = c >= '0' && c <= '9';
        if (pattern[i] == '9'   ? !digit
            : pattern[i] == 'X' ? !(digit || (c >= 'A' && c <= 'F'))
                                : c != pattern[i])
            return false;
    }
    return true;
}

class PanelEndToEndTest : public ::testing::Test {
protected:
    PanelEndToEndTest() {
        MountCoordinatorPorts mountPorts;
        mountPorts.webDAV = std::make_shared<test::FixedMounter>(std::nullopt);
        mountPorts.juiceFS = juiceFS;
        mountPorts.persistBackend = [](MountBackend) {};
        coordinator = std::make_unique<MountCoordinator>(main, std::move(mountPorts),
                                                         MountBackend::juicefsFSKit);
        PinManagerPorts ports;
        ports.executor =
            std::make_shared<ProcessRunnerWarmupExecutor>(folder.script, folder.mountPoint,
                                                          test::plainFolderStandsForMount);
        ports.settings = &settings;
        ports.health = &coordinator->health();
        ports.activeMounter = [this] { return coordinator->activeMounter(); };
        pins = std::make_unique<PinManager>(main, ports);

        PanelIPCServerConfig config;
        config.port = 0;
        config.tokenDirectory = home / ".nimbrel-storage";
        server = std::make_unique<PanelIPCServer>(config);
        server->start(std::make_shared<LivePanelIPCDataSource>(main, *coordinator, *pins, [] {
            return Environment{{"NB_PROFILE", "live"}};
        }));
        token = test::readFile(server->tokenFilePath());
    }

    ~PanelEndToEndTest() override {
        server.reset();
        for (const auto& [id, task] : pins->jobTasks()) task.cancel();
        test::settleWorkers(main);
        pins.reset();
        coordinator.reset();
        waitForWorkers(10s);
    }

    // One request from a client thread while this thread runs the main queue.
    test::HttpReply ask(const std::string& request) {
        auto reply = std::async(std::launch::async,
                                [&] { return test::roundTrip(server->listeningPort(), request); });
        EXPECT_TRUE(
            main.runUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 30s));
        return reply.get();
    }
    Json askJson(const std::string& request, int status) {
        auto reply = ask(request);
        EXPECT_EQ(reply.status, status) << reply.raw;
        return Json::parse(reply.body, nullptr, false);
    }
    // Asks for the job's progress until its state is no longer queued or running.
    Json finalProgress(const std::string& jobId) {
        Json progress;
        for (int i = 0; i < 200; ++i) {
            progress = askJson(httpRequest("GET", "/progress?jobId=" + jobId, token), 200);
            if (progress["state"] != "queued" && progress["state"] != "running") break;
            main.runUntil([] { return false; }, 20ms);
        }
        return progress;
    }
    std::string startJob(const std::string& verb, const std::vector<std::string>& paths) {
        auto job =
            askJson(httpRequest("POST", "/" + verb, token, Json{{"paths", paths}}.dump()), 202);
        EXPECT_EQ(job.size(), 1u);
        return job.value("jobId", "");
    }

    ManualClock clock;
    ManualExecutor main{clock};
    test::PinScriptFolder folder;
    test::TempDir home;
    test::TempDir config;
    SettingsStore settings{config / "settings.json"};
    std::shared_ptr<test::FixedMounter> juiceFS =
        std::make_shared<test::FixedMounter>(folder.mountPoint);
    std::unique_ptr<MountCoordinator> coordinator;
    std::unique_ptr<PinManager> pins;
    std::unique_ptr<PanelIPCServer> server;
    std::string token;
};

TEST_F(PanelEndToEndTest, PinFollowListAndEvictThroughThePanel) {
    EXPECT_EQ(askJson(httpRequest("GET", "/status"), 200), (Json{{"mounted", true},
                                                                 {"backend", "fskit"},
                                                                 {"mountPoint", folder.mountPoint},
                                                                 {"profile", "live"}}));

    const std::string file = folder.path("projects/a.txt");
    const std::string body = Json{{"paths", {file}}}.dump();
    EXPECT_EQ(ask(httpRequest("POST", "/pin", std::nullopt, body)).status, 401);
    std::string wrong = token;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(ask(httpRequest("POST", "/pin", wrong, body)).status, 401);
    EXPECT_TRUE(folder.calls().empty());

    const auto before = std::chrono::system_clock::now();
    const std::string pinJob = startJob("pin", {file});
    EXPECT_TRUE(matches(pinJob, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX")) << pinJob;
    EXPECT_EQ(finalProgress(pinJob),
              (Json{{"done", 1}, {"total", 1}, {"bytes", 1024}, {"state", "done"}}));
    EXPECT_EQ(folder.calls(), std::vector<std::string>{"pin " + file + " 50"});

    auto pinned = askJson(httpRequest("GET", "/pinned", token), 200);
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0]["path"], file);
    const std::string pinnedAt = pinned[0]["pinnedAt"];
    EXPECT_TRUE(matches(pinnedAt, "9999-99-99T99:99:99Z")) << pinnedAt;
    // Whole seconds of the pin time, in UTC.
    auto at = pins->pinned().get().at(0).pinnedAt;
    EXPECT_EQ(pinnedAt, formatPinnedAt(at));
    EXPECT_GE(DateClock::toSystem(at), before - 1s);

    const std::string evictJob = startJob("evict", {file});
    EXPECT_NE(evictJob, pinJob);
    EXPECT_EQ(finalProgress(evictJob)["state"], "done");
    EXPECT_EQ(askJson(httpRequest("GET", "/pinned", token), 200), Json::array());

    auto unknown = askJson(httpRequest("GET", "/progress?jobId=" + evictJob + "x", token), 404);
    EXPECT_EQ(unknown, (Json{{"error", "unknown jobId"}}));
}

TEST_F(PanelEndToEndTest, APathOutsideTheDriveFailsWithoutRunningTheScript) {
    const std::string inside = folder.path("b.txt");
    const std::string job = startJob("pin", {"/etc/passwd", inside, folder.mountPoint + "/../x"});
    auto progress = finalProgress(job);
    EXPECT_EQ(progress, (Json{{"done", 1}, {"total", 3}, {"bytes", 1024}, {"state", "error"}}));
    EXPECT_EQ(folder.calls(), std::vector<std::string>{"pin " + inside + " 50"});
    auto pinned = askJson(httpRequest("GET", "/pinned", token), 200);
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0]["path"], inside);
}

TEST_F(PanelEndToEndTest, RefusalsOverTheWire) {
    std::string wrong = token;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    const std::string paths = R"({"paths":["/x"]})";
    struct Row {
        std::string request;
        int status;
        std::string error;
    };
    const Row rows[] = {
        {httpRequest("POST", "/pin", std::nullopt, "{"), 401, "unauthorized"},
        {httpRequest("POST", "/evict", wrong, paths), 401, "unauthorized"},
        {httpRequest("GET", "/progress?jobId=x", token + "0"), 401, "unauthorized"},
        {httpRequest("GET", "/pinned", token.substr(1)), 401, "unauthorized"},
        {"GET /pinned HTTP/1.1\r\nauthorization: bearer " + token + "\r\n\r\n", 401,
         "unauthorized"},
        {httpRequest("POST", "/pin", token, ""), 400, "invalid request body"},
        {httpRequest("POST", "/evict", token, R"({"paths":[1]})"), 400, "invalid request body"},
        // A control character anywhere refuses the whole request: a NUL would cut the path
        // short (the whole drive warmed), a line feed would split the log line.
        {httpRequest("POST", "/pin", token, R"({"paths":["/Volumes/NimbrelDrive/\u0000zzz"]})"),
         400, "control character in path"},
        {httpRequest("POST", "/pin", token,
                     R"({"paths":["/x","/y\n2026-01-01T00:00:00Z coordinator: FORGED"]})"),
         400, "control character in path"},
        {httpRequest("POST", "/evict", token, R"({"paths":["/x\t"]})"), 400,
         "control character in path"},
        {httpRequest("POST", "/evict", token, "{\"paths\":[\"/x\x7f\"]}"), 400,
         "control character in path"},
        {httpRequest("GET", "/progress", token), 404, "unknown jobId"},
        {httpRequest("GET", "/progress?jobId=nope", token), 404, "unknown jobId"},
        {httpRequest("POST", "/status"), 404, "not found"},
        {httpRequest("GET", "/pin", token), 404, "not found"},
        {httpRequest("GET", "/status/"), 404, "not found"},
        {httpRequest("GET", "/Status"), 404, "not found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        auto reply = ask(row.request);
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.body, "{\"error\":\"" + row.error + "\"}");
        EXPECT_EQ(reply.headers["Access-Control-Allow-Origin"], "*");
    }
    // A percent-encoded path is the same path.
    EXPECT_EQ(ask(httpRequest("GET", "/pin%6Eed", token)).body, "[]");
    EXPECT_TRUE(folder.calls().empty());
    EXPECT_TRUE(pins->progressByJob().get().empty());
    EXPECT_TRUE(pins->pinned().get().empty());
}

TEST_F(PanelEndToEndTest, StatusFollowsTheActiveBackend) {
    bool switched = false;
    coordinator->switchBackend(MountBackend::webdavBridge, false, [&] { switched = true; });
    ASSERT_TRUE(main.runUntil([&] { return switched; }, 30s));
    EXPECT_EQ(askJson(httpRequest("GET", "/status"), 200),
              (Json{{"mounted", false}, {"backend", "webdav"}, {"profile", "live"}}));
}

}  // namespace
}  // namespace nimbrel
