#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>

#include "platform/text_util.hpp"

#include "core/settings_store.hpp"
#include "mount/mount_coordinator.hpp"
#include "mount/worker.hpp"
#include "pinning/pin_manager.hpp"
#include "tests/mount/mount_test_support.hpp"
#include "tests/pinning/pinning_test_support.hpp"
#include "tests/support/test_processes.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Kind = WarmupJobState::Kind;

// A multi-line text as the log shows it after an entry's first line: every line indented.
std::string indented(std::string text) {
    for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        text.insert(at + 1, "    ");
    return text;
}

class RecordingPicker final : public PathPicker {
public:
    void choosePaths(const std::string& title, const std::string& prompt,
                     const std::string& directory,
                     std::function<void(std::optional<std::vector<std::string>>)> done) override {
        shown.push_back(title + "|" + prompt + "|" + directory);
        done(answer);
    }
    std::vector<std::string> shown;
    std::optional<std::vector<std::string>> answer;
};

// The pin manager on a manual main queue and clock, with the real process-runner executor and
// the fixture pin script, and a settings file in a temp folder.
class PinManagerTest : public ::testing::Test {
protected:
    ~PinManagerTest() override {
        if (manager) {
            for (const auto& [id, task] : manager->jobTasks()) task.cancel();
            test::settleWorkers(main);
            manager.reset();
        }
        waitForWorkers(std::chrono::seconds(10));
    }

    void make() {
        PinManagerPorts ports;
        ports.executor =
            std::make_shared<ProcessRunnerWarmupExecutor>(folder.script, executorMountPoint,
                                                          test::plainFolderStandsForMount);
        ports.settings = &settings;
        ports.health = &health;
        ports.activeMounter = [this] { return mounter; };
        ports.inactiveMountPoints = inactiveMountPoints;
        ports.picker = picker;
        manager = std::make_unique<PinManager>(main, ports);
    }

    std::string path(const std::string& name) const { return folder.path(name); }

    std::optional<WarmupProgress> progress(const std::string& id) const {
        const auto& all = manager->progressByJob().get();
        auto it = all.find(id);
        if (it == all.end()) return std::nullopt;
        return it->second;
    }
    Kind kind(const std::string& id) const { return progress(id)->state.kind; }
    bool ended(const std::string& id) const {
        auto p = progress(id);
        return p && p->state.kind != Kind::queued && p->state.kind != Kind::running;
    }
    bool runUntilEnded(const std::string& id) {
        return main.runUntil([&] { return ended(id); }, 20s);
    }
    bool runUntilStarted(const std::string& name) {
        return main.runUntil([&] { return folder.workerPid(name).has_value(); }, 20s);
    }
    // The mount log written since `mark` (a line count), one text: a quoted output tail spans
    // several lines.
    static std::string logSince(std::size_t mark) {
        return joined(test::mountLogLinesSince(mark), "\n");
    }
    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    std::vector<std::string> pinnedPaths() const {
        std::vector<std::string> out;
        for (const auto& item : manager->pinned().get()) out.push_back(item.path);
        return out;
    }
    // The pinned list as the settings file holds it, read by a fresh store.
    std::vector<PinnedItem> storedItems() {
        manager->flushSaves();
        return SettingsStore(settings.filePath()).loadPinnedItems();
    }

    ManualClock clock;
    ManualExecutor main{clock};
    test::PinScriptFolder folder;
    test::TempDir config;
    SettingsStore settings{config / "settings.json"};
    Observable<MountHealth> health;
    std::shared_ptr<DriveMounter> mounter = std::make_shared<test::FixedMounter>(folder.mountPoint);
    std::shared_ptr<RecordingPicker> picker = std::make_shared<RecordingPicker>();
    std::string executorMountPoint = folder.mountPoint;
    std::function<std::vector<std::string>()> inactiveMountPoints;
    std::unique_ptr<PinManager> manager;
};

TEST_F(PinManagerTest, ThreePathJobWhoseSecondPathFails) {
    make();
    const auto logMark = test::mountLogLines().size();
    const auto id = manager->startJob(WarmupVerb::pin, {path("a"), path("fail-b"), path("c")},
                                      TaskPriority::utility);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(progress(id), (WarmupProgress{WarmupJobState::queued(), 0, 3, 0, {}}));
    EXPECT_EQ(manager->pathJobs().get().at(path("fail-b")), id);
    ASSERT_TRUE(runUntilEnded(id));

    const std::string tail =
        "line 3\nline 4\nline 5\nline 6\nline 7\nerror: "
        "secret_access_key=*** denied for " +
        path("fail-b");
    EXPECT_EQ(progress(id), (WarmupProgress{WarmupJobState::failed(tail), 2, 3, 3072, {}}));
    EXPECT_TRUE(manager->pathJobs().get().empty());
    EXPECT_TRUE(manager->jobTasks().empty());
    const auto log = logSince(logMark);
    EXPECT_EQ(count(log, "pin-manager: "), 1u) << log;
    // The quoted output's lines after the first are indented in the log.
    EXPECT_TRUE(
        log.ends_with(" pin-manager: pin failed for " + path("fail-b") + ": " + indented(tail)))
        << log;

    // The two that succeeded are pinned with their sizes, in the settings file too.
    EXPECT_EQ(pinnedPaths(), (std::vector<std::string>{path("a"), path("c")}));
    auto stored = storedItems();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored, manager->pinned().get());
    EXPECT_EQ(stored[0].bytes, 1024u);
    // Runs under 2 s are never checked.
    for (const auto& call : folder.calls()) EXPECT_FALSE(call.starts_with("check")) << call;
}

// The script's output and a path (say from a pinned list saved before such paths were refused)
// both carry a line shaped like an entry of the log; neither becomes one.
TEST_F(PinManagerTest, OutsideTextNeverStartsALogEntry) {
    make();
    const std::string forged = "2026-01-01T00:00:00Z coordinator: FORGED LINE";
    auto logMark = test::mountLogLines().size();
    auto id = manager->startJob(WarmupVerb::pin, {path("forge-a")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(test::mountLogLinesSince(logMark),
              (std::vector<std::string>{test::mountLogLinesSince(logMark).at(0).substr(0, 21) +
                                            "pin-manager: pin failed for " + path("forge-a") +
                                            ": warmup cache: starting",
                                        "    " + forged}));

    logMark = test::mountLogLines().size();
    id = manager->startJob(WarmupVerb::pin, {path("a\n" + forged)}, TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(id));
    const auto lines = test::mountLogLinesSince(logMark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" pin-manager: pin failed for " + path("a\\n" + forged) +
                                   ": warmup path must be inside " + folder.mountPoint))
        << lines[0];
}

TEST_F(PinManagerTest, FailureTextsAndLaterSuccess) {
    make();
    // A run without an exit status reads as timed out; the log line still quotes its output.
    const auto logMark = test::mountLogLines().size();
    auto id =
        manager->startJob(WarmupVerb::pin, {path("signal-a"), path("b")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(progress(id)->state, WarmupJobState::failed(path("signal-a") + ": timed out"));
    EXPECT_EQ(progress(id)->done, 1);
    const auto log = logSince(logMark);
    EXPECT_EQ(count(log, "pin-manager: "), 1u) << log;
    EXPECT_EQ(count(log, " pin-manager: pin failed for " + path("signal-a") + ": about to die\n"),
              1u)
        << log;

    // Pinning again keeps the first time; evicting removes the item; evicting what is not
    // pinned still saves the unchanged list.
    const Date firstPinned = manager->pinned().get().at(0).pinnedAt;
    id = manager->startJob(WarmupVerb::pin, {path("b")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(manager->pinned().get().at(0).pinnedAt, firstPinned);
    id = manager->startJob(WarmupVerb::evict, {path("b"), path("never-pinned")},
                           TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(progress(id), (WarmupProgress{WarmupJobState::done(), 2, 2, 2048, {}}));
    EXPECT_TRUE(manager->pinned().get().empty());
    EXPECT_TRUE(storedItems().empty());

    // A failure without output still fails the job, with an empty text.
    id = manager->startJob(WarmupVerb::pin, {path("silent-a")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(progress(id), (WarmupProgress{WarmupJobState::failed(""), 0, 1, 0, {}}));

    // An empty job is done as soon as its task runs.
    id = manager->startJob(WarmupVerb::pin, {}, TaskPriority::utility);
    EXPECT_EQ(kind(id), Kind::queued);
    main.runUntilIdle();
    EXPECT_EQ(progress(id), (WarmupProgress{WarmupJobState::done(), 0, 0, 0, {}}));
}

TEST_F(PinManagerTest, SlowPinShowsTheCachedRatioOfItsPolls) {
    make();
    const auto id = manager->startJob(WarmupVerb::pin, {path("hold-a")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilStarted("hold-a"));
    main.advance(1s);
    EXPECT_FALSE(progress(id)->cachedRatio);
    main.advance(1s);  // 2 s after the run began: the first check
    ASSERT_TRUE(main.runUntil([&] { return progress(id)->cachedRatio.has_value(); }, 20s));
    EXPECT_EQ(progress(id)->cachedRatio, 50.0);
    EXPECT_EQ(progress(id)->state, WarmupJobState::running());
    EXPECT_EQ(manager->cachedRatioByPath().get().at(path("hold-a")), 50.0);
    main.advance(1s);
    folder.release("hold-a");
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(progress(id), (WarmupProgress{WarmupJobState::done(), 1, 1, 1024, {}}));
    EXPECT_EQ(manager->cachedRatioByPath().get().at(path("hold-a")), 50.0);
}

TEST_F(PinManagerTest, CancelDuringTheFirstPath) {
    make();
    const auto id =
        manager->startJob(WarmupVerb::pin, {path("hold-a"), path("b")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilStarted("hold-a"));
    const int worker = *folder.workerPid("hold-a");
    manager->jobTasks().at(id).cancel();
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(progress(id), (WarmupProgress{WarmupJobState::cancelled(), 0, 2, 0, {}}));
    EXPECT_EQ(folder.calls(), std::vector<std::string>{"pin " + path("hold-a") + " 50"});
    EXPECT_TRUE(test::waitUntil([&] { return !test::isRunning(worker); }, 30s));
    EXPECT_TRUE(manager->pinned().get().empty());
}

TEST_F(PinManagerTest, TwoJobsOnOnePath) {
    make();
    const auto first = manager->startJob(WarmupVerb::pin, {path("hold-a")}, TaskPriority::utility);
    const auto second = manager->startJob(WarmupVerb::pin, {path("hold-a")}, TaskPriority::utility);
    EXPECT_EQ(manager->pathJobs().get().at(path("hold-a")), second);
    ASSERT_TRUE(main.runUntil([&] { return folder.calls().size() == 2; }, 20s));
    // The first job's end leaves the entry of the newer one.
    manager->jobTasks().at(first).cancel();
    ASSERT_TRUE(runUntilEnded(first));
    EXPECT_EQ(kind(first), Kind::cancelled);
    EXPECT_EQ(manager->pathJobs().get().at(path("hold-a")), second);
    folder.release("hold-a");
    ASSERT_TRUE(runUntilEnded(second));
    EXPECT_EQ(kind(second), Kind::done);
    EXPECT_TRUE(manager->pathJobs().get().empty());
}

// A path removed while its pin job runs stays removed when the job succeeds.
TEST_F(PinManagerTest, RemovedPathIsNotPinnedAgainByARunningJob) {
    make();
    folder.release("hold-a");
    auto id = manager->startJob(WarmupVerb::pin, {path("hold-a")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(id));
    ASSERT_EQ(pinnedPaths(), std::vector<std::string>{path("hold-a")});
    std::filesystem::remove(folder.root / "release-hold-a");
    std::filesystem::remove(folder.root / "worker-hold-a");

    id = manager->startJob(WarmupVerb::pin, {path("hold-a")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilStarted("hold-a"));
    manager->removePinned(path("hold-a"));
    EXPECT_TRUE(manager->pinned().get().empty());
    folder.release("hold-a");
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(kind(id), Kind::done);
    EXPECT_TRUE(manager->pinned().get().empty());
    EXPECT_TRUE(storedItems().empty());

    // A pin asked for after the removal records it again.
    id = manager->startJob(WarmupVerb::pin, {path("hold-a")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(pinnedPaths(), std::vector<std::string>{path("hold-a")});
}

TEST_F(PinManagerTest, RepinOnEveryHealthyDelivery) {
    // Nothing pinned: no job, no log line.
    health.set(MountHealth::healthy());
    make();
    auto logMark = test::mountLogLines().size();
    main.runUntilIdle();
    EXPECT_TRUE(manager->progressByJob().get().empty());
    EXPECT_TRUE(test::mountLogMessagesSince(logMark).empty());
    manager.reset();

    settings.savePinnedItems({PinnedItem{path("hold-a"), DateClock::now(), 1}});
    logMark = test::mountLogLines().size();
    make();  // the current value, healthy, counts
    main.runUntilIdle();
    ASSERT_EQ(manager->progressByJob().get().size(), 1u);
    const auto first = manager->progressByJob().get().begin()->first;
    ASSERT_TRUE(runUntilStarted("hold-a"));

    // The mount recovers: a new re-pin replaces the one still running.
    health.set(MountHealth::recovering(1, "stat timed out"));
    main.runUntilIdle();
    EXPECT_EQ(manager->progressByJob().get().size(), 1u);
    health.set(MountHealth::healthy());
    main.runUntilIdle();
    ASSERT_EQ(manager->progressByJob().get().size(), 2u);
    ASSERT_TRUE(runUntilEnded(first));
    EXPECT_EQ(kind(first), Kind::cancelled);
    std::string second;
    for (const auto& [id, p] : manager->progressByJob().get())
        if (id != first) second = id;
    EXPECT_EQ(manager->pathJobs().get().at(path("hold-a")), second);
    folder.release("hold-a");
    ASSERT_TRUE(runUntilEnded(second));
    EXPECT_EQ(kind(second), Kind::done);
    const auto log = logSince(logMark);
    EXPECT_EQ(count(log, "pin-manager: mount healthy, re-pinning 1 item(s)"), 2u) << log;
    EXPECT_EQ(count(log, "pin-manager: pin failed for " + path("hold-a") + ": "), 1u) << log;
}

// A check that returns after its path's run has ended does not show on the next path.
TEST_F(PinManagerTest, LateCheckResultIsDropped) {
    make();
    const auto id = manager->startJob(WarmupVerb::pin, {path("slowcheck-hold-a"), path("hold-b")},
                                      TaskPriority::utility);
    ASSERT_TRUE(runUntilStarted("slowcheck-hold-a"));
    main.advance(2s);
    ASSERT_TRUE(main.runUntil(
        [&] { return std::filesystem::exists(folder.root / "checked-slowcheck-hold-a"); }, 20s));
    folder.release("slowcheck-hold-a");
    ASSERT_TRUE(runUntilStarted("hold-b"));
    // Only the pin of hold-b is left in flight once the cancelled check has answered.
    ASSERT_TRUE(main.runUntil([] { return workersInFlight() == 1; }, 20s));
    main.runUntilIdle();
    EXPECT_EQ(progress(id), (WarmupProgress{WarmupJobState::running(), 1, 2, 1024, {}}));
    EXPECT_FALSE(manager->cachedRatioByPath().get().count(path("slowcheck-hold-a")));
    folder.release("hold-b");
    ASSERT_TRUE(runUntilEnded(id));
}

TEST_F(PinManagerTest, ByteSumStopsAtTheLargestValue) {
    make();
    const auto id = manager->startJob(WarmupVerb::evict, {path("huge-a"), path("huge-b")},
                                      TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(progress(id)->bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(PinManagerTest, RefreshCachedRatio) {
    make();
    bool done = false;
    manager->refreshCachedRatio(path("nosummary-a"), [&] { done = true; });
    ASSERT_TRUE(main.runUntil([&] { return done; }));
    EXPECT_TRUE(manager->cachedRatioByPath().get().empty());
    done = false;
    manager->refreshCachedRatio(path("a"), [&] { done = true; });
    ASSERT_TRUE(main.runUntil([&] { return done; }));
    EXPECT_EQ(manager->cachedRatioByPath().get(),
              (std::map<std::string, double>{{path("a"), 50.0}}));
    EXPECT_EQ(folder.calls(),
              (std::vector<std::string>{"check " + path("nosummary-a"), "check " + path("a")}));
    manager->removePinned(path("a"));
    EXPECT_TRUE(manager->cachedRatioByPath().get().empty());
}

TEST_F(PinManagerTest, PickerStartsAJobForTheChosenPaths) {
    make();
    picker->answer = std::vector<std::string>{path("a"), path("b")};
    manager->choosePathsAndPin("Pin Folder or File", "Pin");
    ASSERT_TRUE(main.runUntil([&] { return !manager->progressByJob().get().empty(); }));
    EXPECT_EQ(picker->shown,
              std::vector<std::string>{"Pin Folder or File|Pin|" + folder.mountPoint});
    const auto id = manager->progressByJob().get().begin()->first;
    ASSERT_TRUE(runUntilEnded(id));
    EXPECT_EQ(pinnedPaths(), (std::vector<std::string>{path("a"), path("b")}));

    // Cancelled picker: no job. Unmounted drive: no picker at all.
    picker->answer.reset();
    manager->choosePathsAndEvict("Evict Folder or File", "Evict");
    test::settleWorkers(main);
    EXPECT_EQ(picker->shown.size(), 2u);
    // A chosen name with a control character refuses the whole choice.
    picker->answer = std::vector<std::string>{path("c"), path("d\ne")};
    const auto logMark = test::mountLogLines().size();
    manager->choosePathsAndPin("Pin Folder or File", "Pin");
    test::settleWorkers(main);
    EXPECT_EQ(picker->shown.size(), 3u);
    EXPECT_EQ(test::mountLogMessagesSince(logMark),
              std::vector<std::string>{
                  "pin-manager: refused the chosen items: a name holds a control character"});
    mounter = std::make_shared<test::FixedMounter>(std::nullopt);
    manager->choosePathsAndEvict("Evict Folder or File", "Evict");
    test::settleWorkers(main);
    EXPECT_EQ(picker->shown.size(), 3u);
    EXPECT_EQ(manager->progressByJob().get().size(), 1u);
    EXPECT_EQ(pinnedPaths(), (std::vector<std::string>{path("a"), path("b")}));
}

// Every delivery of healthy counts, also one equal to the value before it.
TEST_F(PinManagerTest, TwoHealthyDeliveriesInARowStartTwoRepins) {
    settings.savePinnedItems({PinnedItem{path("a"), DateClock::now(), 1}});
    health.set(MountHealth::healthy());
    const auto logMark = test::mountLogLines().size();
    make();
    main.runUntilIdle();
    ASSERT_EQ(manager->progressByJob().get().size(), 1u);
    health.set(MountHealth::healthy());
    main.runUntilIdle();
    EXPECT_EQ(manager->progressByJob().get().size(), 2u);
    test::settleWorkers(main);
    EXPECT_EQ(count(logSince(logMark), "pin-manager: mount healthy, re-pinning 1 item(s)"), 2u);
}

// A user's pin that ends before the mount's health is reported (a pin right after the drive was
// opened) has warmed the path on the mount the report is about: the re-pin it starts leaves the
// path out, so the script runs once for that pin. The next report re-pins it as any other path.
TEST_F(PinManagerTest, APinEndedBeforeAHealthReportIsLeftOutOfItsRepin) {
    settings.savePinnedItems({PinnedItem{path("old"), DateClock::now(), 1}});
    health.set(MountHealth::stopped());
    make();
    main.runUntilIdle();
    const auto pin = manager->startJob(WarmupVerb::pin, {path("new")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(pin));
    auto repinStartedBy = [&](const MountHealth& report) {
        std::set<std::string> before;
        for (const auto& [id, p] : manager->progressByJob().get()) before.insert(id);
        health.set(report);
        main.runUntilIdle();
        std::string started;
        for (const auto& [id, p] : manager->progressByJob().get())
            if (!before.count(id)) started = id;
        return started;
    };
    auto pinsOf = [&](const std::string& name) {
        const auto calls = folder.calls();
        return std::count(calls.begin(), calls.end(), "pin " + path(name) + " 50");
    };

    const auto first = repinStartedBy(MountHealth::healthy());
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(runUntilEnded(first));
    EXPECT_EQ(progress(first)->total, 1);
    EXPECT_EQ(pinsOf("new"), 1);
    EXPECT_EQ(pinsOf("old"), 1);

    health.set(MountHealth::recovering(1, "stat timed out"));
    const auto second = repinStartedBy(MountHealth::healthy());
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(runUntilEnded(second));
    EXPECT_EQ(progress(second)->total, 2);
    EXPECT_EQ(pinsOf("new"), 2);
    EXPECT_EQ(pinsOf("old"), 2);
}

// Pins made on the drive of one backend stay pinned while the other is chosen, but its re-pins
// leave them alone (no run, no log line); once their backend is chosen again, they are re-pinned.
TEST_F(PinManagerTest, RepinWarmsOnlyThePinsOnTheChosenBackendsDrive) {
    const std::string webDAVPoint = folder.root / "127.0.0.1";
    MountCoordinatorPorts mountPorts;
    mountPorts.juiceFS = std::make_shared<test::FixedMounter>(
        std::nullopt, MountBackend::juicefsFSKit, folder.mountPoint);
    mountPorts.webDAV = std::make_shared<test::FixedMounter>(
        std::nullopt, MountBackend::webdavBridge, webDAVPoint);
    mountPorts.persistBackend = [](MountBackend) {};
    MountCoordinator coordinator(main, std::move(mountPorts), MountBackend::juicefsFSKit);
    inactiveMountPoints = [&] { return coordinator.inactiveMountPoints(); };
    // The stand-in script serves both drives, so what each re-pin hands over shows in its calls.
    executorMountPoint = folder.root.path();
    const std::vector<std::string> pinned{path("a"), webDAVPoint + "/b", path("c/d")};
    std::vector<PinnedItem> items;
    for (const auto& p : pinned) items.push_back(PinnedItem{p, DateClock::now(), 1});
    settings.savePinnedItems(items);

    // The paths each report of healthy re-pins, and what the log says of it.
    std::size_t seen = 0;
    auto repinned = [&] {
        const auto logMark = test::mountLogLines().size();
        health.set(MountHealth::recovering(1, "stat timed out"));
        health.set(MountHealth::healthy());
        if (!manager) make();
        main.runUntilIdle();
        std::vector<std::string> jobs;
        for (const auto& [id, task] : manager->jobTasks()) jobs.push_back(id);
        for (const auto& id : jobs) EXPECT_TRUE(runUntilEnded(id));
        const auto calls = folder.calls();
        std::vector<std::string> paths;
        for (auto call = calls.begin() + static_cast<std::ptrdiff_t>(seen); call != calls.end();
             ++call)
            paths.push_back(call->substr(4, call->size() - 7));  // "pin <path> 50"
        seen = calls.size();
        return std::make_pair(paths, logSince(logMark));
    };
    auto switchTo = [&](MountBackend backend) {
        bool switched = false;
        coordinator.switchBackend(backend, false, [&] { switched = true; });
        ASSERT_TRUE(main.runUntil([&] { return switched; }, 20s));
    };

    std::vector<std::string> paths;
    std::string log;
    std::tie(paths, log) = repinned();
    EXPECT_EQ(paths, (std::vector<std::string>{path("a"), path("c/d")}));
    EXPECT_EQ(count(log, "re-pinning 2 item(s)"), 1u) << log;
    EXPECT_EQ(count(log, "127.0.0.1"), 0u) << log;

    switchTo(MountBackend::webdavBridge);
    std::tie(paths, log) = repinned();
    EXPECT_EQ(paths, std::vector<std::string>{webDAVPoint + "/b"});
    EXPECT_EQ(count(log, "re-pinning 1 item(s)"), 1u) << log;
    EXPECT_EQ(count(log, folder.mountPoint), 0u) << log;

    switchTo(MountBackend::juicefsFSKit);
    std::tie(paths, log) = repinned();
    EXPECT_EQ(paths, (std::vector<std::string>{path("a"), path("c/d")}));
    EXPECT_EQ(pinnedPaths(), pinned);
}

// More jobs than may run at once: the rest wait their turn as queued (a cancelled one ends
// without a run), and no more than the bound are ever in flight. The script stand-in counts the
// runs in flight itself as each starts.
TEST_F(PinManagerTest, RunsInFlightNeverPassTheBound) {
    make();
    constexpr std::size_t bound = PinManager::maxConcurrentRuns;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 3 * bound; ++i) {
        ids.push_back(manager->startJob(i % 2 ? WarmupVerb::evict : WarmupVerb::pin,
                                        {path("gate-" + std::to_string(i))},
                                        TaskPriority::utility));
    }
    auto marked = [&] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.root.path()))
            n += entry.path().filename().string().starts_with("running-");
        return n;
    };
    auto queued = [&] {
        return static_cast<std::size_t>(std::count_if(
            ids.begin(), ids.end(), [&](const auto& id) { return kind(id) == Kind::queued; }));
    };
    // Every job either runs its script or waits as queued.
    ASSERT_TRUE(main.runUntil([&] { return marked() == bound && queued() == 2 * bound; }, 20s))
        << marked() << " running, " << queued() << " queued";
    // A waiting job that is cancelled ends at once, its script never run.
    const auto cancelled = ids.back();
    manager->jobTasks().at(cancelled).cancel();
    ASSERT_TRUE(runUntilEnded(cancelled));
    EXPECT_EQ(progress(cancelled), (WarmupProgress{WarmupJobState::cancelled(), 0, 1, 0, {}}));
    EXPECT_EQ(marked(), bound);

    test::writeFile(folder.root / "release-gates", "");
    ASSERT_TRUE(main.runUntil(
        [&] { return std::all_of(ids.begin(), ids.end(), [&](auto& id) { return ended(id); }); },
        60s));
    for (const auto& id : ids) {
        if (id != cancelled) {
            EXPECT_EQ(kind(id), Kind::done) << id;
        }
    }
    const auto counts = test::splitLines(test::readFile(folder.root / "in-flight"));
    EXPECT_EQ(counts.size(), 3 * bound - 1);
    for (const auto& count : counts) EXPECT_LE(std::stoul(count), bound);
    EXPECT_EQ(folder.calls().size(), 3 * bound - 1);
    EXPECT_TRUE(manager->jobTasks().empty());
}

// Counts the times a file is replaced by a rename into its folder, as the settings store saves.
class ReplacementCounter {
public:
    ReplacementCounter(const std::string& folder, std::string name)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~ReplacementCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Replacements since the last call.
    int take() {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            auto n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return count;
            for (char* at = buffer; at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len && name_ == event->name) ++count;
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int fd_;
    std::string name_;
};

TEST_F(PinManagerTest, ABurstOfFinishedPinsIsWrittenOnceAndNothingIsLostAtTheEnd) {
    make();
    ReplacementCounter writes(config.path(), "settings.json");
    ASSERT_TRUE(writes.ok());
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        paths.push_back(path("burst-" + std::to_string(i)));
        ids.push_back(manager->startJob(WarmupVerb::pin, {paths.back()}, TaskPriority::utility));
    }
    ASSERT_TRUE(main.runUntil(
        [&] { return std::all_of(ids.begin(), ids.end(), [&](auto& id) { return ended(id); }); },
        20s));
    EXPECT_EQ(pinnedPaths().size(), 12u);
    // Within the save delay of the first finished pin, nothing has been written yet...
    EXPECT_EQ(writes.take(), 0);
    // ...then one write holds them all.
    main.advance(PinManager::saveDelay);
    ASSERT_TRUE(manager->flushSaves(std::chrono::seconds(10)));
    EXPECT_EQ(writes.take(), 1);
    EXPECT_EQ(SettingsStore(settings.filePath()).loadPinnedItems().size(), 12u);

    // A pin that finishes right before the end: written by the flush at quit, without waiting
    // for the delay, and by the manager's end as well.
    const auto last = manager->startJob(WarmupVerb::pin, {path("last")}, TaskPriority::utility);
    ASSERT_TRUE(runUntilEnded(last));
    ASSERT_TRUE(manager->flushSaves(std::chrono::seconds(10)));
    EXPECT_EQ(writes.take(), 1);
    EXPECT_EQ(SettingsStore(settings.filePath()).loadPinnedItems().size(), 13u);
    manager->removePinned(path("last"));
    manager.reset();
    EXPECT_EQ(writes.take(), 1);
    EXPECT_EQ(SettingsStore(settings.filePath()).loadPinnedItems().size(), 12u);
}

// The pinned list goes to disk saveDelay after the first change of a burst, whatever follows
// within that time: not at once, and not pushed back by later changes. The main queue shows when
// the save goes out; the file, what it held.
TEST_F(PinManagerTest, ABurstOfChangesIsSavedOnceSaveDelayAfterItsFirst) {
    const Date pinnedAt = DateClock::now();
    settings.savePinnedItems({{path("a"), pinnedAt, 1}, {path("b"), pinnedAt, 2},
                              {path("c"), pinnedAt, 3}});
    make();
    main.runUntilIdle();
    ReplacementCounter writes(config.path(), "settings.json");
    ASSERT_TRUE(writes.ok());

    manager->removePinned(path("a"));
    main.runUntilIdle();
    main.advance(PinManager::saveDelay / 2);
    manager->removePinned(path("b"));
    main.runUntilIdle();
    main.advance(PinManager::saveDelay / 2 - std::chrono::milliseconds(1));
    // saveDelay after the first change: the save, and nothing else, is due.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(main.runUntilIdle(), 1u);
    // Nothing is left to hand over: this only waits for the write.
    ASSERT_TRUE(manager->flushSaves(std::chrono::seconds(10)));
    EXPECT_EQ(writes.take(), 1);
    const auto stored = SettingsStore(settings.filePath()).loadPinnedItems();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].path, path("c"));
}

}  // namespace
}  // namespace nimbrel
