// On the helper's road the application holds none of the secrets the mount script reads from the
// keyring: the helper, which runs the script, must mask them in its reply and its log.

#include <gtest/gtest.h>

#include "core/process_runner.hpp"
#include "helper/helper_service.hpp"
#include "helper/job_table.hpp"
#include "platform/once_slot.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

TEST(HelperMountMasking, TheMountScriptsOutputIsRepliedAndLoggedWithThePassphraseMasked) {
    NB_REQUIRE_KEYRING();
    if (!test::findProgram("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";
    const std::string passphrase = "Hq8wPz3LmX5vRt2NcJ7d";
    // Stored by another program: this process has not read it.
    auto stored = ProcessRunner::run(
        "/bin/sh",
        {"-c",
         "printf %s \"$NB_VALUE\" | secret-tool store --label=test service "
         "com.radivadivivererireve.nimbrelstorage account rsa-passphrase"},
        processEnvironment({{"NB_VALUE", passphrase}}), 20s);
    ASSERT_EQ(stored.status, 0) << stored.output;

    // The script stands for one that read the passphrase and handed it to a juicefs that printed
    // it; the file in its home stands for the keyring it read.
    test::TempDir home, scripts;
    test::writeFile(home / "passphrase", passphrase, 0600);
    test::writeScript(scripts / "drive-mount-fskit.sh", R"sh(#!/bin/bash
p=$(cat "$HOME/passphrase")
echo "2026/12/17 10:00:00.123456 juicefs[4242] <FATAL>: bad passphrase $p [mount@mount.go:598]"
echo "juicefs mount failed (exit 1)"
exit 1
)sh");
    JobTable jobs(Clock::system());
    auto service =
        std::make_shared<HelperService>(jobs, scripts.path(), Environment{{"HOME", home.path()}});
    const auto mark = test::mountLogLines().size();
    OnceSlot<std::string> reply;
    service->run(encodeHelperRequest({"M-1",
                                      HelperCommand::mount,
                                      {{"NB_PROVIDER", "r2"}},
                                      {},
                                      {},
                                      {}}),
                 [&](const std::string& data) { reply.set(data); });
    auto data = reply.waitFor(60s);
    ASSERT_TRUE(data);
    const auto response = decodeHelperResponse(*data);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 1);
    EXPECT_NE(response->output.find("bad passphrase *** [mount@mount.go:598]"), std::string::npos)
        << response->output;
    EXPECT_EQ(response->output.find(passphrase), std::string::npos) << response->output;
    for (const auto& line : test::mountLogLinesSince(mark))
        EXPECT_EQ(line.find(passphrase), std::string::npos) << line;
}

}  // namespace
}  // namespace nimbrel
