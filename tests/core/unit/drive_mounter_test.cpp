/*
 * Pins the raw names, texts and equality rules of the mount types without touching a real mount.
 * Values are built through factory functions, then compared by their text or with each other. An
 * error carries a title and a detail, and the failure descriptions checked here are a heading, a
 * colon and the detail. UnavailableMounter brings these together: it reports a backend, and its
 * mount() throws the same DriveMountError that the factory builds from its reason.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/drive_mounter.hpp"

namespace nimbrel {
namespace {

TEST(MountBackend, ParsesOnlyExactRawValues) {
    // A backend whose raw name the parser doesn't know fails here as soon as it is in
    // allMountBackends.
    for (auto backend : allMountBackends)
        EXPECT_EQ(mountBackendFromRaw(rawValue(backend)), backend);
    // The round trip above would still pass if a name changed in both directions at once; this
    // literal pins the spelling itself.
    EXPECT_EQ(mountBackendFromRaw("juicefsFSKit"), MountBackend::juicefsFSKit);
    // Matching neither folds case, trims spaces nor accepts a prefix.
    for (const char* raw : {"JuicefsFSKit", "juicefsFSkit", "juicefs", "", " webdavBridge"})
        EXPECT_EQ(mountBackendFromRaw(raw), std::nullopt) << raw;
}

TEST(MountProbeResult, Descriptions) {
    EXPECT_EQ(MountProbeResult::healthy().description(), "healthy");
    EXPECT_EQ(MountProbeResult::notMounted().description(), "not mounted");
    EXPECT_EQ(MountProbeResult::noDaemon().description(), "juicefs daemon not running");
    EXPECT_EQ(MountProbeResult::unresponsive(5.0).description(), "stat timed out after 5 s");
    // Seconds are cut, not rounded: 2.9 reads as 2.
    EXPECT_EQ(MountProbeResult::unresponsive(2.9).description(), "stat timed out after 2 s");
    // The system's wording for an errno differs between platforms, so the expected text asks
    // strerror instead of spelling it out.
    EXPECT_EQ(MountProbeResult::statFailed(2).description(),
              std::string("stat failed: ") + std::strerror(2) + " (errno 2)");
}

TEST(DriveMountError, TitlesDetailsAndDescriptions) {
    auto unreachable = DriveMountError::serverUnreachable("http://127.0.0.1:9007/");
    EXPECT_EQ(unreachable.title(), "Can't reach Nimbrel Drive");
    // Who runs the bridge decides the advice: a unit is named only where a service manager runs
    // it.
    EXPECT_EQ(unreachable.detail(),
              "The local server at http://127.0.0.1:9007/ isn't responding. Make sure the "
              "drive's bridge is running.");
    // The second argument replaces only the closing advice; the sentence naming the server stays.
    auto advised = DriveMountError::serverUnreachable("http://127.0.0.1:9007/", "Ask A.");
    EXPECT_EQ(advised.detail(),
              "The local server at http://127.0.0.1:9007/ isn't responding. Ask A.");
    // Both have the same address, so the advice must take part in equality.
    EXPECT_FALSE(advised == unreachable);

    // With no reasons the detail is empty, yet the description keeps its heading, colon and
    // trailing space.
    EXPECT_EQ(DriveMountError::unavailable({}).detail(), "");
    EXPECT_EQ(DriveMountError::unavailable({}).description(),
              "This mount option isn't available: ");
    // Reasons are joined by a newline, with none after the last.
    EXPECT_EQ(DriveMountError::unavailable({"a", "b"}).detail(), "a\nb");

    // This path is directly under the volumes folder, so the space in its name is what breaks the
    // rule.
    EXPECT_EQ(DriveMountError::invalidMountPoint(NB_TEST_VOLUMES "/My Drive").detail(),
              NB_TEST_VOLUMES "/My Drive must be directly under " NB_TEST_VOLUMES
              " and contain no spaces.");
    EXPECT_EQ(DriveMountError::invalidMountPoint("x").title(), "Invalid mount point");

    EXPECT_EQ(DriveMountError::mountFailed("").description(), "Couldn't mount Nimbrel Drive: ");
    EXPECT_EQ(DriveMountError::unmountFailed("busy").description(),
              "Couldn't unmount Nimbrel Drive: busy");
    // what() returns a C string, so the contents are compared here; EXPECT_EQ would compare
    // pointers.
    EXPECT_STREQ(DriveMountError::unmountFailed("busy").what(),
                 "Couldn't unmount Nimbrel Drive: busy");

    // Equality takes in the kind of error as well as its payload, and the order of the reasons
    // counts.
    EXPECT_EQ(DriveMountError::mountFailed("x"), DriveMountError::mountFailed("x"));
    EXPECT_FALSE(DriveMountError::mountFailed("x") == DriveMountError::unmountFailed("x"));
    EXPECT_FALSE(DriveMountError::unavailable({"a", "b"}) ==
                 DriveMountError::unavailable({"b", "a"}));

    // An exception of another type is described by its what().
    std::runtime_error other("boom");
    EXPECT_EQ(errorDescription(other), "boom");
    EXPECT_EQ(errorDetail(DriveMountError::mountFailed("m")), "m");
}

TEST(MountHealth, EqualityComparesPayloads) {
    EXPECT_NE(MountHealth::recovering(1, "r"), MountHealth::recovering(2, "r"));
    EXPECT_NE(MountHealth::stopped(), MountHealth::healthy());
    EXPECT_EQ(MountHealth::repeatedFailure("r"), MountHealth::repeatedFailure("r"));
    // A default-constructed health must mean stopped, so a value nobody has set never reads as
    // healthy.
    EXPECT_EQ(MountHealth{}, MountHealth::stopped());
}

TEST(UnavailableMounter, AlwaysFailsWithItsOneReason) {
    UnavailableMounter mounter(MountBackend::nativeFSKit, "not yet");
    // The reason is available before any mount is tried.
    EXPECT_EQ(mounter.lastError(), "not yet");
    EXPECT_FALSE(mounter.isMounted());
    EXPECT_EQ(mounter.mountedURL(), std::nullopt);
    // Two rounds show that a failed attempt doesn't change how the next one fails.
    for (int i = 0; i < 2; ++i) {
        try {
            mounter.mount({});
            FAIL() << "mount succeeded";
        } catch (const DriveMountError& e) {
            EXPECT_EQ(e, DriveMountError::unavailable({"not yet"}));
        }
    }
    // Unmounting what was never mounted is no error, so callers can clean up without asking which
    // mounter they hold.
    EXPECT_NO_THROW(mounter.unmount({}));
    EXPECT_EQ(mounter.backend(), MountBackend::nativeFSKit);
}

}  // namespace
}  // namespace nimbrel
