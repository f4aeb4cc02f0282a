#include "core/app_config.hpp"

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

// The account's own dashboard address: every dashboard link starts here.
const std::string& accountDashboardURL() {
    static const std::string url = std::string(NB_DASHBOARD_BASE_URL) + "/" + r2AccountID();
    return url;
}

}  // namespace

const std::string& r2AccountID() {
    static const std::string id = NB_R2_ACCOUNT_ID;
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
