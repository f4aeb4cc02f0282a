/*
 * Drives a TourController through its eight steps against fakes for the platform, drive, card,
 * overlay and keys, on a clock moved by hand. A test starts the tour, calls the actions the
 * controller gave to the card, runs the executor and then reads what the card and the overlay
 * recorded. Cards of a new step appear only when the executor runs, and a step that polls for its
 * target may also need time to pass. Indexes count from zero, so step four has index 3.
 */
#include <gtest/gtest.h>

#include "app/tour/tour_controller.hpp"
#include "app/tour/tour_target_finder.hpp"
#include "platform/clock.hpp"
#include "platform/main_executor.hpp"
#include "tests/app/unit/tour_test_fakes.hpp"

namespace nimbrel {
namespace {

using namespace tourtest;

// The order of the members matters: C++ initialises them as declared, and the tour takes
// references to nearly all the others. Coming last, it is built when they exist and destroyed
// before them.
struct TourControllerTest : ::testing::Test {
    ManualClock clock;
    ManualExecutor executor{clock};
    FakePlatform platform;
    FakeDrive drive;
    TourTargetFinder finder{platform, drive};
    RecordingCard card;
    RecordingOverlay overlay;
    RecordingKeys keys;
    // Goes up when the tour ends through Done or Esc, and must stay put while it is still running.
    int seen = 0;
    Observable<DriveFacts> facts;
    std::shared_ptr<TourController> tour = TourController::create(
        {executor, platform, finder, card, overlay, keys, [this] { ++seen; }, &facts});

    // Needs at least one shown card, since back() on an empty vector is undefined; tests that may
    // have none look at card.shown instead.
    const RecordingCard::Shown& lastCard() { return card.shown.back(); }
    // Runs queued work and lets lookups' polls finish.
    void settle() {
        // Running the queue alone leaves a polling lookup waiting. The three seconds after it let
        // the lookup give up, so that its step's card appears.
        executor.runUntilIdle();
        executor.advance(std::chrono::seconds(3));
    }
};

TEST_F(TourControllerTest, FirstStepIsCentredWithoutRingNoteOrBack) {
    tour->start();
    EXPECT_TRUE(card.shown.empty()) << "presented from the main queue, not inline";
    executor.runUntilIdle();
    ASSERT_EQ(card.shown.size(), 1u);
    const auto& c = lastCard().content;
    EXPECT_EQ(c.title, "Nimbrel storage. Faster and cheaper than anything out there.");
    EXPECT_EQ(c.icon, "sparkles");
    EXPECT_EQ(c.index, 0);
    EXPECT_EQ(c.total, 8);
    EXPECT_FALSE(c.showsBack);
    EXPECT_FALSE(c.showsNote);
    EXPECT_EQ(c.nextTitle, "Next");
    // A card of 320 by 190 centred on 1440 by 900: (1440 - 320) / 2 = 560 and (900 - 190) / 2 =
    // 355.
    EXPECT_EQ(lastCard().origin, (TourPoint{560, 355}));
    // The overlay is put up even with nothing to point at, holding neither a target nor a card
    // rectangle.
    ASSERT_EQ(overlay.shown.size(), 1u);
    EXPECT_FALSE(overlay.shown.back().target);
    EXPECT_FALSE(overlay.shown.back().card);
}

TEST_F(TourControllerTest, WalksAllStepsAndDoneRecordsTheTourAsSeen) {
    platform.tray = TourRect{1300, 876, 24, 24};
    tour->start();
    executor.runUntilIdle();
    // Seven presses lead from index 0 to 7, the last of the eight steps.
    for (int i = 1; i < 8; ++i) {
        card.actions.onNext();
        settle();
        ASSERT_EQ(lastCard().content.index, i);
    }
    EXPECT_EQ(lastCard().content.nextTitle, "Done");
    EXPECT_TRUE(lastCard().content.showsBack);
    EXPECT_EQ(seen, 0);
    // Next on the last step ends the tour within the call, so the checks below need no run of the
    // executor.
    card.actions.onNext();
    EXPECT_FALSE(tour->isRunning());
    EXPECT_EQ(card.closes, 1);
    EXPECT_EQ(overlay.hides, 1);
    EXPECT_EQ(seen, 1);
    EXPECT_TRUE(keys.handlers.empty());
}

TEST_F(TourControllerTest, StepTwoRingsTheTrayIconAndStepThreePointsAtNothing) {
    platform.tray = TourRect{1300, 876, 24, 24};
    platform.screenList[0].visibleFrame = {0, 8, 1440, 867};  // gap of 8: no dock
    tour->start();
    executor.runUntilIdle();
    card.actions.onNext();
    executor.runUntilIdle();
    // No time has passed since Next: a tray icon that is present is found without waiting for a
    // poll.
    ASSERT_EQ(overlay.shown.back().target, (TourRect{1300, 876, 24, 24}));
    ASSERT_TRUE(overlay.shown.back().card);
    EXPECT_EQ(overlay.shown.back().card->width, 320);
    EXPECT_EQ(overlay.shown.back().card->height, 190);
    EXPECT_FALSE(lastCard().content.showsNote);
    EXPECT_EQ(lastCard().content.note, "");

    card.actions.onNext();
    executor.runUntilIdle();
    EXPECT_EQ(lastCard().content.index, 2);
    // The launcher's actions live in the desktop's menus, which no program can locate: the step
    // looks for nothing, so the card is centred without a ring or a note.
    EXPECT_FALSE(lastCard().content.showsNote);
    EXPECT_EQ(lastCard().origin, (TourPoint{560, 355}));
    EXPECT_FALSE(overlay.shown.back().target);

    // A step whose lookup finds nothing says where to look instead: step 4, with no
    // file-manager window.
    card.actions.onNext();
    // The window lookup has to run out before the card with its note is shown, so running the
    // queue wouldn't be enough here.
    settle();
    EXPECT_EQ(lastCard().content.index, 3);
    EXPECT_TRUE(lastCard().content.showsNote);
    EXPECT_EQ(lastCard().content.note, "(Click the tray icon and choose “Open Nimbrel Drive”.)");
}

TEST_F(TourControllerTest, EscapeSkipsOnlyWhileRunning) {
    // The result of press tells whether the tour took the key; before the start there is no tour
    // to take it.
    EXPECT_FALSE(keys.press(kEscapeKeyCode));
    tour->start();
    executor.runUntilIdle();
    EXPECT_FALSE(keys.press(36)) << "Return goes on to the application";
    EXPECT_TRUE(tour->isRunning());
    EXPECT_TRUE(keys.press(kEscapeKeyCode));
    EXPECT_FALSE(tour->isRunning());
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(keys.press(kEscapeKeyCode)) << "no tour: Esc reaches the application";
}

TEST_F(TourControllerTest, RestartOnStepFiveShowsStepOneWithoutHiding) {
    tour->start();
    executor.runUntilIdle();
    for (int i = 0; i < 4; ++i) {
        card.actions.onNext();
        settle();
    }
    ASSERT_EQ(lastCard().content.index, 4);
    // Started again without being finished: the first card replaces the fifth in place, so neither
    // close nor hide may be counted.
    tour->start();
    executor.runUntilIdle();
    EXPECT_EQ(lastCard().content.index, 0);
    EXPECT_EQ(card.closes, 0);
    EXPECT_EQ(overlay.hides, 0);
    EXPECT_EQ(keys.handlers.size(), 1u) << "one Esc monitor";
}

TEST_F(TourControllerTest, RapidNextDuringStepFourPollingShowsOnlyTheLastStep) {
    tour->start();
    executor.runUntilIdle();
    // Only the queue is run, not the clock. After the third press the tour is at step 4 while its
    // card is still held back, which is why the last card has index 2.
    for (int i = 0; i < 3; ++i) {
        card.actions.onNext();
        executor.runUntilIdle();
    }
    // Step 4 polls for a file-manager window that never comes.
    std::size_t before = card.shown.size();
    ASSERT_EQ(lastCard().content.index, 2);
    card.actions.onNext();  // step 5
    card.actions.onNext();  // step 6
    // Gives the abandoned lookup of step 4 enough time to deliver its card, if it were still
    // alive.
    settle();
    ASSERT_GT(card.shown.size(), before);
    for (std::size_t i = before; i < card.shown.size(); ++i) {
        EXPECT_NE(card.shown[i].content.index, 3) << "a late card of step 4";
    }
    EXPECT_EQ(lastCard().content.index, 5);
    // Step 4 opens the drive once on entry; dropping its lookup must not open it again.
    EXPECT_EQ(drive.opens, 1);
}

// A provider picked in Settings or a backend switch while the tour runs rewrites the card on
// screen at once, in its place, and every card still to come, including one whose lookup is
// running.
TEST_F(TourControllerTest, CardsFollowTheDriveFactsWhileTheTourRuns) {
    facts.set({MountBackend::webdavBridge, StorageProvider::s3, "/home/u/Volumes/127.0.0.1"});
    EXPECT_TRUE(card.shown.empty()) << "no tour, no card";
    tour->start();
    executor.runUntilIdle();
    ASSERT_EQ(card.shown.size(), 1u);
    EXPECT_NE(lastCard().content.body.find("your own Amazon S3"), std::string::npos);

    facts.set({MountBackend::webdavBridge, StorageProvider::r2, "/home/u/Volumes/127.0.0.1"});
    // The executor hasn't run since the set, so the card on screen has to be rewritten within that
    // call.
    ASSERT_EQ(card.shown.size(), 2u);
    EXPECT_EQ(lastCard().content.index, 0);
    EXPECT_EQ(lastCard().origin, card.shown[0].origin);
    EXPECT_NE(lastCard().content.body.find("your own Cloudflare R2"), std::string::npos)
        << lastCard().content.body;

    for (int i = 0; i < 3; ++i) {
        card.actions.onNext();
        executor.runUntilIdle();
    }
    ASSERT_EQ(lastCard().content.index, 2);  // step 4's lookup polls for a window
    // The facts change between the start of the lookup and its end. The card must be written from
    // the facts as they are when it is shown, not as they were when the lookup began.
    facts.set({MountBackend::juicefsFSKit, StorageProvider::r2, "/home/u/Volumes/NimbrelDrive"});
    settle();
    ASSERT_EQ(lastCard().content.index, 3);
    EXPECT_NE(lastCard().content.body.find("mounted at /home/u/Volumes/NimbrelDrive"),
              std::string::npos)
        << lastCard().content.body;
    card.actions.onNext();
    settle();
    EXPECT_NE(lastCard().content.body.find("It's encrypted and uploaded to Cloudflare R2"),
              std::string::npos)
        << lastCard().content.body;

    tour->finish();
    const auto shown = card.shown.size();
    facts.set({MountBackend::webdavBridge, StorageProvider::s3, "/home/u/Volumes/127.0.0.1"});
    EXPECT_EQ(card.shown.size(), shown) << "an ended tour shows nothing";
}

TEST_F(TourControllerTest, BackOnStepOneDoesNothingAndBackRunsTheLookupAgain) {
    tour->start();
    executor.runUntilIdle();
    card.actions.onBack();
    executor.runUntilIdle();
    EXPECT_EQ(card.shown.size(), 1u);
    for (int i = 0; i < 4; ++i) {
        card.actions.onNext();
        settle();
    }
    EXPECT_EQ(drive.opens, 1);
    card.actions.onBack();
    settle();
    EXPECT_EQ(lastCard().content.index, 3);
    // Going back enters step 4 afresh, which opens the drive a second time instead of reusing the
    // earlier result.
    EXPECT_EQ(drive.opens, 2);
}

TEST_F(TourControllerTest, TargetOnASecondScreenPutsCardAndOverlayThere) {
    platform.screenList.push_back({{1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}});
    // The target's centre is at x 1520, so a centred card would start at 1520 - 160 = 1360, on the
    // first screen. The limit is 1440 + 20 = 1460.
    platform.tray = TourRect{1500, 1050, 40, 20};
    tour->start();
    executor.runUntilIdle();
    card.actions.onNext();
    executor.runUntilIdle();
    EXPECT_EQ(overlay.shown.back().screen.frame, (TourRect{1440, 0, 1920, 1080}));
    // Centred on the target, then kept 20 points inside the second screen.
    EXPECT_EQ(lastCard().origin, (TourPoint{1460, 1050 - 190 - 24}));
}

TEST_F(TourControllerTest, NoScreenShowsNothingButEscStillEnds) {
    platform.screenList.clear();
    tour->start();
    executor.runUntilIdle();
    EXPECT_TRUE(card.shown.empty());
    // The tour counts as running although it could show nothing, so it has to take Esc and be
    // recorded as seen.
    EXPECT_TRUE(keys.press(kEscapeKeyCode));
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(card.closes, 0) << "no card was ever shown";
}

TEST_F(TourControllerTest, CardActionsDoNothingOnceTheControllerIsGone) {
    tour->start();
    executor.runUntilIdle();
    // The copied actions outlive the controller, so they must neither keep it alive nor reach into
    // it after the reset. Skip would otherwise raise the count.
    auto actions = card.actions;
    tour.reset();
    actions.onNext();
    actions.onSkip();
    EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace nimbrel
