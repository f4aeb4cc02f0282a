#include "app/pin_section_model.hpp"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

PinnedItem item(std::string path) {
    return PinnedItem{std::move(path), Date{}, std::nullopt};
}

WarmupProgress progress(WarmupJobState state, std::ptrdiff_t done, std::ptrdiff_t total) {
    WarmupProgress p;
    p.state = std::move(state);
    p.done = done;
    p.total = total;
    return p;
}

const std::string kSite = "/Volumes/NimbrelDrive/projects/site";
const std::string kDocs = "/Volumes/NimbrelDrive/docs";

TEST(PinSectionState, OfferedOnlyWhileJuiceFSIsHealthy) {
    const std::vector<PinnedItem> pinned{item(kSite)};
    struct Case {
        MountBackend backend;
        MountHealth health;
        bool offered;
    };
    const Case cases[] = {
        {MountBackend::juicefsFSKit, MountHealth::healthy(), true},
        {MountBackend::juicefsFSKit, MountHealth::stopped(), false},
        {MountBackend::juicefsFSKit, MountHealth::recovering(1, "stat timed out"), false},
        {MountBackend::juicefsFSKit, MountHealth::repeatedFailure("gone"), false},
        {MountBackend::webdavBridge, MountHealth::healthy(), false},
        {MountBackend::webdavBridge, MountHealth::stopped(), false},
        {MountBackend::nativeFSKit, MountHealth::healthy(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.backend)) + " health " +
                     std::to_string(static_cast<int>(c.health.kind)));
        auto state = pinSectionState(c.backend, c.health, pinned, {}, {}, {});
        if (c.offered) {
            EXPECT_FALSE(state.unavailableReason);
            EXPECT_EQ(state.pinnedMenuTitle, "Pinned (1)");
        } else {
            // With JuiceFS chosen the hint waits for the mount rather than pointing at Settings.
            EXPECT_EQ(state.unavailableReason,
                      c.backend == MountBackend::juicefsFSKit
                          ? "Available once Nimbrel Drive is mounted"
                          : "Available with the JuiceFS mount (Settings > Mount)");
            EXPECT_FALSE(state.pinnedMenuTitle);
            EXPECT_TRUE(state.rows.empty());
        }
    }
}

TEST(PinSectionState, RowsShowNameCachedPercentAndWarmingProgress) {
    auto healthy = MountHealth::healthy();
    auto juice = MountBackend::juicefsFSKit;
    EXPECT_EQ(pinSectionState(juice, healthy, {}, {}, {}, {}), PinSectionState{});

    const std::vector<PinnedItem> pinned{item(kSite), item(kDocs)};
    struct Case {
        const char* name;
        CachedRatios ratios;
        PathJobs jobs;
        JobProgress progress;
        std::optional<std::string> cached;   // of the site row
        std::optional<std::string> warming;  // of the site row
    };
    const Case cases[] = {
        {"nothing known", {}, {}, {}, std::nullopt, std::nullopt},
        {"99.6 rounds up", {{kSite, 99.6}}, {}, {}, "100% cached", std::nullopt},
        {"0", {{kSite, 0.0}}, {}, {}, "0% cached", std::nullopt},
        {"running 3 of 10",
         {{kSite, 42.4}},
         {{kSite, "J1"}},
         {{"J1", progress(WarmupJobState::running(), 3, 10)}},
         "42% cached",
         "Warming... 3/10"},
        {"queued shows Check",
         {},
         {{kSite, "J1"}},
         {{"J1", progress(WarmupJobState::queued(), 0, 10)}},
         std::nullopt,
         std::nullopt},
        {"done, failed and cancelled show Check",
         {},
         {{kSite, "J1"}},
         {{"J1", progress(WarmupJobState::failed("x"), 1, 2)}},
         std::nullopt,
         std::nullopt},
        {"job without progress", {}, {{kSite, "J9"}}, {}, std::nullopt, std::nullopt},
        {"another path's job",
         {},
         {{kDocs, "J1"}},
         {{"J1", progress(WarmupJobState::running(), 0, 1)}},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = pinSectionState(juice, healthy, pinned, c.ratios, c.jobs, c.progress);
        EXPECT_EQ(state.pinnedMenuTitle, "Pinned (2)");
        ASSERT_EQ(state.rows.size(), 2u);
        EXPECT_EQ(state.rows[0].name, "site");
        EXPECT_EQ(state.rows[0].path, kSite);
        EXPECT_EQ(state.rows[0].cachedText, c.cached);
        EXPECT_EQ(state.rows[0].warmingText, c.warming);
        EXPECT_EQ(state.rows[1].name, "docs");
    }
}

struct SectionFixture {
    Observable<MountBackend> backend{MountBackend::juicefsFSKit};
    Observable<MountHealth> health{MountHealth::healthy()};
    Observable<std::vector<PinnedItem>> pinned{std::vector<PinnedItem>{item(kSite)}};
    Observable<CachedRatios> ratios;
    Observable<PathJobs> jobs;
    Observable<JobProgress> progress;
    std::vector<std::string> calls;

    PinSectionActions actions() {
        PinSectionActions a;
        a.choosePathsAndPin = [this](const std::string& t, const std::string& p) {
            calls.push_back("pin " + t + " / " + p);
        };
        a.choosePathsAndEvict = [this](const std::string& t, const std::string& p) {
            calls.push_back("evict " + t + " / " + p);
        };
        a.cancelJob = [this](const std::string& id) { calls.push_back("cancel " + id); };
        a.refreshCachedRatio = [this](const std::string& p) { calls.push_back("check " + p); };
        a.removePinned = [this](const std::string& p) { calls.push_back("remove " + p); };
        return a;
    }
    PinSectionSources sources() { return {backend, health, pinned, ratios, jobs, progress}; }
};

TEST(PinSectionModel, FollowsItsSourcesAndForwardsActions) {
    SectionFixture f;
    PinSectionModel model(f.sources(), f.actions());
    EXPECT_FALSE(model.state().get().unavailableReason);

    // The watchdog recovering hides the actions at once; healthy brings them back.
    f.health.set(MountHealth::recovering(1, "slow"));
    EXPECT_TRUE(model.state().get().unavailableReason);
    f.health.set(MountHealth::healthy());
    EXPECT_FALSE(model.state().get().unavailableReason);

    f.jobs.set({{kSite, "J1"}});
    f.progress.set({{"J1", progress(WarmupJobState::running(), 3, 10)}});
    EXPECT_EQ(model.state().get().rows.at(0).warmingText, "Warming... 3/10");

    model.pin();
    model.evict();
    model.cancel(kSite);
    model.check(kSite);
    model.remove(kSite);
    // The job has ended: its path has no job any more, so Cancel does nothing.
    f.jobs.set({});
    model.cancel(kSite);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"pin Pin Folder or File / Pin",
                                                 "evict Evict Folder or File / Evict", "cancel J1",
                                                 "check " + kSite, "remove " + kSite}));
}

}  // namespace
}  // namespace nimbrel
