#include "mount/mount_availability.hpp"
#include "tests/mount/mount_test_support.hpp"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

const std::string kPlists = NB_TEST_FIXTURES "/mount/plists";

constexpr const char* kApproval =
    "Turn on macFUSE in System Settings > General > Login Items & Extensions > File System "
    "Extensions.";

using test::usableHost;

TEST(MountAvailability, ComparesVersions) {
    struct Case {
        const char* version;
        bool passes;
    };
    for (auto c : std::vector<Case>{{"5.4", true},
                                    {"5.4.0", true},
                                    {"5.10", true},
                                    {"6", true},
                                    {"5.4-beta", true},
                                    {"5.3.9", false},
                                    {"5", false},
                                    {"4.99", false},
                                    {"rc1", false},
                                    {"", false}}) {
        EXPECT_EQ(versionAtLeast(c.version, "5.4"), c.passes) << c.version;
    }
    EXPECT_TRUE(versionAtLeast("", ""));

    using V = std::vector<std::int64_t>;
    EXPECT_EQ(versionComponents("5.4"), (V{5, 4}));
    EXPECT_EQ(versionComponents("5.4-beta"), (V{5, 4}));
    EXPECT_EQ(versionComponents("rc1"), (V{0}));
    EXPECT_EQ(versionComponents("5..4."), (V{5, 4}));
    EXPECT_EQ(versionComponents("99999999999999999999.1"), (V{0, 1}));
    EXPECT_EQ(versionComponents(""), V{});
}

TEST(MountAvailability, NamesTheOperatingSystemVersion) {
    struct Case {
        OperatingSystemVersion os;
        std::optional<std::string> firstReason;
    };
    const std::vector<Case> cases = {
        {{15, 4, 0}, "Requires macOS 26 or later. This Mac runs macOS 15.4."},
        {{15, 4, 1}, "Requires macOS 26 or later. This Mac runs macOS 15.4.1."},
        {{26, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        MountAvailability a = usableHost();
        a.host = HostKind::macOSHost;
        a.macOSMajor = c.os.major;
        a.macOSVersionString = macOSVersionText(c.os);
        auto reasons = a.blockingReasons();
        if (c.firstReason) {
            EXPECT_EQ(reasons, std::vector<std::string>{*c.firstReason});
        } else {
            EXPECT_TRUE(reasons.empty()) << a.macOSVersionString;
        }
    }
    EXPECT_EQ(macOSVersionText({26, 0, 0}), "26.0");
}

TEST(MountAvailability, BlockingReasonsInOrder) {
    EXPECT_TRUE(usableHost().blockingReasons().empty());
    auto usableMac = [] {
        MountAvailability a = usableHost();
        a.host = HostKind::macOSHost;
        return a;
    };
    EXPECT_TRUE(usableMac().blockingReasons().empty());

    MountAvailability all;
    all.host = HostKind::macOSHost;
    all.macOSMajor = 15;
    all.macOSVersionString = "15.4";
    all.macFUSEVersion = "5.3.9";
    all.fskitExtension = FSKitExtensionState::disabled;
    EXPECT_EQ(all.blockingReasons(),
              (std::vector<std::string>{
                  "Requires macOS 26 or later. This Mac runs macOS 15.4.",
                  "Requires an Apple silicon Mac.",
                  "Requires macFUSE 5.4 or later. macFUSE 5.3.9 is installed.",
                  kApproval,
                  "Requires juicefs (brew install juicefs).",
              }));

    MountAvailability missing = usableMac();
    missing.macFUSEVersion.reset();
    missing.fskitExtension = FSKitExtensionState::enabled;  // a module listed, macFUSE not found
    EXPECT_EQ(missing.blockingReasons(),
              std::vector<std::string>{"Requires macFUSE 5.4 or later (not installed)."});

    for (auto state : {FSKitExtensionState::notFound, FSKitExtensionState::unknown}) {
        MountAvailability a = usableMac();
        a.fskitExtension = state;
        EXPECT_TRUE(a.blockingReasons().empty());
    }
    for (const char* old : {"5", "4.99"}) {
        MountAvailability a = usableMac();
        a.macFUSEVersion = old;
        EXPECT_EQ(a.blockingReasons(),
                  std::vector<std::string>{std::string("Requires macFUSE 5.4 or later. macFUSE ") +
                                           old + " is installed."});
    }
}

TEST(MountAvailability, ParsesPkgutilOutput) {
    struct Case {
        const char* output;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {"package-id: io.macfuse.installer.components.core\nversion: 5.4.1\nvolume: /\n", "5.4.1"},
        {"version:\nversion: \t \nversion:  5.5 \t\n", "5.5"},        // empty versions passed over
        {"Version: 5.4\n  version: 5.4\nvolume: /\n", std::nullopt},  // case and position count
        {"No receipt for 'io.macfuse.installer.components' found at '/'.\n", std::nullopt},
        {"", std::nullopt},
        {"version:5.6", "5.6"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePkgutilVersion(c.output), c.version) << c.output;
}

TEST(MountAvailability, ParsesPluginkitModuleLines) {
    using S = FSKitExtensionState;
    struct Case {
        const char* output;
        S state;
    };
    const std::vector<Case> cases = {
        {"+    io.macfuse.app.fsmodule.macfuse(5.4.1)\n", S::enabled},
        {"-    io.macfuse.app.fsmodule.macfuse(5.4.1)\n", S::disabled},
        {"     io.macfuse.app.fsmodule.MacFUSE(5.4.1)\n", S::unknown},  // not elected
        {"!    io.macfuse.app.fsmodule.macfuse(5.4.1)\n", S::unknown},
        {"+    com.apple.fskit.msdos(1.0)\n", S::notFound},
        {"", S::notFound},
        // Only the first macFUSE line counts.
        {"+    com.apple.fskit.exfat(1.0)\n-    io.macfuse.fs(5)\n+    io.macfuse.fs(5)\n",
         S::disabled},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseFSKitModuleState(c.output, "macfuse"), c.state) << c.output;
    }
}

TEST(MountAvailability, ReadsMacFUSEVersionFromPropertyLists) {
    struct Case {
        std::vector<std::string> plists;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {{kPlists + "/short-5.4.1.plist", kPlists + "/short-number.plist"}, "5.4.1"},
        // An empty short version skips the file without consulting its CFBundleVersion.
        {{kPlists + "/short-empty.plist", kPlists + "/short-5.4.1.plist"}, "5.4.1"},
        {{kPlists + "/short-empty.plist"}, std::nullopt},
        // A short version that is not a string falls back to CFBundleVersion.
        {{kPlists + "/short-number.plist"}, "5.5"},
        {{kPlists + "/missing.plist", kPlists + "/garbage.plist", kPlists + "/array.plist"},
         std::nullopt},
        {{kPlists + "/garbage.plist", kPlists + "/short-number.plist"}, "5.5"},
    };
    for (const auto& c : cases) {
        HostFacts facts;
        facts.macFUSEInfoPlists = c.plists;
        EXPECT_EQ(macFUSEVersionFromBundles(facts), c.version) << c.plists.front();
    }
}

}  // namespace
}  // namespace nimbrel
