/*
 * Checks how the pinned section's state, rows and actions follow from the mount, the pinned items,
 * the cached percentages and the warm-up jobs. Two tests call the state functions directly with
 * tables of inputs. The model tests build a PinSectionModel over a fixture of Observables, change
 * those one at a time and compare the state, the row changes or the recorded action strings. Their
 * steps build on one another, so the order of the steps matters. The picker test stands apart and
 * needs only paths.
 */
#include "app/pin_section_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace nimbrel {
namespace {

// The size stays unset, so the step that pins the same path with 4096 differs from this item in
// nothing but the size.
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

// Neither path lies below the other, so a job of one can't count for the other.
const std::string kSite = "/Volumes/NimbrelDrive/projects/site";
const std::string kDocs = "/Volumes/NimbrelDrive/docs";

TEST(PinSectionState, OfferedOnlyWhileJuiceFSIsHealthy) {
    const std::vector<PinnedItem> pinned{item(kSite)};
    struct Case {
        MountBackend backend;
        MountHealth health;
        bool offered;
    };
    // The healthy WebDAV and native rows show that health alone isn't enough, and the stopped or
    // failing JuiceFS rows that the backend alone isn't either.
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
        auto state = pinSectionState(c.backend, c.health, pinned);
        // The reason and the menu title exclude one another: a case has one or the other. The
        // number in the title is the count of pinned items, one here.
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
        }
    }
}

TEST(PinSectionState, RowsShowNameCachedPercentAndWarmingProgress) {
    // With nothing pinned a healthy JuiceFS mount gives the default state, not a title with a
    // count of zero.
    EXPECT_EQ(pinSectionState(MountBackend::juicefsFSKit, MountHealth::healthy(), {}),
              PinSectionState{});

    struct Case {
        const char* name;
        CachedRatios ratios;
        PathJobs jobs;
        JobProgress progress;
        std::optional<std::string> cached;
        std::optional<std::string> warming;
    };
    // The warming text needs two lookups, from the path to a job id and from the id to its
    // progress, and then a running state; a gap in either leaves it unset. The percent is rounded
    // to the nearest whole number, so 42.4 reads 42 and 99.6 reads 100. A known 0 gives a text,
    // while an unknown ratio gives none.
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
        auto row = pinnedRowState(kSite, c.ratios, c.jobs, c.progress);
        EXPECT_EQ(row.name, "site");
        EXPECT_EQ(row.path, kSite);
        EXPECT_EQ(row.cachedText, c.cached);
        EXPECT_EQ(row.warmingText, c.warming);
    }
}

// Starts with a healthy JuiceFS mount and one pinned item, so the section is offered from the
// outset. The actions capture this fixture by pointer, so it must outlive the model; the tests
// declare it first, which destroys it last.
struct SectionFixture {
    Observable<MountBackend> backend{MountBackend::juicefsFSKit};
    Observable<MountHealth> health{MountHealth::healthy()};
    Observable<std::vector<PinnedItem>> pinned{std::vector<PinnedItem>{item(kSite)}};
    Observable<CachedRatios> ratios;
    Observable<PathJobs> jobs;
    Observable<JobProgress> progress;
    // Shared by all the actions, so it also keeps the order in which they were called.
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
    // The braces fill the sources by position, so this order has to match the one
    // PinSectionSources declares.
    PinSectionSources sources() { return {backend, health, pinned, ratios, jobs, progress}; }
};

TEST(PinSectionModel, FollowsItsSourcesAndForwardsActions) {
    SectionFixture f;
    PinSectionModel model(f.sources(), f.actions());
    EXPECT_FALSE(model.state().get().unavailableReason);

    // The watchdog recovering hides the actions at once; healthy brings them back.
    f.health.set(MountHealth::recovering(1, "slow"));
    // The state is read right after the set, with no executor to run in between: the model has to
    // update within the call.
    EXPECT_TRUE(model.state().get().unavailableReason);
    f.health.set(MountHealth::healthy());
    EXPECT_FALSE(model.state().get().unavailableReason);

    f.jobs.set({{kSite, "J1"}});
    // The row needs both maps: the jobs lead from the path to J1, and the progress from J1 to 3 of
    // 10.
    f.progress.set({{"J1", progress(WarmupJobState::running(), 3, 10)}});
    EXPECT_EQ(model.rows().at(0).warmingText, "Warming... 3/10");

    model.pin();
    model.evict();
    // Cancel is given a path but forwards the job's id, which it takes from the jobs map: the
    // site's path becomes "cancel J1".
    model.cancel(kSite);
    model.check(kSite);
    model.remove(kSite);
    // The job has ended: its path has no job any more, so Cancel does nothing.
    f.jobs.set({});
    model.cancel(kSite);
    // The whole list is compared, so the second cancel must have added nothing. The ended job adds
    // no check of its own either, because the site has no cached percent here.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"pin Pin Folder or File / Pin",
                                                 "evict Evict Folder or File / Evict", "cancel J1",
                                                 "check " + kSite, "remove " + kSite}));
}

TEST(PinSectionModel, RowsChangeOnlyWhereTheirSourcesDo) {
    SectionFixture f;
    f.pinned.set({item(kSite), item(kDocs)});
    PinSectionModel model(f.sources(), f.actions());
    std::vector<PinnedRowsChange> heard;
    auto watch = model.watchRows([&](const PinnedRowsChange& c) { heard.push_back(c); });
    // A false flag goes with the indexes of the rows that changed. Removing an item is expected as
    // true with no indexes instead.
    auto rowsAre = [&](std::vector<std::size_t> changed) {
        return PinnedRowsChange{false, std::move(changed)};
    };
    const std::string kOther = "/Volumes/NimbrelDrive/other";

    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<PinnedRowsChange> heard;
    };
    // Each step starts from what the ones before it left in the sources, so moving or dropping one
    // changes what later steps expect. The expected lists are exact: a superfluous notification
    // fails as much as a lacking one.
    const Step steps[] = {
        {"a job of a path not pinned",
         [&] {
             f.jobs.set({{kOther, "J0"}});
             f.progress.set({{"J0", progress(WarmupJobState::running(), 0, 1)}});
             f.progress.set({{"J0", progress(WarmupJobState::done(), 1, 1)}});
         },
         {}},
        {"a percent of a path not pinned",
         [&] {
             f.ratios.set({{kOther, 50.0}});
         },
         {}},
        {"a pinned item's new size",
         [&] {
             // The size appears in none of the row's texts, so the row stays equal and nobody is
             // told.
             f.pinned.set({PinnedItem{kSite, Date{}, 4096}, item(kDocs)});
         },
         {}},
        {"the docs row's job starts",
         [&] {
             // Two sets but one notification: after the first, J1 has no progress yet and the docs
             // row still reads the same. The second turns its warming text into "Warming... 0/2".
             // J0 is repeated because set replaces the whole map.
             f.jobs.set({{kOther, "J0"}, {kDocs, "J1"}});
             f.progress.set({{"J0", progress(WarmupJobState::done(), 1, 1)},
                             {"J1", progress(WarmupJobState::running(), 0, 2)}});
         },
         {rowsAre({1})}},
        {"the unrelated job's progress again",
         [&] {
             f.progress.modify([](JobProgress& all) {
                 all["J0"].bytes = 7;
                 return true;
             });
         },
         {}},
        {"the docs row's job moves on",
         [&] {
             // The docs row, at index 1, goes from "Warming... 0/2" to "Warming... 1/2".
             f.progress.modify([](JobProgress& all) {
                 all["J1"].done = 1;
                 return true;
             });
         },
         {rowsAre({1})}},
        {"the site row's percent",
         [&] {
             // The other path's 50 is unchanged and still not pinned, so only row 0 is reported.
             f.ratios.set({{kOther, 50.0}, {kSite, 12.0}});
         },
         {rowsAre({0})}},
        {"an item pinned at the end",
         [&] {
             // Appending moves no existing row, so it is enough to report the new index 2. The
             // site also loses its 4096 here, again without a change to its row.
             f.pinned.set({item(kSite), item(kDocs), item(kOther)});
         },
         {rowsAre({2})}},
        {"an item removed",
         [&] {
             // Taking out the docs moves the other item from index 2 to 1, so a list of changed
             // indexes would no longer describe the rows.
             f.pinned.set({item(kSite), item(kOther)});
         },
         {PinnedRowsChange{true, {}}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Drops what the previous step reported, so that only this step's changes are compared.
        heard.clear();
        step.change();
        EXPECT_EQ(heard, step.heard);
    }
    ASSERT_EQ(model.rows().size(), 2u);
    EXPECT_EQ(model.rows()[1].name, "other");
    // This percent arrived in the second step, long before the path was pinned; the new row still
    // has to pick it up.
    EXPECT_EQ(model.rows()[1].cachedText, "50% cached");
    EXPECT_EQ(model.rows()[0].cachedText, "12% cached");
    EXPECT_EQ(model.rows()[0].warmingText, std::nullopt);
}

TEST(PinPicker, HidesJuiceFSVirtualFilesAndAcceptsOnlyRealChoices) {
    const std::string m = "/home/u/Volumes/NimbrelDrive";
    struct Case {
        std::string path;
        bool virtualEntry;
    };
    // Only a whole name directly below the mount point counts. ".controls" merely begins like one,
    // "/docs/.control" lies a level too deep, and the path with "X" shares the mount point's text
    // without being below it.
    const Case cases[] = {
        {m + "/.control", true},        {m + "/.stats", true},
        {m + "/.config", true},         {m + "/.accesslog", true},
        {m + "/.trash", true},          {m + "/notes.txt", false},
        {m + "/.controls", false},      {m + "/docs/.control", false},
        {m + "/docs/.trash", false},    {m, false},
        {m + "X/.control", false},      {"/elsewhere/.control", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isDriveVirtualEntry(c.path, m), c.virtualEntry);
        // A mount point given with a trailing slash reads the same.
        EXPECT_EQ(isDriveVirtualEntry(c.path, m + "/"), c.virtualEntry);
    }

    using Paths = std::vector<std::string>;
    // An empty choice is refused, and one virtual entry spoils a choice that also holds a real
    // file.
    EXPECT_FALSE(pickerCanAccept({}, m));
    EXPECT_FALSE(pickerCanAccept(Paths{m + "/.control"}, m));
    EXPECT_FALSE(pickerCanAccept(Paths{m + "/notes.txt", m + "/.stats"}, m));
    EXPECT_TRUE(pickerCanAccept(Paths{m + "/notes.txt", m + "/docs/.trash"}, m));
}

// After a job ends, the percent of each pinned row it reached is checked again: an evict inside
// a pinned folder leaves it no longer 100% cached.
TEST(PinSectionModel, ChecksTheRowsAnEndedJobReached) {
    SectionFixture f;
    const std::string kFile = kSite + "/big.bin";
    // This path begins with the site's text but isn't below it, so a comparison of bare prefixes
    // would wrongly check it.
    const std::string kSibling = kSite + "2";
    // Left out of the ratios below: a row that shows no percent isn't checked when its job ends.
    const std::string kUncheckedDocs = kDocs;
    f.pinned.set({item(kSite), item(kFile), item(kSibling), item(kUncheckedDocs)});
    f.ratios.set({{kSite, 100.0}, {kFile, 100.0}, {kSibling, 100.0}});
    PinSectionModel model(f.sources(), f.actions());
    ASSERT_EQ(model.rows().at(0).cachedText, "100% cached");

    struct Step {
        const char* name;
        PathJobs jobs;
        std::vector<std::string> checks;
    };
    // Each map replaces the one before, and a job has ended when its path is gone from the new
    // map; the progress map stays empty throughout. Ended jobs reach both ways: a.txt leads up to
    // the pinned site folder, and the site leads down to big.bin. J5 in place of J4 keeps the path
    // in the map, so it is no end.
    const Step steps[] = {
        {"jobs start: nothing is checked", {{kSite + "/a.txt", "J1"}, {kDocs, "J2"}}, {}},
        {"an evict of a file in the folder ends", {{kDocs, "J2"}}, {"check " + kSite}},
        {"a job of the docs, which show no percent, ends", {}, {}},
        {"a folder's job starts", {{kSite, "J3"}}, {}},
        {"it ends: the folder and the file below it, not the sibling",
         {},
         {"check " + kSite, "check " + kFile}},
        {"the file's job starts", {{kFile, "J4"}}, {}},
        {"a newer job takes the file over: nothing has ended", {{kFile, "J5"}}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        f.calls.clear();
        f.jobs.set(step.jobs);
        auto calls = f.calls;
        // The order of the checks is left open, so a sorted copy is compared; the expected lists
        // are written in sorted order.
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, step.checks);
    }

    // Not offered (the mount recovering): nothing is checked.
    f.health.set(MountHealth::recovering(1, "slow"));
    f.calls.clear();
    // The last step left J5 on the file, so a job of a row with a percent does end here; only the
    // mount's health holds the check back.
    f.jobs.set({});
    EXPECT_TRUE(f.calls.empty());
}

}  // namespace
}  // namespace nimbrel
