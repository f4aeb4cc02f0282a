#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <unistd.h>

#include "core/paths.hpp"
#include "mount/mount_availability.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using S = FSKitExtensionState;
const std::string kFixtures = NB_TEST_FIXTURES "/mount";

// Facts of a Mac that meets every condition, its programs the fixture stand-ins answering from
// one temp folder.
class SnapshotTest : public ::testing::Test {
protected:
    // The environment members take their value from dir_, which works because dir_ is declared
    // before them; members are initialized in order of declaration.
    SnapshotTest()
        : pkgutilEnv_("NB_PKGUTIL_DIR", dir_.path()),
          pluginkitEnv_("NB_PLUGINKIT_DIR", dir_.path()) {
        facts.host = HostKind::macOSHost;
        // The snapshot is expected to show this as "26.1", without the zero patch number.
        facts.macOSVersion = OperatingSystemVersion{26, 1, 0};
        facts.arm64 = 1;
        // No such file exists, so unless a test names a real property list, the version has to
        // come from the package receipts.
        facts.macFUSEInfoPlists = {dir_ / "missing.plist"};
        facts.pkgutilPath = kFixtures + "/pkgutil";
        facts.pluginkitPath = kFixtures + "/pluginkit";
        test::writeScript(dir_ / "juicefs", "#!/bin/sh\n");
        facts.juiceFSCandidates = {dir_ / "juicefs"};
        modules("+    io.macfuse.app.fsmodule.macfuse(5.4.1)\n");
    }

    void receipt(const std::string& id, const std::string& out, int status = 0) {
        test::writeFile(dir_ / (id + ".out"), out);
        test::writeFile(dir_ / (id + ".status"), std::to_string(status));
    }
    void modules(const std::string& out, int status = 0) {
        test::writeFile(dir_ / "modules.out", out);
        test::writeFile(dir_ / "modules.status", std::to_string(status));
    }
    std::vector<std::string> calls() { return test::splitLines(test::readFile(dir_ / "calls")); }

    test::TempDir dir_;
    test::ScopedEnv pkgutilEnv_;
    test::ScopedEnv pluginkitEnv_;
    HostFacts facts;
};

// The receipts are asked for in this order: the second only when the first yields no version.
const std::string kCore = "io.macfuse.installer.components.core";
const std::string kComponents = "io.macfuse.installer.components";

TEST_F(SnapshotTest, AllConditionsMet) {
    facts.macFUSEInfoPlists = {kFixtures + "/plists/short-5.4.1.plist"};
    MountAvailability a = MountAvailability::current(facts);
    // The whole snapshot is compared, so fields not set here must have kept their defaults.
    MountAvailability expected;
    expected.host = HostKind::macOSHost;
    expected.macOSMajor = 26;
    expected.macOSVersionString = "26.1";
    expected.isAppleSilicon = true;
    expected.macFUSEVersion = "5.4.1";
    expected.fskitExtension = S::enabled;
    expected.juiceFSPath = dir_ / "juicefs";
    EXPECT_EQ(a, expected);
    EXPECT_TRUE(a.blockingReasons().empty());
    // A version from a property list needs only the module query.
    EXPECT_EQ(calls(), std::vector<std::string>{"-m -p com.apple.fskit.fsmodule"});
}

TEST_F(SnapshotTest, MacFUSEVersionFromPackageReceipts) {
    // Each receipt is a pair of output and exit status, or empty for a package that is not
    // installed. pkgutilRuns counts the queries made until a version is found or both receipts are
    // used up.
    struct Case {
        const char* name;
        std::optional<std::pair<std::string, int>> core, components;
        std::optional<std::string> version;
        std::size_t pkgutilRuns;
    };
    // In the first case the empty "version:" line is passed over and the next one gives 5.4.2
    // after a single run. In "core failing" the 9 is ignored because the exit status is 3, so the
    // second run supplies 5.6. When that one fails as well, there is no version, even though it
    // printed one.
    const std::vector<Case> cases = {
        {"core receipt",
         {{"package-id: core\nversion:\nversion: 5.4.2\n", 0}},
         std::nullopt,
         "5.4.2",
         1},
        {"core missing, components", std::nullopt, {{"version: 5.4\n", 0}}, "5.4", 2},
        {"core without version", {{"package-id: core\n", 0}}, {{"version: 5.5\n", 0}}, "5.5", 2},
        {"core failing", {{"version: 9\n", 3}}, {{"version: 5.6\n", 0}}, "5.6", 2},
        {"components failing", std::nullopt, {{"version: 5.6\n", 2}}, std::nullopt, 2},
        {"no receipts", std::nullopt, std::nullopt, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        // The rounds share one folder, so the previous round's receipts and call log must go
        // first; otherwise old answers would leak in and the run count would keep growing.
        // Removing a file that is not there is no error.
        for (const auto& name : {"calls", "io.macfuse.installer.components.core.out",
                                 "io.macfuse.installer.components.out"}) {
            std::filesystem::remove(dir_ / name);
        }
        if (c.core) receipt(kCore, c.core->first, c.core->second);
        if (c.components) receipt(kComponents, c.components->first, c.components->second);
        MountAvailability a = MountAvailability::current(facts);
        EXPECT_EQ(a.macFUSEVersion, c.version) << c.name;
        auto runs = calls();
        // The extra run is the module query that follows the receipts. This must be an ASSERT,
        // since runs is indexed below.
        ASSERT_EQ(runs.size(), c.pkgutilRuns + 1) << c.name;
        EXPECT_EQ(runs[0], "--pkg-info " + kCore) << c.name;
        if (c.pkgutilRuns == 2) {
            EXPECT_EQ(runs[1], "--pkg-info " + kComponents) << c.name;
        }
    }
}

TEST_F(SnapshotTest, FSKitModuleState) {
    struct Case {
        std::string out;
        int status;
        S state;
    };
    // The sign in the first column decides: plus is enabled, minus is disabled, and a blank leaves
    // the state unknown. A list without the macFUSE module means not found, while a failed query
    // is unknown even if it printed a plus line.
    const std::vector<Case> cases = {
        {"+    io.macfuse.app.fsmodule.macfuse(5.4.1)\n", 0, S::enabled},
        {"-    io.macfuse.app.fsmodule.macfuse(5.4.1)\n", 0, S::disabled},
        {"     io.macfuse.app.fsmodule.macfuse(5.4.1)\n", 0, S::unknown},
        {"+    com.apple.fskit.msdos(1.0)\n", 0, S::notFound},
        {"+    io.macfuse.app.fsmodule.macfuse(5.4.1)\n", 1, S::unknown},
    };
    // Settles the version with one receipt, so that only the module answer varies.
    receipt(kCore, "version: 5.4\n");
    for (const auto& c : cases) {
        modules(c.out, c.status);
        EXPECT_EQ(MountAvailability::current(facts).fskitExtension, c.state) << c.out << c.status;
    }
    // A program that cannot be started says nothing about the module, so the state is unknown, not
    // "not found".
    facts.pluginkitPath = dir_ / "no-pluginkit";
    EXPECT_EQ(MountAvailability::current(facts).fskitExtension, S::unknown);
}

TEST_F(SnapshotTest, ProcessorAndJuicefsCandidates) {
    receipt(kCore, "version: 5.4\n");
    struct ArmCase {
        std::optional<std::int32_t> value;
        bool appleSilicon;
    };
    // Only the value 1 counts as Apple silicon; a missing value, 0 and 2 do not.
    for (auto c : std::vector<ArmCase>{{std::nullopt, false}, {0, false}, {1, true}, {2, false}}) {
        facts.arm64 = c.value;
        EXPECT_EQ(MountAvailability::current(facts).isAppleSilicon, c.appleSilicon);
    }

    test::writeScript(dir_ / "second", "#!/bin/sh\n");
    test::writeFile(dir_ / "plain", "not executable", 0644);
    // Folders normally carry execute bits too, so a check of the permission alone would take this
    // for a program.
    std::filesystem::create_directory(dir_ / "folder");
    struct JuiceCase {
        std::vector<std::string> candidates;
        std::optional<std::string> found;
    };
    // The first usable candidate wins: juicefs comes before second, plain is passed over for its
    // 0644 mode, and a folder followed by a missing path leaves nothing.
    const std::vector<JuiceCase> cases = {
        {{dir_ / "juicefs", dir_ / "second"}, dir_ / "juicefs"},
        {{dir_ / "plain", dir_ / "second"}, dir_ / "second"},
        {{dir_ / "folder", dir_ / "missing"}, std::nullopt},
    };
    for (const auto& c : cases) {
        facts.juiceFSCandidates = c.candidates;
        EXPECT_EQ(MountAvailability::current(facts).juiceFSPath, c.found) << c.candidates.front();
    }
}

TEST_F(SnapshotTest, HangingPkgutilIsCutAtTheTimeLimit) {
    test::writeFile(dir_ / (kCore + ".hang"), "");
    receipt(kComponents, "version: 5.4\n");
    // The limit holds for each program run, not for the snapshot as a whole: the core query uses
    // up its full second and the queries after it still get their time.
    facts.programTimeLimit = std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    MountAvailability a = MountAvailability::current(facts);
    double elapsed = test::secondsSince(start);
    // Cut at the limit, not earlier, and the later runs still answer.
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 20.0);
    EXPECT_EQ(a.macFUSEVersion, "5.4");
    EXPECT_EQ(a.fskitExtension, S::enabled);
}

// Linux: the FUSE device is opened for real, the programs are looked for in the candidates and
// then on the search path; no macOS program runs.
TEST(LinuxAvailability, GathersTheKernelsFUSEAndJuiceFS) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "other");
    test::writeScript(dir / "bin/fusermount3", "#!/bin/sh\n");
    test::writeScript(dir / "other/juicefs", "#!/bin/sh\n");
    test::writeFile(dir / "bin/juicefs", "not executable", 0644);
    test::writeFile(dir / "device", "", 0600);
    // Mode 0000 denies opening to its owner, though not to root.
    test::writeFile(dir / "locked-device", "", 0000);

    // The reasons are compared as a list, so their order counts: device, fusermount, then JuiceFS.
    struct Case {
        const char* name;
        std::string device;
        std::vector<std::string> fusermounts;
        std::vector<std::string> juicefs;
        std::optional<std::string> searchPath;
        std::vector<std::string> reasons;
        std::optional<std::string> fusermountFound;
        std::optional<std::string> juicefsFound;
    };
    const std::string fuseText = MountAvailability::fuseDeviceText;
    const std::string fusermountText = MountAvailability::fusermountText;
    const std::string juicefsText = MountAvailability::juiceFSMissingLinuxText;
    // Root is not held back by permission bits, so for root the locked device opens and gives no
    // reason.
    const bool root = ::geteuid() == 0;
    // In the second case the search path is "relative", "bin", an empty entry and "other". The
    // relative and empty entries are skipped, "bin" supplies fusermount3, and its juicefs is not
    // executable, so the one in "other" is found. An ordinary file passes as the device as long as
    // it can be opened; a folder does not.
    const std::vector<Case> cases = {
        {"all there from candidates", dir / "device", {dir / "bin/fusermount3"},
         {dir / "other/juicefs"}, std::nullopt, {}, dir / "bin/fusermount3",
         dir / "other/juicefs"},
        {"programs found on the search path, relative entries ignored", dir / "device", {}, {},
         "relative:" + (dir / "bin") + "::" + (dir / "other"), {}, dir / "bin/fusermount3",
         dir / "other/juicefs"},
        {"nothing", dir / "missing", {dir / "bin/missing"}, {dir / "bin/juicefs"}, "",
         {fuseText, fusermountText, juicefsText}, std::nullopt, std::nullopt},
        {"a device we may not open", dir / "locked-device", {dir / "bin/fusermount3"},
         {dir / "other/juicefs"}, std::nullopt,
         root ? std::vector<std::string>{} : std::vector<std::string>{fuseText},
         dir / "bin/fusermount3", dir / "other/juicefs"},
        {"a folder is no device", dir.path(), {dir / "bin/fusermount3"}, {}, std::nullopt,
         {fuseText, juicefsText}, dir / "bin/fusermount3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostFacts facts;
        facts.fuseDevicePath = c.device;
        facts.fusermountCandidates = c.fusermounts;
        facts.juiceFSCandidates = c.juicefs;
        facts.searchPath = c.searchPath;
        // Were a macOS program consulted, this would fail the snapshot's run.
        facts.pkgutilPath = dir / "no-pkgutil";
        facts.pluginkitPath = dir / "no-pluginkit";
        MountAvailability a = MountAvailability::current(facts);
        // The facts above leave the host unset, so this also pins the default.
        EXPECT_EQ(a.host, HostKind::linuxHost);
        EXPECT_EQ(a.blockingReasons(), c.reasons);
        EXPECT_EQ(a.fusermountPath, c.fusermountFound);
        EXPECT_EQ(a.juiceFSPath, c.juicefsFound);
        EXPECT_EQ(a.macFUSEVersion, std::nullopt);
    }
}

TEST(LinuxAvailability, ThisHostsFacts) {
    // What the application sees here: the reasons never name macOS, macFUSE or Apple silicon.
    for (const auto& reason : MountAvailability::current().blockingReasons()) {
        // The search is case-sensitive, and "mac" covers both macOS and macFUSE.
        EXPECT_EQ(reason.find("mac"), std::string::npos) << reason;
        EXPECT_EQ(reason.find("Apple"), std::string::npos) << reason;
    }
    // The user's own folder comes last, so the candidates before it take precedence.
    EXPECT_EQ(HostFacts::system().juiceFSCandidates.back(),
              realHomeDirectory() + "/.local/bin/juicefs");
}

}  // namespace
}  // namespace nimbrel
