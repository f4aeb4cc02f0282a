/*
 * Fills the accounts screen by sending slow work to workers and writing the answers back on the
 * main queue. checkConnections() starts two independent checks, while refreshBilling() gathers one
 * Billing value that apply() merges into the fields. The worker lambdas capture copies of the
 * ports, so only the completions touch the view model. A failed billing step leaves the earlier
 * figures standing, and changed() tells observers once the fields are written.
 */
#include "accounts/accounts_view_model.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "core/display_format.hpp"

#include "core/app_config.hpp"
#include "core/keychain_store.hpp"
#include "core/process_runner.hpp"
#include "core/settings_store.hpp"

namespace nimbrel {

namespace {

constexpr const char* kAccessKeyAccount = "r2-access-key";
constexpr const char* kSecretKeyAccount = "r2-secret-key";
constexpr const char* kAnalyticsTokenAccount = "cf-analytics-token";

// Rethrowing is how the type behind an exception_ptr is reached. The pointer must not be null, as
// std::rethrow_exception requires.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// A path that is absent, not executable or fails to launch passes the search on; a client that ran
// settles it. So with a logged-out client at the first path, a logged-in one at the second is not
// asked.
ConnectionState GitHubCLICheck::run(std::stop_token stop) const {
    for (const auto& path : paths) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        if (::access(path.c_str(), X_OK) != 0) continue;
        auto result = ProcessRunner::run(path, {"auth", "status"}, std::nullopt, timeLimit, stop);
        // A time-out also leaves no status, so the launch text in the output is what tells the two
        // apart.
        if (!result.status && result.output.find("(couldn't launch ") != std::string::npos) {
            continue;
        }
        // A started client ends the search; a time-out leaves no status and so fails here.
        if (result.status == 0 && result.output.find("Logged in") != std::string::npos) {
            return ConnectionState::connected(std::string("Logged in as ") +
                                              accountsConfig::gitHubHandle);
        }
        return ConnectionState::disconnected("gh not authenticated");
    }
    return ConnectionState::disconnected("gh CLI not found");
}

// What one refresh found, applied on the main queue in one go.
struct AccountsViewModel::Billing {
    // When set, the fields below except finished keep their defaults, and apply() returns before
    // reading them.
    bool keysMissing = false;
    std::optional<BucketUsage> usage;
    std::optional<std::string> usageError;
    // Set when the analytics step ran to an answer about the counts.
    bool countsDecided = false;
    bool tokenMissing = false;
    // Empty with countsDecided true means that the counts were not asked for or no token is
    // stored, so apply() clears the old ones.
    std::optional<CloudflareAnalyticsClient::OperationCounts> counts;
    std::optional<std::string> analyticsError;
    std::chrono::system_clock::time_point finished;
};

AccountsViewModel::AccountsViewModel(MainExecutor& executor, AccountsPorts ports)
    : executor_(executor), ports_(std::move(ports)) {
    if (!ports_.itemExists) ports_.itemExists = keychainItemExists;
    if (!ports_.readString) ports_.readString = keychainReadString;
    if (!ports_.storedProvider) {
        ports_.storedProvider = [] {
            return SettingsStore::shared().stringValue(settingsKeys::storageProvider);
        };
    }
    if (!ports_.usage) {
        ports_.usage = [](const std::string& accessKey, const std::string& secretKey,
                          std::stop_token stop) { return R2Client::usage(accessKey, secretKey, stop); };
    }
    if (!ports_.operationCounts) {
        ports_.operationCounts = [](const std::string& token, std::stop_token stop) {
            return CloudflareAnalyticsClient::operationCounts(token, stop);
        };
    }
    if (!ports_.checkGitHubCLI) {
        ports_.checkGitHubCLI = [](std::stop_token stop) { return GitHubCLICheck{}.run(stop); };
    }
    if (!ports_.now) ports_.now = [] { return std::chrono::system_clock::now(); };
}

// The worker completions capture this and, unlike the timer callback, do not look at alive_, so
// their handles must be cancelled before the members go.
AccountsViewModel::~AccountsViewModel() {
    if (timer_) executor_.cancel(*timer_);
    connections_.cancel();
    githubCheck_.cancel();
    refresh_.cancel();
}

std::optional<BillingEstimator::R2MonthEstimate> AccountsViewModel::monthlyEstimate() const {
    if (!totalBytes_) return std::nullopt;
    return BillingEstimator::r2Estimate(*totalBytes_, classA_, classB_);
}

std::optional<std::string> AccountsViewModel::storageText() const {
    if (!totalBytes_) return std::nullopt;
    return (totalsComplete_ ? "" : "≥ ") + formatByteCount(*totalBytes_);
}

std::optional<std::string> AccountsViewModel::objectsText() const {
    if (!objectCount_) return std::nullopt;
    return (totalsComplete_ ? "" : "≥ ") + std::to_string(*objectCount_);
}

std::optional<std::string> AccountsViewModel::estimateText() const {
    auto estimate = monthlyEstimate();
    if (!estimate) return std::nullopt;
    return (totalsComplete_ ? "" : "≥ ") + formatUSD(estimate->total);
}

std::optional<std::string> AccountsViewModel::lastRefreshedText() const {
    if (!lastRefreshed_) return std::nullopt;
    std::time_t when = std::chrono::system_clock::to_time_t(*lastRefreshed_);
    std::tm local{};
    if (!::localtime_r(&when, &local)) return std::nullopt;
    // Hours 0 and 12 both show as 12, and 16 shows as 4: 00:07 reads "12:07 AM" and 16:05 reads
    // "4:05 PM".
    int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%d:%02d %s", hour, local.tm_min,
                  local.tm_hour < 12 ? "AM" : "PM");
    return std::string("Last refreshed ") + buffer;
}

void AccountsViewModel::start() {
    checkConnections();
    refreshBilling();
    scheduleTimer();
}

// Ends only the periodic refresh: a refresh or check already running is not cancelled here.
// changed() is called because hasTimer() may have a new answer.
void AccountsViewModel::stop() {
    if (timer_) executor_.cancel(*timer_);
    timer_.reset();
    changed();
}

// The timer is armed for one firing, and its callback arms the next. Cancelling first keeps a
// single chain when start() is called again.
void AccountsViewModel::scheduleTimer() {
    if (timer_) executor_.cancel(*timer_);
    std::weak_ptr<char> alive = alive_;
    timer_ = executor_.postAfter(refreshInterval, [this, alive] {
        // This must come before any member is touched, as the view model may be gone when the
        // callback runs.
        if (alive.expired()) return;
        // Clearing the fired timer's id keeps scheduleTimer() from cancelling a timer that is
        // already spent.
        timer_.reset();
        refreshBilling();
        scheduleTimer();
    });
}

void AccountsViewModel::checkConnections() {
    struct Presence {
        bool cloudflare = false;
        bool onePassword = false;
    };
    // Each presence check is a Secret Service query, a D-Bus round trip that can wait on the
    // keyring daemon starting or unlocking; the main queue never waits on one, so the rows say
    // "checking" until the worker answers (a few milliseconds with a running daemon).
    connections_.cancel();
    connections_ = runOnWorker(
        executor_,
        [exists = ports_.itemExists](std::stop_token) {
            const std::string service(keychainServiceName);
            Presence found;
            // The secret key is looked for only when the access key is there.
            found.cloudflare = exists(service, kAccessKeyAccount) &&
                               exists(service, kSecretKeyAccount);
            found.onePassword = exists(accountsConfig::serviceAccountService,
                                       accountsConfig::serviceAccountAccount);
            return found;
        },
        [this](WorkResult<Presence> result) {
            // A failed query counts as nothing found, so both rows go to disconnected rather than
            // staying at "checking".
            Presence found = result.ok() ? result.value() : Presence{};
            cloudflare_ = found.cloudflare ? ConnectionState::connected(
                                                 std::string("Bucket ") + defaultBucketName)
                                           : ConnectionState::disconnected(keysMissingCaption);
            onePassword_ = found.onePassword
                               ? ConnectionState::connected("Service account token present")
                               : ConnectionState::disconnected(noTokenCaption);
            changed();
        });
    // The gh state keeps its earlier value until this check ends.
    githubCheck_.cancel();
    githubCheck_ = runOnWorker(
        executor_, [check = ports_.checkGitHubCLI](std::stop_token stop) { return check(stop); },
        [this](WorkResult<ConnectionState> result) {
            github_ = result.ok() ? result.value()
                                  : ConnectionState::disconnected("gh not authenticated");
            changed();
        });
}

// refreshing_ keeps two refreshes from overlapping, so a timer tick during a slow one starts
// nothing. The old error line goes at once, while the old totals stay until apply() replaces them.
void AccountsViewModel::refreshBilling() {
    if (refreshing_) return;
    refreshing_ = true;
    billingError_.reset();
    changed();
    refresh_ = runOnWorker(
        executor_,
        [ports = ports_](std::stop_token stop) {
            const std::string service(keychainServiceName);
            Billing billing;
            auto accessKey = ports.readString(service, kAccessKeyAccount);
            auto secretKey = accessKey ? ports.readString(service, kSecretKeyAccount) : std::nullopt;
            if (!accessKey || !secretKey) {
                billing.keysMissing = true;
                billing.finished = ports.now();
                return billing;
            }
            try {
                billing.usage = ports.usage(*accessKey, *secretKey, stop);
            } catch (...) {
                // The failure is kept as text instead of ending the work, so the analytics step
                // still runs and can deliver counts.
                billing.usageError = usageErrorPrefix + describe(std::current_exception());
            }
            // The usage always lists the R2 bucket; the provider only decides the analytics.
            auto provider = ports.storedProvider();
            // Taken as decided up front; only the catch block below takes it back. With it false,
            // apply() leaves the earlier counts and the token flag alone.
            billing.countsDecided = true;
            if (provider && (*provider == "s3" || *provider == "s3c")) {
                // With these two providers the token is not looked for, so it is not reported
                // missing, and the empty counts make apply() clear the earlier ones.
                billing.tokenMissing = false;
            } else if (auto token = ports.readString(service, kAnalyticsTokenAccount)) {
                try {
                    billing.counts = ports.operationCounts(*token, stop);
                } catch (...) {
                    billing.countsDecided = false;
                    billing.analyticsError =
                        analyticsErrorPrefix + describe(std::current_exception());
                }
            } else {
                billing.tokenMissing = true;
            }
            billing.finished = ports.now();
            return billing;
        },
        [this](WorkResult<Billing> result) {
            if (result.ok()) {
                apply(result.value());
            } else {
                // Reached when something outside the two try blocks throws, such as a keychain
                // read. No Billing exists then, so the end time is taken here.
                billingError_ = usageErrorPrefix + describe(result.error());
                lastRefreshed_ = ports_.now();
            }
            // Cleared on both outcomes; left set, it would make each later refreshBilling() return
            // at once.
            refreshing_ = false;
            changed();
        });
}

void AccountsViewModel::apply(const Billing& billing) {
    // Every refresh ends with its time, whatever it found; the error line shows beside it.
    lastRefreshed_ = billing.finished;
    if (billing.keysMissing) {
        billingError_ = keysMissingMessage;
        return;
    }
    if (billing.usage) {
        totalBytes_ = billing.usage->totalBytes;
        objectCount_ = billing.usage->objectCount;
        totalsComplete_ = billing.usage->complete;
    }
    if (billing.usageError) billingError_ = *billing.usageError;
    // For example, with 1200 class A operations shown, a failed analytics request leaves 1200 in
    // place, while a removed token empties both counts, and the estimate then takes them as 0.
    if (billing.countsDecided) {
        analyticsTokenMissing_ = billing.tokenMissing;
        if (billing.counts) {
            classA_ = billing.counts->classA;
            classB_ = billing.counts->classB;
        } else {
            classA_.reset();
            classB_.reset();
        }
    }
    // One error line: an analytics error replaces a usage error.
    if (billing.analyticsError) billingError_ = *billing.analyticsError;
}

}  // namespace nimbrel
