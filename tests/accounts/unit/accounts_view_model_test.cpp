#include "accounts/accounts_view_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/keychain_store.hpp"
#include "tests/mount/mount_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using Counts = CloudflareAnalyticsClient::OperationCounts;

const std::string kService(keychainServiceName);
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(500000));

// Keychain, settings, clients and the gh check as a test scripts them.
struct World {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::vector<std::string> looked;
    std::optional<std::string> provider;
    std::function<BucketUsage()> usage = [] { return BucketUsage{1000, 3, true, 1}; };
    std::function<Counts()> counts = [] { return Counts{1'500'000, 20'000'000}; };
    int usageCalls = 0;
    int countsCalls = 0;
    std::vector<std::string> tokens;
    ConnectionState gh = ConnectionState::connected("Logged in as nimbrel-agent");
    std::chrono::system_clock::time_point now = kNow;
    // Holds the usage call until released.
    bool holdUsage = false;
    bool released = false;
    std::condition_variable wake;

    void storeR2Keys() {
        items[{kService, "r2-access-key"}] = "AK";
        items[{kService, "r2-secret-key"}] = "SK";
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        wake.notify_all();
    }

    AccountsPorts ports() {
        AccountsPorts p;
        p.itemExists = [this](const std::string& service, const std::string& account) {
            std::lock_guard lock(mutex);
            looked.push_back(account);
            return items.count({service, account}) > 0;
        };
        p.readString = [this](const std::string& service,
                              const std::string& account) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            auto it = items.find({service, account});
            if (it == items.end()) return std::nullopt;
            return it->second;
        };
        p.storedProvider = [this] {
            std::lock_guard lock(mutex);
            return provider;
        };
        p.usage = [this](const std::string&, const std::string&, std::stop_token) {
            std::unique_lock lock(mutex);
            ++usageCalls;
            if (holdUsage) wake.wait(lock, [&] { return released; });
            auto f = usage;
            lock.unlock();
            return f();
        };
        p.operationCounts = [this](const std::string& token, std::stop_token) {
            std::unique_lock lock(mutex);
            ++countsCalls;
            tokens.push_back(token);
            auto f = counts;
            lock.unlock();
            return f();
        };
        p.checkGitHubCLI = [this](std::stop_token) {
            std::lock_guard lock(mutex);
            return gh;
        };
        p.now = [this] {
            std::lock_guard lock(mutex);
            return now;
        };
        return p;
    }
};

class AccountsViewModelTest : public ::testing::Test {
protected:
    AccountsViewModel& make() {
        model = std::make_unique<AccountsViewModel>(executor, world.ports());
        return *model;
    }
    void settle() { ASSERT_TRUE(test::settleWorkers(executor)); }
    void TearDown() override {
        model.reset();
        settle();
    }

    ManualClock clock;
    ManualExecutor executor{clock};
    World world;
    std::unique_ptr<AccountsViewModel> model;
};

TEST_F(AccountsViewModelTest, ConnectionStates) {
    auto& m = make();
    EXPECT_EQ(m.cloudflareState().kind, ConnectionState::Kind::checking);
    EXPECT_EQ(m.githubState().kind, ConnectionState::Kind::checking);
    m.checkConnections();
    settle();
    EXPECT_EQ(m.cloudflareState(),
              ConnectionState::disconnected("R2 credentials not found in keyring"));
    EXPECT_EQ(m.onePasswordState(),
              ConnectionState::disconnected("No service account token in keyring"));
    EXPECT_EQ(m.githubState(), ConnectionState::connected("Logged in as nimbrel-agent"));
    // The secret key is looked for only when the access key is there.
    EXPECT_EQ(std::count(world.looked.begin(), world.looked.end(), "r2-secret-key"), 0);

    world.items[{kService, "r2-access-key"}] = "AK";
    m.checkConnections();
    settle();
    EXPECT_EQ(m.cloudflareState().kind, ConnectionState::Kind::disconnected);

    world.storeR2Keys();
    world.items[{"op-service-account", "claude-code-agent"}] = "token";
    world.gh = ConnectionState::disconnected("gh not authenticated");
    m.checkConnections();
    // gh keeps its earlier state until the new check ends.
    EXPECT_EQ(m.githubState(), ConnectionState::connected("Logged in as nimbrel-agent"));
    settle();
    EXPECT_EQ(m.cloudflareState(), ConnectionState::connected("Bucket kvb-nimbrel-storage-sites"));
    EXPECT_EQ(m.onePasswordState(), ConnectionState::connected("Service account token present"));
    EXPECT_EQ(m.githubState(), ConnectionState::disconnected("gh not authenticated"));
}

TEST_F(AccountsViewModelTest, RefreshReadsUsageCountsAndPricesTheMonth) {
    world.storeR2Keys();
    world.items[{kService, "cf-analytics-token"}] = "TOKEN";
    auto& m = make();
    EXPECT_FALSE(m.monthlyEstimate());
    EXPECT_FALSE(m.storageText());
    EXPECT_FALSE(m.estimateText());
    EXPECT_FALSE(m.lastRefreshedText());
    m.refreshBilling();
    EXPECT_TRUE(m.isRefreshing());
    settle();
    EXPECT_FALSE(m.isRefreshing());
    EXPECT_EQ(m.totalBytes(), 1000);
    EXPECT_EQ(m.objectCount(), 3);
    EXPECT_TRUE(m.totalsComplete());
    EXPECT_EQ(m.classAOperations(), 1'500'000);
    EXPECT_EQ(m.classBOperations(), 20'000'000);
    EXPECT_FALSE(m.analyticsTokenMissing());
    EXPECT_EQ(m.lastRefreshed(), kNow);
    ASSERT_TRUE(m.lastRefreshedText());
    EXPECT_TRUE(m.lastRefreshedText()->starts_with("Last refreshed "));
    EXPECT_EQ(m.billingErrorMessage(), std::nullopt);
    EXPECT_EQ(world.tokens, std::vector<std::string>{"TOKEN"});
    ASSERT_TRUE(m.monthlyEstimate());
    EXPECT_NEAR(m.monthlyEstimate()->total, 0.5 * 4.5 + 10 * 0.36, 1e-9);
}

TEST_F(AccountsViewModelTest, ProviderDecidesWhetherTheAnalyticsRun) {
    struct Case {
        std::optional<std::string> provider;
        bool analytics;
    };
    const std::vector<Case> cases = {{"s3", false}, {"s3c", false}, {"r2", true},
                                     {std::nullopt, true}, {"S3", true}};
    world.storeR2Keys();
    world.items[{kService, "cf-analytics-token"}] = "TOKEN";
    auto& m = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider.value_or("none"));
        world.provider = c.provider;
        world.usageCalls = world.countsCalls = 0;
        m.refreshBilling();
        settle();
        EXPECT_EQ(world.usageCalls, 1);
        EXPECT_EQ(world.countsCalls, c.analytics ? 1 : 0);
        EXPECT_EQ(m.classAOperations().has_value(), c.analytics);
        EXPECT_FALSE(m.analyticsTokenMissing());
    }
}

TEST_F(AccountsViewModelTest, FailuresAndWhatTheyLeave) {
    auto& m = make();
    // Only the access key: the refresh ends at once, and its time is still set.
    world.items[{kService, "r2-access-key"}] = "AK";
    m.refreshBilling();
    settle();
    EXPECT_EQ(m.billingErrorMessage(), "R2 credentials not found in keyring.");
    EXPECT_FALSE(m.isRefreshing());
    EXPECT_EQ(m.lastRefreshed(), kNow);
    EXPECT_TRUE(m.lastRefreshedText());
    EXPECT_FALSE(m.totalBytes());
    EXPECT_EQ(world.usageCalls, 0);

    // A good refresh, then usage failing with the token missing: the totals stay, the message
    // is the usage one, the token is reported missing, and the refresh has its new time.
    world.storeR2Keys();
    world.items[{kService, "cf-analytics-token"}] = "TOKEN";
    m.refreshBilling();
    settle();
    ASSERT_EQ(m.totalBytes(), 1000);
    world.items.erase({kService, "cf-analytics-token"});
    world.usage = []() -> BucketUsage { throw R2Client::R2Error(403); };
    world.provider = "r2";
    world.now = kNow + 5min;
    m.refreshBilling();
    EXPECT_EQ(m.billingErrorMessage(), std::nullopt);  // cleared when a refresh starts
    settle();
    EXPECT_EQ(m.billingErrorMessage(),
              "Couldn't read R2 storage usage: The R2 service answered with status 403.");
    EXPECT_EQ(m.totalBytes(), 1000);
    EXPECT_TRUE(m.analyticsTokenMissing());
    EXPECT_FALSE(m.classAOperations());
    EXPECT_EQ(m.lastRefreshed(), kNow + 5min);

    // Usage and analytics both failing: one line, the analytics one; counts keep their values.
    world.items[{kService, "cf-analytics-token"}] = "TOKEN";
    world.usage = [] { return BucketUsage{1000, 3, true, 1}; };
    m.refreshBilling();
    settle();
    ASSERT_EQ(m.classAOperations(), 1'500'000);
    world.usage = []() -> BucketUsage { throw TransportError(7, "Couldn't connect to server"); };
    world.counts = []() -> Counts {
        throw CloudflareAnalyticsClient::AnalyticsError::requestFailed(401);
    };
    world.now = kNow + 10min;
    m.refreshBilling();
    settle();
    EXPECT_EQ(m.billingErrorMessage(),
              "Couldn't read R2 operation counts: The analytics service answered with status 401.");
    EXPECT_EQ(m.classAOperations(), 1'500'000);
    EXPECT_FALSE(m.analyticsTokenMissing());
    EXPECT_EQ(m.lastRefreshed(), kNow + 10min);
    EXPECT_FALSE(m.isRefreshing());
}

TEST_F(AccountsViewModelTest, IncompleteTotalsAreMarkedAndEstimatesFollowTheTotals) {
    world.storeR2Keys();
    world.usage = [] { return BucketUsage{std::int64_t{500} << 30, 50000, false, 50}; };
    auto& m = make();
    m.refreshBilling();
    settle();
    EXPECT_FALSE(m.totalsComplete());
    EXPECT_TRUE(m.analyticsTokenMissing());
    // Counts unknown: storage only.
    ASSERT_TRUE(m.monthlyEstimate());
    EXPECT_NEAR(m.monthlyEstimate()->total, 7.35, 1e-9);
    // A listing that stopped early gives lower bounds.
    EXPECT_EQ(m.storageText(), "≥ 536.87 GB");
    EXPECT_EQ(m.objectsText(), "≥ 50000");
    EXPECT_EQ(m.estimateText(), "≥ $7.35");

    world.usage = [] { return BucketUsage{std::int64_t{500} << 30, 50000, true, 50}; };
    m.refreshBilling();
    settle();
    EXPECT_EQ(m.storageText(), "536.87 GB");
    EXPECT_EQ(m.objectsText(), "50000");
    EXPECT_EQ(m.estimateText(), "$7.35");
}

TEST_F(AccountsViewModelTest, OneRefreshAtATimeAndOneTimer) {
    world.storeR2Keys();
    world.holdUsage = true;
    auto& m = make();
    m.start();
    m.start();
    m.refreshBilling();
    EXPECT_TRUE(m.hasTimer());
    world.release();
    settle();
    EXPECT_EQ(world.usageCalls, 1);

    // The timer refreshes every 300 s, once.
    executor.advance(299s);
    settle();
    EXPECT_EQ(world.usageCalls, 1);
    executor.advance(1s);
    settle();
    EXPECT_EQ(world.usageCalls, 2);
    executor.advance(300s);
    settle();
    EXPECT_EQ(world.usageCalls, 3);

    m.stop();
    EXPECT_FALSE(m.hasTimer());
    executor.advance(900s);
    settle();
    EXPECT_EQ(world.usageCalls, 3);
}

// The gh check against stand-in programs.
class GitHubCLICheckTest : public ::testing::Test {
protected:
    std::string program(const std::string& name, const std::string& body) {
        test::writeScript(dir / name, "#!/bin/sh\n" + body);
        return dir / name;
    }
    test::TempDir dir;
};

TEST_F(GitHubCLICheckTest, PathsStatusOutputAndTimeLimit) {
    auto loggedIn = program("ok", "echo 'github.com' ; echo '  ✓ Logged in to github.com' >&2\n");
    auto loggedOut = program("out", "echo 'You are not logged into any GitHub hosts.'; exit 1\n");
    auto zeroWithout = program("zero", "echo hello\n");
    auto hangs = program("hang", "exec sleep 30\n");
    test::writeFile(dir / "plain", "not a program");

    struct Case {
        const char* name;
        std::vector<std::string> paths;
        ConnectionState state;
    };
    const auto connected = ConnectionState::connected("Logged in as nimbrel-agent");
    const auto notAuthenticated = ConnectionState::disconnected("gh not authenticated");
    const std::vector<Case> cases = {
        {"logged in on stderr", {dir / "missing", loggedIn}, connected},
        {"first cannot start", {dir / "plain", loggedIn}, connected},
        {"not logged in", {loggedOut, loggedIn}, notAuthenticated},
        {"exit 0 without the words", {zeroWithout}, notAuthenticated},
        {"hangs", {hangs, loggedIn}, notAuthenticated},
        {"none", {dir / "missing", dir / "plain"}, ConnectionState::disconnected("gh CLI not found")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GitHubCLICheck check{c.paths, std::chrono::milliseconds(500)};
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(check.run(), c.state);
        EXPECT_LT(test::secondsSince(start), 10);
    }
    // The Debian place comes last.
    EXPECT_EQ(GitHubCLICheck{}.paths,
              (std::vector<std::string>{"/opt/homebrew/bin/gh", "/usr/local/bin/gh", "/usr/bin/gh"}));
}

}  // namespace
}  // namespace nimbrel
