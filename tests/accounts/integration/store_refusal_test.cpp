// A bucket that refuses: Settings' connection test reads the S3 error code from the reply, the
// drive's bridge reads it from rclone's output (drive-bucket-check.sh with the real rclone), and
// both say the same line.

#include <gtest/gtest.h>

#include "accounts/object_store_client.hpp"
#include "tests/accounts/integration/accounts_fixtures.hpp"

namespace nimbrel {
namespace {

using test::ScriptedServer;

std::string errorReply(const std::string& code) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>)" + code +
           "</Code><Message>refused</Message><RequestId>r</RequestId></Error>";
}

// The bridge's verdict on the bucket behind `port`: "<check status>:<line>".
std::string bridgeVerdict(int port) {
    auto result = test::runToEnd(
        "/bin/bash",
        {"-c", "unset AWS_CA_BUNDLE; . \"$0\" && check_bucket bucket 60; echo \"$?:$bucket_verdict\"",
         std::string(NB_BUNDLE_DIR) + "/Resources/scripts/drive-bucket-check.sh"},
        {{"RCLONE_CONFIG_NBDRIVE_TYPE", "s3"},
         {"RCLONE_CONFIG_NBDRIVE_PROVIDER", "Other"},
         {"RCLONE_CONFIG_NBDRIVE_ENV_AUTH", "false"},
         {"RCLONE_CONFIG_NBDRIVE_ACCESS_KEY_ID", "AK"},
         {"RCLONE_CONFIG_NBDRIVE_SECRET_ACCESS_KEY", "SK"},
         {"RCLONE_CONFIG_NBDRIVE_ENDPOINT", "http://127.0.0.1:" + std::to_string(port)},
         {"RCLONE_CONFIG_NBDRIVE_REGION", "us-east-1"}});
    auto lines = test::splitLines(result.output);
    return lines.empty() ? result.output : lines.back();
}

TEST(StoreRefusal, TheConnectionTestAndTheBridgeSayWhatTheBucketMeans) {
    if (!test::findProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
    struct Case {
        int status;
        std::string body;
        std::string meaning;
    } const cases[] = {
        {403, errorReply("SignatureDoesNotMatch"),
         "the bucket refused the keys: the request signature does not match; check the secret "
         "key and this computer's clock"},
        {403, errorReply("InvalidAccessKeyId"),
         "the bucket refused the keys: the access key is unknown; check the access key"},
        {403, errorReply("AccessDenied"), "the bucket refused the keys: they may not use this bucket"},
        {403, errorReply("RequestTimeTooSkewed"),
         "the bucket refused the request: this computer's clock is wrong; set the clock right"},
        {404, errorReply("NoSuchBucket"), "there is no such bucket; check the bucket name"},
        {403, "<html>no</html>", "the bucket refused the keys (HTTP 403)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        ScriptedServer server(ScriptedServer::fixed(c.status, c.body));
        if (!server.ready()) GTEST_SKIP() << "no python3 to run the scripted server";
        ObjectStoreClient client{"http://127.0.0.1:" + std::to_string(server.port()), "us-east-1",
                                 "bucket", true};
        try {
            client.testConnection("AK", "SK");
            ADD_FAILURE() << "connected";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(storeRefusalText(e.status(), e.code()), c.meaning);
        }
        EXPECT_EQ(bridgeVerdict(server.port()), "1:" + c.meaning);
    }
}

}  // namespace
}  // namespace nimbrel
