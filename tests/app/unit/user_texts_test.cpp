// Every text the application shows, gathered from the tables that hold them, says what is true on
// Linux: none names a macOS thing.

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "accounts/accounts_view_model.hpp"
#include "accounts/storage_settings_view_model.hpp"
#include "app/app_delegate.hpp"
#include "app/app_request.hpp"
#include "app/archived_projects.hpp"
#include "app/brand_header.hpp"
#include "app/cache_settings_view_model.hpp"
#include "app/cache_volume_info.hpp"
#include "app/desktop_revealer.hpp"
#include "app/general_settings_model.hpp"
#include "app/menu_bar_model.hpp"
#include "app/mount_settings_model.hpp"
#include "app/pin_section_model.hpp"
#include "app/tour/tour_step.hpp"
#include "core/keychain_store.hpp"
#include "mount/mount_availability.hpp"
#include "mount/mount_coordinator.hpp"
#include "mount/mount_picker_rows.hpp"
#include "pinning/pin_services_provider.hpp"
#include "platform/clock.hpp"
#include "platform/main_executor.hpp"
#include "tests/app/app_test_support.hpp"
#include "tests/app/unit/tour_test_fakes.hpp"

namespace nimbrel {
namespace {

// Listed by hand: a new backend's texts are gathered only once it is added here, whereas the
// providers are taken from allStorageProviders.
constexpr MountBackend kBackends[] = {MountBackend::webdavBridge, MountBackend::juicefsFSKit,
                                      MountBackend::nativeFSKit};

// The finder and its fakes are locals that end with this function, so callers read the returned
// steps' texts and test whether resolveTarget is set, without calling it.
std::vector<TourStep> steps(const DriveFacts& facts) {
    tourtest::FakePlatform platform;
    tourtest::FakeDrive drive;
    TourTargetFinder finder(platform, drive);
    return builtInTourSteps(finder, facts);
}

// Builds the texts by calling the code that makes them, with sample arguments where it needs some.
// Equal texts from different backends or providers are all kept. A text that no line here adds is
// not seen by the tests that loop over this list.
std::vector<std::string> shownTexts() {
    std::vector<std::string> texts;
    auto add = [&texts](const std::string& text) { texts.push_back(text); };

    for (auto backend : kBackends) {
        for (auto provider : allStorageProviders) {
            // Title and body are added separately, so a pairing of backend and provider with 8
            // steps adds 16 texts.
            for (const auto& step : steps({backend, provider, "/home/u/Volumes/NimbrelDrive"})) {
                add(step.title);
                add(step.body);
            }
        }
    }
    add(kTourAccessibilityNote);

    for (auto provider : allStorageProviders) {
        for (auto backend : kBackends) {
            // The header's mission is optional; one is passed in here, and the dereference below
            // relies on it being set.
            auto header = brandHeaderTexts(std::nullopt, missionText(provider, backend));
            for (const auto& text : {header.name, header.version, header.tagline, *header.mission})
                add(text);
        }
        // The mount folder is left empty since only whereToLook is read from these steps. A step
        // without one adds nothing, so empty strings don't swell the count.
        for (const auto& step : steps({MountBackend::juicefsFSKit, provider, ""}))
            if (!step.whereToLook.empty()) add(step.whereToLook);
    }
    // What gets checked is the label made for each account name, not the name itself.
    for (const auto& account : {"r2-access-key", "r2-secret-key", "s3-access-key",
                                "s3-secret-key", "cf-analytics-token", "rsa-passphrase"})
        add(keychainItemLabel(keychainServiceName, account));

    // Constants picked one by one: a text added to one of these classes is checked only when it is
    // listed here as well.
    for (const char* text : {GeneralSettingsModel::trayIconTitle,
                             GeneralSettingsModel::note,
                             GeneralSettingsModel::restartTourTitle,
                             GeneralSettingsModel::quitTitle,
                             MenuBarModel::openDriveTitle,
                             MenuBarModel::settingsTitle,
                             MenuBarModel::restartTourTitle,
                             MenuBarModel::quitTitle,
                             PinSectionModel::unavailableText,
                             PinSectionModel::notMountedText,
                             PinServicesProvider::juiceFSOnlyText,
                             PinServicesProvider::notMountedText,
                             PinServicesProvider::noFilesText,
                             PinServicesProvider::controlCharacterText,
                             CacheSettingsViewModel::unresolvedBookmarkText,
                             CacheSettingsViewModel::restartingText,
                             CacheSettingsViewModel::restartedText,
                             CacheSettingsViewModel::appliesLaterText,
                             CacheSettingsViewModel::chooserMessage,
                             CacheSettingsViewModel::mountLaterCaption,
                             CacheSettingsViewModel::notInUseCaption,
                             CacheSettingsViewModel::mountCommand,
                             systemDiskName,
                             StorageSettingsViewModel::savedText,
                             StorageSettingsViewModel::partlySavedText,
                             StorageSettingsViewModel::notSavedText,
                             StorageSettingsViewModel::fillInText,
                             StorageSettingsViewModel::checkEndpointText,
                             StorageSettingsViewModel::testFailedText,
                             bucketMoveTitle,
                             bucketMoveGuide,
                             AccountsViewModel::keysMissingCaption,
                             AccountsViewModel::keysMissingMessage,
                             AccountsViewModel::noTokenCaption,
                             AccountsViewModel::usageErrorPrefix,
                             AccountsViewModel::analyticsErrorPrefix,
                             ArchivedProjectsViewModel::restoreFailedText,
                             ArchivedProjectsViewModel::notMountedText,
                             DesktopRevealer::revealFailedTitle,
                             MountCoordinator::nativeFSKitReason,
                             MountCoordinator::openFailedTitle,
                             MountCoordinator::fallbackNoticePrefix,
                             AppDelegate::settingsSaveFailedTitle,
                             settingsWindowTitle,
                             appUsage})
        add(text);
    add(appHelpText());
    // Messages put together at run time need sample values. These may show up in the message, so
    // they must not themselves contain a word the tests below refuse.
    add(DesktopRevealer::revealFailedDetail("/home/u/Volumes/127.0.0.1",
                                            "The folder doesn't exist."));
    // The number is the exit status of xdg-open, 1 to 4 being its failure codes. The two calls
    // after this cover a run without a status and one ended by a signal.
    for (int status : {1, 2, 3, 4}) add(DesktopRevealer::xdgOpenFailure(status));
    add(DesktopRevealer::xdgOpenFailure(std::nullopt));
    add(DesktopRevealer::xdgOpenKilled(SIGTERM));

    ManualClock clock;
    ManualExecutor executor{clock};
    test::TempSettings settings;
    // Built last, so it is destroyed first, while the executor and the temporary settings it was
    // given still exist. The menu is read without running the executor.
    AppDelegate delegate(executor, settings.store, {});
    for (const auto& item : delegate.makeDockMenu()) add(item.title);

    // The Mount section, before and after the availability check of a Linux host with nothing.
    for (auto backend : kBackends) {
        add(backendLabel(backend));
        // Both entries are spelled as optionals because a braced list in a range-based for needs
        // one common type. The first is empty and the second holds a default-made
        // MountAvailability, so rowState() is asked for both states.
        for (const auto& availability :
             {std::optional<MountAvailability>{}, std::optional(MountAvailability{})}) {
            auto row = rowState(backend, availability);
            add(row.caveat);
            for (const auto& reason : row.reasons) add(reason);
            if (row.approvalHint) add(*row.approvalHint);
        }
    }

    // Two unlike samples are asked for their warnings: an exfat volume and an nfs4 one with the
    // opposite flag. A volume may give several warnings, hence the inner loop.
    for (const auto& volume : {CacheVolumeInfo{"Stick", "exfat", true, 0, std::nullopt},
                               CacheVolumeInfo{"share", "nfs4", false, 0, std::nullopt}})
        for (const auto& warning : volume.warnings()) add(warning);

    // One error of each of these five kinds; title and detail are separate texts, so both are
    // added.
    for (const auto& error : {DriveMountError::serverUnreachable("http://127.0.0.1:9007"),
                              DriveMountError::unavailable({"Requires juicefs (not installed)."}),
                              DriveMountError::invalidMountPoint("/home/u/Volumes/a b"),
                              DriveMountError::mountFailed("juicefs exited with status 1"),
                              DriveMountError::unmountFailed("busy")}) {
        add(error.title());
        add(error.detail());
    }
    for (auto verb : {WarmupVerb::pin, WarmupVerb::evict}) {
        // ENOENT stands for a path that does not exist and EIO for another failure. With 2 verbs
        // and 2 errors this adds 4 texts.
        add(PinServicesProvider::missingPathText(verb, "/home/u/Volumes/NimbrelDrive/a", ENOENT));
        add(PinServicesProvider::missingPathText(verb, "/home/u/Volumes/NimbrelDrive/a", EIO));
    }
    return texts;
}

// The flag beside a needle says whether it must stand alone. "mac" does not match inside "macos",
// so that has an entry of its own, while "finder" is refused even as part of a longer word.
TEST(UserTexts, NoneNamesAMacOSThing) {
    // Case-insensitive; "mac", "macos" and "dock" only as whole words (not "machine", "docker").
    const std::vector<std::pair<std::string, bool>> needles = {{"mac", true},
                                                               {"macos", true},
                                                               {"dock", true},
                                                               {"finder", false},
                                                               {"menu bar", false},
                                                               {"menu-bar", false},
                                                               {"apfs", false},
                                                               {"keychain", false},
                                                               {"launchctl", false},
                                                               {"diskutil", false},
                                                               {"macfuse", false},
                                                               {"fskit", false},
                                                               {"system settings", false},
                                                               {"control-click", false},
                                                               {"homebrew", false}};
    // Digits count as letters here, so "mac2" is not the word "mac". The cast is needed because a
    // byte of a non-ASCII character, such as the dash in the missions, can be negative as a char,
    // and isalnum is undefined for that.
    auto isLetter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    auto texts = shownTexts();
    // Without this, an empty or much shortened list would let the loops below pass with little or
    // nothing checked.
    ASSERT_GT(texts.size(), 100u);
    for (const auto& text : texts) {
        // A copy, because the failure message shows the text as it is written.
        std::string lower = text;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& [needle, wholeWord] : needles) {
            // Goes on one character further after a hit inside a longer word. In "machine on a
            // mac" the hit at 0 is rejected since "h" follows, and the one at 13 counts because it
            // ends the text.
            for (auto at = lower.find(needle); at != std::string::npos;
                 at = lower.find(needle, at + 1)) {
                auto end = at + needle.size();
                // The ends of the text count as word borders. They are tested first, so lower[at -
                // 1] is not read when at is 0, where the index would wrap round.
                bool word = (at == 0 || !isLetter(lower[at - 1])) &&
                            (end == lower.size() || !isLetter(lower[end]));
                EXPECT_FALSE(!wholeWord || word) << "\"" << needle << "\" in: " << text;
                // One failure for a needle in a text is enough; the next needle is still tried.
                if (!wholeWord || word) break;
            }
        }
    }
}

// Words a person reads, not the program's own: no stored provider code, no juicefs option, no
// device name, no reverse-DNS keyring label.
TEST(UserTexts, NoneIsTheProgramsOwnJargon) {
    // Unlike the test above, this searches the text as written: case matters, and a hit inside a
    // longer word fails too.
    for (const auto& text : shownTexts()) {
        for (const char* jargon : {"s3c", "free-space-ratio", "vda", "nvme", "com.radiva"})
            EXPECT_EQ(text.find(jargon), std::string::npos) << jargon << " in: " << text;
    }
}

// The Settings header and the tour's first card name the provider chosen in Settings, as the
// later steps do.
TEST(UserTexts, TheMissionNamesTheChosenProvider) {
    struct Case {
        StorageProvider provider;
        const char* names;
    };
    const Case cases[] = {
        {StorageProvider::r2, "puts your files on your own Cloudflare R2 — "},
        {StorageProvider::s3, "puts your files on your own Amazon S3 — "},
        {StorageProvider::s3Compatible, "puts your files on your own S3-compatible storage — "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.provider)));
        const auto mission = missionText(c.provider, MountBackend::juicefsFSKit);
        EXPECT_NE(mission.find(c.names), std::string::npos) << mission;
        // Holds in both directions: R2's mission has to say Cloudflare and the other two must not,
        // even beside the right name.
        EXPECT_EQ(mission.find("Cloudflare") != std::string::npos,
                  c.provider == StorageProvider::r2);
        // The first card must be the very string missionText() gives, so the checks on mission
        // hold for the card as well.
        EXPECT_EQ(steps({MountBackend::juicefsFSKit, c.provider, ""})[0].body, mission);
    }
}

// The header, the tour's first card and steps 5 and 6 say only what holds for the backend and the
// provider: "encrypted" where JuiceFS encrypts on this computer or the provider encrypts what it
// stores (R2, S3), "decrypted" only for JuiceFS, "no egress fees" only for R2, a price only where
// it is known; the bucket is the chosen provider's.
TEST(UserTexts, TheStorageClaimsHoldForTheBackendAndProvider) {
    constexpr auto webDAV = MountBackend::webdavBridge;
    constexpr auto juiceFS = MountBackend::juicefsFSKit;
    // mission and archive are fragments looked up in longer texts. Each mission fragment runs
    // unbroken from the provider to "and brings", so it also shows what is not claimed: for S3,
    // "encrypted" is followed directly by "pennies per GB", and an added "no egress fees" would
    // break the match.
    struct Case {
        MountBackend backend;
        StorageProvider provider;
        const char* mission;
        const char* archive;
    };
    // For R2 and S3 the backend changes only the archive sentence: with WebDAV the files are
    // encrypted at the provider, with JuiceFS before the upload. For S3-compatible storage it
    // changes the mission too, as the WebDAV texts claim no encryption at all. nativeFSKit shares
    // both of those WebDAV texts.
    const Case cases[] = {
        {webDAV, StorageProvider::r2,
         "on your own Cloudflare R2 — encrypted, no egress fees, pennies per GB — and brings",
         "It's uploaded to Cloudflare R2 and encrypted there, freeing up local disk space."},
        {juiceFS, StorageProvider::r2,
         "on your own Cloudflare R2 — encrypted, no egress fees, pennies per GB — and brings",
         "It's encrypted and uploaded to Cloudflare R2, freeing up local disk space."},
        {webDAV, StorageProvider::s3, "on your own Amazon S3 — encrypted, pennies per GB — and brings",
         "It's uploaded to Amazon S3 and encrypted there, freeing up local disk space."},
        {juiceFS, StorageProvider::s3,
         "on your own Amazon S3 — encrypted, pennies per GB — and brings",
         "It's encrypted and uploaded to Amazon S3, freeing up local disk space."},
        {webDAV, StorageProvider::s3Compatible, "on your own S3-compatible storage and brings",
         "It's uploaded to your S3-compatible storage, freeing up local disk space."},
        {juiceFS, StorageProvider::s3Compatible,
         "on your own S3-compatible storage — encrypted — and brings",
         "It's encrypted and uploaded to your S3-compatible storage, freeing up local disk space."},
        {MountBackend::nativeFSKit, StorageProvider::s3Compatible,
         "on your own S3-compatible storage and brings",
         "It's uploaded to your S3-compatible storage, freeing up local disk space."},
    };
    for (const auto& c : cases) {
        // Puts the table row's backend and provider into a failure message, since all rows go
        // through the same checks.
        SCOPED_TRACE(std::string(rawValue(c.backend)) + " " + std::string(rawValue(c.provider)));
        const auto mission = missionText(c.provider, c.backend);
        EXPECT_NE(mission.find(c.mission), std::string::npos) << mission;
        auto all = steps({c.backend, c.provider, "/home/u/Volumes/127.0.0.1"});
        // An ASSERT, because the indexes up to 5 below need those steps to exist. They count from
        // 0: all[3] is step 4, all[4] is step 5 and all[5] is step 6.
        ASSERT_EQ(all.size(), 8u);
        EXPECT_EQ(all[0].body, mission);
        EXPECT_NE(all[4].body.find(c.archive), std::string::npos) << all[4].body;
        // True for JuiceFS only, so nativeFSKit is held to the sentence without decryption, as
        // WebDAV is.
        const bool decrypts = c.backend == juiceFS;
        // The two sentences part right after "local folder": one goes on with "and it's
        // decrypted", the other with a comma, so neither can pass for the other.
        EXPECT_NE(all[5].body.find(decrypts ? "Copy it out of the Nimbrel Drive to a local folder "
                                              "and it's decrypted automatically, byte-identical "
                                              "to how it left."
                                            : "Copy it out of the Nimbrel Drive to a local "
                                              "folder, byte-identical to how it left."),
                  std::string::npos)
            << all[5].body;
        // The drive's step names the folder the chosen backend mounts.
        EXPECT_NE(all[3].body.find("/home/u/Volumes/127.0.0.1"), std::string::npos);
    }
    // The launcher's actions can't be pointed at: step 3 looks for nothing.
    EXPECT_FALSE(steps({})[2].resolveTarget);
}

}  // namespace
}  // namespace nimbrel
