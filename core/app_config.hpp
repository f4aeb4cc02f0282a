#pragma once

#include <string>

namespace nimbrel {

// Fixed configuration: not user settings. Each value has a default here and can be set at build
// time with a compile definition of the same name in upper case with the NB_ prefix
// (NB_R2_ACCOUNT_ID, NB_R2_ENDPOINT_DOMAIN, NB_S3_ENDPOINT_DOMAIN, NB_ANALYTICS_API_HOST,
// NB_DASHBOARD_BASE_URL, NB_PROJECT_HOME_URL, NB_PROJECT_README_URL, NB_VAULT_ITEM_URL).
// The R2 account identifier can also be set per user in config.json (appConfigPath()), a JSON
// object such as {"r2AccountID": "0123abcd"}; drive-bridge.sh reads the same file.

// The values config.json may set.
struct AppConfig {
    std::string r2AccountID;
};

// The values built into the program.
AppConfig builtInAppConfig();

// config.json's text over `defaults`: each valid value the file sets replaces its default.
// r2AccountID must be a JSON string of 1-64 ASCII letters and digits; anything else (a number,
// an empty or longer text, other characters) leaves the default. `problem` says what was left out
// and why, one part per key in key order, joined with "; ": appConfigBadAccountID, `unknown key
// "<key as JSON>" left out`, or appConfigNotAnObject alone; empty when nothing was. An empty
// text or one of white space only sets nothing and has no problem. drive-settings.sh reads the
// file by the same rule and words the problem the same.
inline constexpr const char* appConfigBadAccountID =
    "r2AccountID must be a JSON string of 1-64 ASCII letters and digits";
inline constexpr const char* appConfigNotAnObject = "not a JSON object";
struct AppConfigParse {
    AppConfig config;
    std::string problem;
};
AppConfigParse parseAppConfig(const std::string& text, const AppConfig& defaults);

// config.json in the application's configuration folder ($XDG_CONFIG_HOME/nimbrel-storage).
std::string appConfigPath();

// The configuration from the file at `path` over the built-in values. A missing file gives the
// built-in values; a file that can't be read or holds a bad value gives one mount-log line, and
// the built-in value for what was left out. The file is never changed.
AppConfig loadAppConfig(const std::string& path);

// The Cloudflare account that holds the R2 bucket: the mount launch, the usage and analytics
// clients and the dashboard links all use it. Read from config.json on first use.
const std::string& r2AccountID();

// The domain of R2's S3-compatible API: an account's endpoint host is the account identifier, a
// dot and this domain.
const std::string& r2EndpointDomain();

// The domain of Amazon S3's regional endpoints: "s3." + region + "." + this domain.
const std::string& s3EndpointDomain();

// The host of Cloudflare's public API, which serves the R2 analytics GraphQL endpoint.
const std::string& analyticsAPIHost();

// The name of the bucket the drive shows unless the user picks another.
inline constexpr const char* defaultBucketName = "kvb-nimbrel-storage-sites";

// Absolute URLs, built once on first use.
const std::string& dashboardBillingURL();
const std::string& dashboardOverviewURL();
const std::string& bucketDashboardURL();
const std::string& projectHomeURL();
const std::string& bucketMoveHelpURL();
const std::string& vaultItemURL();

}  // namespace nimbrel
