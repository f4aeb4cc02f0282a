#include "core/app_config.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/bounded_file_read.hpp"
#include "core/mount_log.hpp"
#include "core/paths.hpp"

#ifndef NB_R2_ACCOUNT_ID
#define NB_R2_ACCOUNT_ID "5d3f0c27a9e14b68b1f2c7e04a96d3b8"
#endif
#ifndef NB_R2_ENDPOINT_DOMAIN
#define NB_R2_ENDPOINT_DOMAIN "r2.cloudflarestorage.com"
#endif
#ifndef NB_S3_ENDPOINT_DOMAIN
#define NB_S3_ENDPOINT_DOMAIN "amazonaws.com"
#endif
#ifndef NB_ANALYTICS_API_HOST
#define NB_ANALYTICS_API_HOST "api.cloudflare.com"
#endif
#ifndef NB_DASHBOARD_BASE_URL
#define NB_DASHBOARD_BASE_URL "https://dash.cloudflare.com"
#endif
#ifndef NB_PROJECT_HOME_URL
#define NB_PROJECT_HOME_URL "https://github.com/radivadivivererireve"
#endif
#ifndef NB_PROJECT_README_URL
#define NB_PROJECT_README_URL "https://github.com/radivadivivererireve/nimbrel-storage"
#endif
#ifndef NB_VAULT_ITEM_URL
#define NB_VAULT_ITEM_URL \
    "https://start.1password.com/open/i?a=NIMBREL&v=storage&i=nimbrel-drive&h=my.1password.com"
#endif

namespace nimbrel {

namespace {

using json = nlohmann::json;

// A config file on a folder that stopped answering must not hold up the first use.
constexpr auto kReadTimeLimit = std::chrono::seconds(2);

bool validAccountID(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

void addProblem(std::string& problem, const std::string& text) {
    if (!problem.empty()) problem += "; ";
    problem += text;
}

// The account's own dashboard address: every dashboard link starts here.
const std::string& accountDashboardURL() {
    static const std::string url = std::string(NB_DASHBOARD_BASE_URL) + "/" + r2AccountID();
    return url;
}

}  // namespace

AppConfig builtInAppConfig() {
    return AppConfig{NB_R2_ACCOUNT_ID};
}

AppConfigParse parseAppConfig(const std::string& text, const AppConfig& defaults) {
    AppConfigParse result{defaults, {}};
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return result;
    // Parsed without recursion and only read: a deeply nested value costs no stack here.
    const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
        result.problem = appConfigNotAnObject;
        return result;
    }
    // In key order, as drive-settings.sh names them, so both say the same.
    for (const auto& [key, value] : doc.items()) {
        if (key != "r2AccountID") {
            addProblem(result.problem, "unknown key " + json(key).dump() + " left out");
            continue;
        }
        // Only a JSON string: a number would read one way here and another way in a script.
        if (value.is_string() && validAccountID(value.get_ref<const std::string&>()))
            result.config.r2AccountID = value.get<std::string>();
        else
            addProblem(result.problem, appConfigBadAccountID);
    }
    return result;
}

std::string appConfigPath() {
    return configHomeDirectory() + "/nimbrel-storage/config.json";
}

AppConfig loadAppConfig(const std::string& path) {
    const AppConfig builtIn = builtInAppConfig();
    auto answered = readRegularFileWithin(path, kReadTimeLimit);
    if (!answered) {
        MountLog::write("config: " + path + " did not answer within " +
                        std::to_string(kReadTimeLimit.count()) + " s; using the built-in values");
        return builtIn;
    }
    if (answered->status == RegularFileRead::Status::missing) return builtIn;
    if (!answered->ok()) {
        MountLog::write("config: " + path + " " + answered->reason() +
                        "; using the built-in values");
        return builtIn;
    }
    auto parsed = parseAppConfig(answered->data, builtIn);
    if (!parsed.problem.empty())
        MountLog::write("config: " + path + ": " + parsed.problem +
                        "; the built-in value stands for what was left out");
    return parsed.config;
}

const std::string& r2AccountID() {
    static const std::string id = loadAppConfig(appConfigPath()).r2AccountID;
    return id;
}

const std::string& r2EndpointDomain() {
    static const std::string domain = NB_R2_ENDPOINT_DOMAIN;
    return domain;
}

const std::string& s3EndpointDomain() {
    static const std::string domain = NB_S3_ENDPOINT_DOMAIN;
    return domain;
}

const std::string& analyticsAPIHost() {
    static const std::string host = NB_ANALYTICS_API_HOST;
    return host;
}

const std::string& dashboardBillingURL() {
    static const std::string url = accountDashboardURL() + "/billing";
    return url;
}

const std::string& dashboardOverviewURL() {
    static const std::string url = accountDashboardURL() + "/r2/overview";
    return url;
}

const std::string& bucketDashboardURL() {
    static const std::string url =
        accountDashboardURL() + "/r2/default/buckets/" + defaultBucketName;
    return url;
}

const std::string& projectHomeURL() {
    static const std::string url = NB_PROJECT_HOME_URL;
    return url;
}

const std::string& bucketMoveHelpURL() {
    static const std::string url =
        std::string(NB_PROJECT_README_URL) + "#moving-a-volume-between-buckets";
    return url;
}

const std::string& vaultItemURL() {
    static const std::string url = NB_VAULT_ITEM_URL;
    return url;
}

}  // namespace nimbrel
