#include <gtest/gtest.h>

#include <filesystem>

#include "core/mount_log.hpp"
#include "helper/helper_service.hpp"
#include "platform/once_slot.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A link inside the drive that points out of it passes the lexical check but must not reach
// the pin script.
TEST(WarmupLinkTest, APinThroughALinkOutOfTheDriveIsRejected) {
    NB_REQUIRE_REALMOUNT();
    test::TempDir scripts;
    test::writeScript(scripts / "drive-pin.sh", "#!/bin/bash\necho \"pinned $2\"\n");
    test::TempDir outside;
    fs::create_directories(NB_TEST_VOLUMES "/NimbrelDrive/Projects");
    fs::create_directory_symlink(outside.path(), NB_TEST_VOLUMES "/NimbrelDrive/Projects/escape");

    JobTable jobs;
    auto service = std::make_shared<HelperService>(jobs, scripts.path(), Environment{});
    auto run = [&](const std::string& id, const std::string& path) {
        OnceSlot<std::string> reply;
        service->run(encodeHelperRequest({id, HelperCommand::pin, {}, path, 2, {}}),
                     [&](const std::string& data) { reply.set(data); });
        auto data = reply.waitFor(10s);
        return decodeHelperResponse(data.value_or("")).value_or(HelperResponse{});
    };
    EXPECT_EQ(run("P-1", NB_TEST_VOLUMES "/NimbrelDrive/Projects/escape/site"),
              (HelperResponse{64,
                              "the helper rejected warmup.pin: warmup path must be inside "
                              NB_TEST_VOLUMES "/NimbrelDrive"}));
    EXPECT_EQ(run("P-2", NB_TEST_VOLUMES "/NimbrelDrive/Projects/site"),
              (HelperResponse{0, "pinned " NB_TEST_VOLUMES "/NimbrelDrive/Projects/site\n"}));
    MountLog::flush();  // the job's last line, before the process ends
}

}  // namespace
}  // namespace nimbrel
