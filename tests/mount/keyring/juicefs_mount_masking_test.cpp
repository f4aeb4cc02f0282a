// The bundle's mount script reads the keys and the passphrase from the keyring itself; what it
// and juicefs print of them must still be masked in the mount log and in the error shown.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process_runner.hpp"
#include "mount/juicefs_mounter.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

const std::string kScripts = std::string(NB_BUNDLE_DIR) + "/Resources/scripts";

// Stands in for juicefs: format succeeds; mount fails as a juicefs that prints the passphrase it
// was given would, over two log lines, as it is and in hex.
const char* const kLeakingJuiceFS = R"(#!/bin/bash
[ "$1" = format ] && exit 0
p=$JFS_RSA_PASSPHRASE
half=$(( ${#p} / 2 ))
hex=$(printf '%s' "$p" | od -An -tx1 | tr -d ' \n')
stamp='2026/12/17 10:00:00.123456 juicefs[4242]'
{
    echo "$stamp <INFO>: Meta address: $2 [interface@interface.go:497]"
    echo "$stamp <WARNING>: key file refused the passphrase ${p:0:$half} [mount@mount.go:598]"
    echo "$stamp <WARNING>: ${p:$half} (tried as given: $p) [mount@mount.go:598]"
    echo "$stamp <FATAL>: load setting: no key for $(printf '%s' "$hex" | tr a-f A-F) or $hex [mount@mount.go:598]"
} >&2
exit 1
)";

// Keyring items made by another program, as the user's settings screen or an earlier run left
// them: this process has read none of them.
void storeInKeyring(const std::string& account, const std::string& value) {
    Environment environment = processEnvironment({{"NB_VALUE", value}});
    auto stored = ProcessRunner::run(
        "/bin/sh",
        {"-c",
         "printf %s \"$NB_VALUE\" | secret-tool store --label=test service "
         "com.radivadivivererireve.nimbrelstorage account " +
             account},
        environment, 20s);
    ASSERT_EQ(stored.status, 0) << stored.output;
}

TEST(JuiceFSMountMasking, TheScriptsFailureOutputNeverShowsThePassphraseItRead) {
    NB_REQUIRE_KEYRING();
    if (!test::findProgram("secret-tool") || !test::findProgram("openssl"))
        GTEST_SKIP() << "secret-tool or openssl is not installed";
    const std::string passphrase = "Vq3kZ8pLw2Rt9sXyMnB4";
    storeInKeyring("r2-access-key", "AKIDMASKINGTEST01");
    storeInKeyring("r2-secret-key", "maskingTestSecretKey0123456789");
    storeInKeyring("rsa-passphrase", passphrase);

    test::TempDir dir;
    const std::string juicefs = dir / "juicefs";
    test::writeScript(juicefs, kLeakingJuiceFS);
    JuiceFSMounterPorts ports;
    test::writeFile(dir / "mountinfo", "");
    ports.mountTable.mountInfoPath = dir / "mountinfo";
    ports.storageSettings = [] {
        return StorageLaunchSettings{StorageProvider::r2, "", "", "nimbrel-drive",
                                     "0123456789abcdef0123456789abcdef"};
    };
    ports.availability = [juicefs](std::stop_token) {
        MountAvailability availability;
        availability.fuseDeviceUsable = true;
        availability.fusermountPath = "/usr/bin/fusermount3";
        availability.juiceFSPath = juicefs;
        return availability;
    };
    ports.homeDirectory = dir.path();
    // No helper, and the keychain store as the application has it.
    JuiceFSMounter mounter(dir / "Nimbrel Drive", kScripts + "/drive-mount-fskit.sh", nullptr,
                           ports);

    const auto mark = test::mountLogLines().size();
    std::string shown;
    try {
        mounter.mount({});
        ADD_FAILURE() << "mounted";
    } catch (const DriveMountError& error) {
        shown = error.detail();
    }
    std::string logged;
    for (const auto& line : test::mountLogLinesSince(mark)) logged += line + "\n";

    // The script got as far as juicefs, and its lines are quoted where the parts were.
    EXPECT_NE(shown.find("juicefs mount failed (exit 1)"), std::string::npos) << shown;
    EXPECT_NE(logged.find("juicefs-fskit: mount failed (1):"), std::string::npos) << logged;
    EXPECT_NE(logged.find("(tried as given: ***)"), std::string::npos) << logged;
    std::string hex;
    for (char c : passphrase) {
        hex += "0123456789abcdef"[static_cast<unsigned char>(c) >> 4];
        hex += "0123456789abcdef"[static_cast<unsigned char>(c) & 15];
    }
    std::string upperHex = hex;
    for (char& c : upperHex)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    const std::string half = passphrase.substr(0, passphrase.size() / 2);
    const std::string rest = passphrase.substr(passphrase.size() / 2);
    for (const auto& spelling : {passphrase, hex, upperHex, half, rest}) {
        EXPECT_EQ(shown.find(spelling), std::string::npos) << spelling << " shown in:\n" << shown;
        EXPECT_EQ(logged.find(spelling), std::string::npos) << spelling << " logged in:\n"
                                                            << logged;
    }
}

}  // namespace
}  // namespace nimbrel
