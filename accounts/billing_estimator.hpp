#pragma once

// The pricing arithmetic of the Accounts screen: the estimated R2 bill of the current month and
// the monthly cost of storing the same bytes with four object stores. Pure functions of their
// arguments, in US dollars per month at full precision; only views format them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nimbrel::BillingEstimator {

enum class Provider { r2, s3, wasabi, backblazeB2 };

// Declaration order: the order of every comparison.
inline constexpr std::array<Provider, 4> allProviders{Provider::r2, Provider::s3, Provider::wasabi,
                                                      Provider::backblazeB2};

// "r2", "s3", "wasabi", "backblazeB2"; also the provider's identity.
std::string_view rawValue(Provider provider);
inline std::string_view id(Provider provider) {
    return rawValue(provider);
}
// Exactly the four raw values, case-sensitively; none for anything else.
std::optional<Provider> providerFromRaw(std::string_view raw);
// "Cloudflare R2", "Amazon S3", "Wasabi", "Backblaze B2": the comparison row's label.
std::string_view displayName(Provider provider);

struct ProviderEstimate {
    Provider provider;
    double storageCost = 0;
    double egressCost = 0;
    double requestCost = 0;  // always 0 in the comparison
    double total = 0;
};

struct R2MonthEstimate {
    double storageCost = 0;
    double classACost = 0;
    double classBCost = 0;
    double total = 0;
};

// The share of the stored data assumed downloaded each month in the comparison (the footnote
// prints it as a whole percentage).
inline constexpr double egressShare = 0.2;

// R2's bill for the month: 10 GB, 1,000,000 class A and 10,000,000 class B operations free, then
// 0.015 USD per GB, 4.50 and 0.36 USD per million operations. An absent count counts as 0.
// GB means 2^30 bytes.
R2MonthEstimate r2Estimate(std::int64_t totalBytes, std::optional<std::int64_t> classAOperations,
                           std::optional<std::int64_t> classBOperations);

// Exactly four records, in allProviders order, for storing `totalBytes` a month with 20 % of it
// downloaded.
std::vector<ProviderEstimate> providerEstimates(std::int64_t totalBytes);

}  // namespace nimbrel::BillingEstimator
