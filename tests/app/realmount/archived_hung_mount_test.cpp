// The archived list linked into a mount that has stopped answering: the tray popup reads it
// each time it opens, and must never wait for it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/archived_projects.hpp"
#include "tests/app/app_test_support.hpp"
#include "tests/support/hung_mount.hpp"

namespace nimbrel {
namespace {

TEST(ArchivedOnAHungMount, ReloadNeverWaitsAndTheListShowsNoneUntilItAnswers) {
    NB_REQUIRE_REALMOUNT();
    test::HungMount hung;
    ASSERT_TRUE(hung.ready());
    test::TempDir dir;
    const std::string list = dir / "archived.tsv";
    ASSERT_EQ(::symlink((hung.path() + "/archived.tsv").c_str(), list.c_str()), 0);
    ManualClock clock;
    ManualExecutor executor{clock};
    ArchivedProjectsViewModel model(executor, {list, dir / "Sites", dir / "pull.sh"}, {});

    // Two popups open: neither waits, and the second read only follows the first.
    EXPECT_TRUE(test::returnsWhileHung(hung, [&] {
        model.reload();
        model.reload();
    }));
    EXPECT_TRUE(model.isReading());
    auto mark = test::mountLogLines().size();
    executor.advance(ArchivedProjectsViewModel::readTimeLimit);
    EXPECT_EQ(test::mountLogMessagesSince(mark),
              std::vector<std::string>{"archived: " + list +
                                       " did not answer within 2 s; showing none until it does"});
    EXPECT_TRUE(model.projects().get().empty());

    hung.release();
    ASSERT_TRUE(test::settle(executor));
    EXPECT_FALSE(model.isReading());
}

}  // namespace
}  // namespace nimbrel
