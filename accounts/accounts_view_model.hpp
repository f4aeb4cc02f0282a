#pragma once

// The Accounts tab: whether the R2 keys, the password manager's service-account token and the
// code-hosting client's login are in place, and the R2 bucket's usage, month-to-date operations
// and estimated cost, refreshed when the tab shows, on request and every 300 s while it shows.
// Lives on the main queue; the keychain, the clients and the gh check run on workers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "accounts/analytics_client.hpp"
#include "accounts/billing_estimator.hpp"
#include "accounts/object_store_client.hpp"
#include "core/observable.hpp"
#include "mount/worker.hpp"
#include "platform/clock.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {

// Texts that name who the accounts belong to: configuration, not user settings.
namespace accountsConfig {
inline constexpr const char* gitHubHandle = "nimbrel-agent";
inline constexpr const char* gitHubOrganisation = "nimbrel-storage";
inline constexpr const char* vaultName = "Nimbrel Ops";
// The password manager's item: its own service, never read, only looked for.
inline constexpr const char* serviceAccountService = "op-service-account";
inline constexpr const char* serviceAccountAccount = "claude-code-agent";
}  // namespace accountsConfig

struct ConnectionState {
    enum class Kind { checking, connected, disconnected };
    Kind kind = Kind::checking;
    std::string caption;
    static ConnectionState connected(std::string caption) {
        return {Kind::connected, std::move(caption)};
    }
    static ConnectionState disconnected(std::string caption) {
        return {Kind::disconnected, std::move(caption)};
    }
    bool operator==(const ConnectionState&) const = default;
};

// Where the code-hosting client is looked for and how long it may take.
struct GitHubCLICheck {
    std::vector<std::string> paths = {"/opt/homebrew/bin/gh", "/usr/local/bin/gh", "/usr/bin/gh"};
    Clock::Duration timeLimit = std::chrono::seconds(10);

    // Runs "gh auth status" from the first path that starts. Blocks; runs on a worker. A run
    // that hangs past the limit counts as not authenticated.
    ConnectionState run(std::stop_token stop = {}) const;
};

struct AccountsPorts {
    // Presence and text of a keychain item (service, account).
    std::function<bool(const std::string& service, const std::string& account)> itemExists;
    std::function<std::optional<std::string>(const std::string& service,
                                             const std::string& account)>
        readString;
    // The stored storageProvider text, if any.
    std::function<std::optional<std::string>()> storedProvider;
    // R2Client::usage and CloudflareAnalyticsClient::operationCounts.
    std::function<BucketUsage(const std::string& accessKey, const std::string& secretKey,
                              std::stop_token stop)>
        usage;
    std::function<CloudflareAnalyticsClient::OperationCounts(const std::string& token,
                                                             std::stop_token stop)>
        operationCounts;
    std::function<ConnectionState(std::stop_token stop)> checkGitHubCLI;
    std::function<std::chrono::system_clock::time_point()> now;
};

class AccountsViewModel {
public:
    static constexpr Clock::Duration refreshInterval = std::chrono::seconds(300);
    static constexpr const char* keysMissingCaption = "R2 credentials not found in keyring";
    static constexpr const char* keysMissingMessage = "R2 credentials not found in keyring.";
    static constexpr const char* noTokenCaption = "No service account token in keyring";
    static constexpr const char* usageErrorPrefix = "Couldn't read R2 storage usage: ";
    static constexpr const char* analyticsErrorPrefix = "Couldn't read R2 operation counts: ";

    // Empty ports take the Secret Service, the settings file, the real clients and gh.
    AccountsViewModel(MainExecutor& executor, AccountsPorts ports = {});
    // Stops the timer and drops work still running.
    ~AccountsViewModel();
    AccountsViewModel(const AccountsViewModel&) = delete;
    AccountsViewModel& operator=(const AccountsViewModel&) = delete;

    const ConnectionState& cloudflareState() const { return cloudflare_; }
    const ConnectionState& onePasswordState() const { return onePassword_; }
    const ConnectionState& githubState() const { return github_; }
    const std::optional<std::int64_t>& totalBytes() const { return totalBytes_; }
    const std::optional<std::int64_t>& objectCount() const { return objectCount_; }
    // False when the totals came from a listing that stopped early: they are lower bounds.
    bool totalsComplete() const { return totalsComplete_; }
    const std::optional<std::int64_t>& classAOperations() const { return classA_; }
    const std::optional<std::int64_t>& classBOperations() const { return classB_; }
    bool analyticsTokenMissing() const { return analyticsTokenMissing_; }
    const std::optional<std::chrono::system_clock::time_point>& lastRefreshed() const {
        return lastRefreshed_;
    }
    // The error line of the last refresh: when both steps fail, the analytics error replaces the
    // usage error.
    const std::optional<std::string>& billingErrorMessage() const { return billingError_; }
    bool isRefreshing() const { return refreshing_; }
    bool hasTimer() const { return timer_.has_value(); }

    // None while the usage is unknown; else the R2 bill of the month (absent counts count 0).
    std::optional<BillingEstimator::R2MonthEstimate> monthlyEstimate() const;

    // The values as the screen writes them; none where it shows "—". Totals of a listing that
    // stopped early, and the estimate made from them, read as lower bounds ("≥ 1.2 GB").
    std::optional<std::string> storageText() const;
    std::optional<std::string> objectsText() const;
    std::optional<std::string> estimateText() const;
    // "Last refreshed 4:05 PM" in local time, once a refresh has ended (whatever it found).
    std::optional<std::string> lastRefreshedText() const;

    // The tab came into view: checks the connections, refreshes, and refreshes again every 300 s
    // until stop(). Calling it again keeps one timer.
    void start();
    void stop();
    void checkConnections();
    // Starts a refresh unless one runs.
    void refreshBilling();

    const Observable<std::uint64_t>& changes() const { return changes_; }

private:
    struct Billing;
    void scheduleTimer();
    void apply(const Billing& billing);
    void changed() { changes_.set(changes_.get() + 1); }

    MainExecutor& executor_;
    AccountsPorts ports_;
    ConnectionState cloudflare_;
    ConnectionState onePassword_;
    ConnectionState github_;
    std::optional<std::int64_t> totalBytes_;
    std::optional<std::int64_t> objectCount_;
    bool totalsComplete_ = true;
    std::optional<std::int64_t> classA_;
    std::optional<std::int64_t> classB_;
    bool analyticsTokenMissing_ = false;
    std::optional<std::chrono::system_clock::time_point> lastRefreshed_;
    std::optional<std::string> billingError_;
    bool refreshing_ = false;
    std::optional<MainExecutor::TimerId> timer_;
    WorkHandle connections_;
    WorkHandle githubCheck_;
    WorkHandle refresh_;
    Observable<std::uint64_t> changes_{0};
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace nimbrel
