#pragma once

#include <string>

namespace nimbrel {

// Fixed configuration: not user settings. Each value has a default here and can be set at build
// time with a compile definition of the same name in upper case with the NB_ prefix
// (NB_R2_ACCOUNT_ID, NB_R2_ENDPOINT_DOMAIN, NB_S3_ENDPOINT_DOMAIN, NB_ANALYTICS_API_HOST,
// NB_DASHBOARD_BASE_URL, NB_PROJECT_HOME_URL, NB_PROJECT_README_URL, NB_VAULT_ITEM_URL).

// The Cloudflare account that holds the R2 bucket: the mount launch, the usage and analytics
// clients and the dashboard links all use it.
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
