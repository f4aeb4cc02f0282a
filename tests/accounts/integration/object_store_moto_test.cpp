// The object-store client against moto_server with Signature Version 4 checking on: a real S3
// peer that rejects a request whose signature it cannot reproduce.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "accounts/object_store_client.hpp"
#include "tests/accounts/integration/accounts_fixtures.hpp"

namespace nimbrel {
namespace {

using test::pythonTools;

constexpr const char* bucketName = "nimbrel-moto";
constexpr int objectCount = 2100;

// One moto_server for the suite: filling it takes a while.
class MotoStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!pythonTools()) return;
        dir_ = new test::TempDir;
        port_ = test::freePort();
        moto_ = new test::Child(
            {pythonTools()->motoServer, "-H", "127.0.0.1", "-p", std::to_string(port_)});
        if (!moto_->started() ||
            !test::waitUntil([] { return test::canConnect(port_); }, std::chrono::seconds(30)))
            return;
        auto setup = test::runToEnd(
            pythonTools()->python,
            {test::accountsFixture("moto_setup.py"), endpoint(), bucketName,
             std::to_string(objectCount), *dir_ / "key.json"},
            {{"AWS_CONFIG_FILE", "/dev/null"}, {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}});
        if (setup.status != 0) {
            setupFailure_ = new std::string(setup.output);
            return;
        }
        auto key = nlohmann::json::parse(test::readFile(*dir_ / "key.json"));
        accessKey_ = new std::string(key["accessKey"].get<std::string>());
        secretKey_ = new std::string(key["secretKey"].get<std::string>());
    }
    static void TearDownTestSuite() {
        delete moto_;
        delete dir_;
        delete accessKey_;
        delete secretKey_;
        delete setupFailure_;
        moto_ = nullptr;
        dir_ = nullptr;
        accessKey_ = secretKey_ = setupFailure_ = nullptr;
    }
    void SetUp() override {
        if (!pythonTools()) GTEST_SKIP() << test::pythonToolsMissing();
        ASSERT_EQ(setupFailure_, nullptr) << *setupFailure_;
        ASSERT_NE(accessKey_, nullptr) << "moto_server did not start";
    }

    static std::string endpoint() { return "http://127.0.0.1:" + std::to_string(port_); }
    static ObjectStoreClient client(std::string bucket = bucketName) {
        return ObjectStoreClient{endpoint(), "us-east-1", std::move(bucket), true};
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline test::Child* moto_ = nullptr;
    static inline int port_ = 0;
    static inline std::string* accessKey_ = nullptr;
    static inline std::string* secretKey_ = nullptr;
    static inline std::string* setupFailure_ = nullptr;
};

// One test, so the store is filled once per run (each test runs in a process of its own).
TEST_F(MotoStore, TotalsAndFailures) {
    EXPECT_NO_THROW(client().testConnection(*accessKey_, *secretKey_));

    auto requestFailed = [](const std::function<void()>& call) -> std::optional<int> {
        try {
            call();
        } catch (const StoreError& e) {
            if (e.kind() == StoreError::Kind::requestFailed) return e.status();
        }
        return std::nullopt;
    };
    EXPECT_EQ(requestFailed([] { client().usage(*accessKey_, "wrong-secret"); }), 403);
    EXPECT_EQ(requestFailed([] { client().testConnection(*accessKey_, "wrong-secret"); }), 403);
    EXPECT_EQ(requestFailed([] { client("no-such-bucket").usage(*accessKey_, *secretKey_); }), 404);

    // Nothing listens on a port just closed: the transport's own error.
    ObjectStoreClient closed{"http://127.0.0.1:" + std::to_string(test::freePort()), "us-east-1",
                             bucketName, true};
    try {
        closed.usage(*accessKey_, *secretKey_);
        ADD_FAILURE() << "a closed port gave totals";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.code(), 7) << e.what();  // CURLE_COULDNT_CONNECT
        EXPECT_FALSE(e.cancelled());
    }

    if (!pythonTools()->aws) GTEST_SKIP() << "no aws command for the reference totals";
    auto usage = client().usage(*accessKey_, *secretKey_);
    EXPECT_EQ(usage.requests, 3);
    EXPECT_TRUE(usage.complete);

    test::TempDir home;
    auto reference = test::runToEnd(*pythonTools()->aws,
                                    {"s3", "ls", std::string("s3://") + bucketName, "--recursive",
                                     "--summarize", "--endpoint-url", endpoint()},
                                    {{"AWS_ACCESS_KEY_ID", *accessKey_},
                                     {"AWS_SECRET_ACCESS_KEY", *secretKey_},
                                     {"AWS_DEFAULT_REGION", "us-east-1"},
                                     {"AWS_CONFIG_FILE", "/dev/null"},
                                     {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
                                     {"HOME", home.path()}});
    ASSERT_EQ(reference.status, 0) << reference.output;
    std::int64_t objects = 0, bytes = 0;
    ASSERT_TRUE(RE2::PartialMatch(reference.output, R"(Total Objects: (\d+))", &objects));
    ASSERT_TRUE(RE2::PartialMatch(reference.output, R"(Total Size: (\d+))", &bytes));
    EXPECT_EQ(objects, objectCount);
    EXPECT_EQ(usage.objectCount, objects);
    EXPECT_EQ(usage.totalBytes, bytes);
}

}  // namespace
}  // namespace nimbrel
