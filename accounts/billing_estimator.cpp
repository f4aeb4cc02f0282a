/*
 * Prices stored bytes and request counts with fixed rates. r2Estimate() covers R2 storage and both
 * operation classes, while providerEstimates() compares providers on storage and an egress derived
 * from the stored amount, without operations. Both price R2 storage through r2StorageCost(), so a
 * rate changed there moves both results together.
 */
#include "accounts/billing_estimator.hpp"

#include <algorithm>

namespace nimbrel::BillingEstimator {

namespace {

constexpr double bytesToGB = 1.0 / 1073741824.0;     // 2^-30
constexpr double bytesToTB = 1.0 / 1099511627776.0;  // 2^-40

double nonNegative(double x) {
    return x >= 0 ? x : 0;
}

double r2StorageCost(double gb) {
    // The first 10 GB are free, and the clamp keeps a smaller bucket from lowering the total: 4 GB
    // costs 0, and 110 GB costs 100 * 0.015 = 1.50.
    return nonNegative(gb - 10) * 0.015;
}

// The operations beyond a free allowance, without overflow for any count.
double operationsBeyond(std::optional<std::int64_t> count, std::int64_t free) {
    // An absent count is taken as 0 and so costs nothing.
    std::int64_t n = count.value_or(0);
    return n > free ? static_cast<double>(n - free) : 0.0;
}

}  // namespace

std::string_view rawValue(Provider provider) {
    switch (provider) {
        case Provider::r2:
            return "r2";
        case Provider::s3:
            return "s3";
        case Provider::wasabi:
            return "wasabi";
        case Provider::backblazeB2:
            return "backblazeB2";
    }
    return "r2";
}

std::optional<Provider> providerFromRaw(std::string_view raw) {
    // The match is exact, case included: "s3" is found, "S3" is not.
    for (Provider p : allProviders)
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

std::string_view displayName(Provider provider) {
    switch (provider) {
        case Provider::r2:
            return "Cloudflare R2";
        case Provider::s3:
            return "Amazon S3";
        case Provider::wasabi:
            return "Wasabi";
        case Provider::backblazeB2:
            return "Backblaze B2";
    }
    return "Cloudflare R2";
}

R2MonthEstimate r2Estimate(std::int64_t totalBytes, std::optional<std::int64_t> classAOperations,
                           std::optional<std::int64_t> classBOperations) {
    R2MonthEstimate e;
    double gb = static_cast<double>(totalBytes) * bytesToGB;
    e.storageCost = r2StorageCost(gb);
    // 2,500,000 class A operations leave 1,500,000 to pay: 1.5 * 4.50 = 6.75. For class B,
    // 12,000,000 leave 2,000,000: 2 * 0.36 = 0.72.
    e.classACost = operationsBeyond(classAOperations, 1'000'000) / 1'000'000 * 4.50;
    e.classBCost = operationsBeyond(classBOperations, 10'000'000) / 1'000'000 * 0.36;
    e.total = (e.storageCost + e.classACost) + e.classBCost;
    return e;
}

std::vector<ProviderEstimate> providerEstimates(std::int64_t totalBytes) {
    const double gb = static_cast<double>(totalBytes) * bytesToGB;
    const double tb = static_cast<double>(totalBytes) * bytesToTB;
    const double egress = egressShare * gb;

    std::vector<ProviderEstimate> out;
    out.reserve(allProviders.size());
    for (Provider p : allProviders) {
        ProviderEstimate e{p};
        switch (p) {
            case Provider::r2:
                e.storageCost = r2StorageCost(gb);
                e.total = 0 + e.storageCost;
                break;
            case Provider::s3:
                e.storageCost = 0.023 * gb;
                // The first 100 GB of egress are free: 300 GB leaves 200, so 200 * 0.09 = 18.
                e.egressCost = nonNegative(egress - 100) * 0.09;
                e.total = (e.storageCost + e.egressCost) + 0;
                break;
            case Provider::wasabi:
                // Priced per 2^40 bytes, so 512 GB is 0.5 TB and costs 3.495.
                e.storageCost = 6.99 * tb;
                e.total = e.storageCost;
                break;
            case Provider::backblazeB2:
                e.storageCost = 6 * tb;
                // Here the free egress grows with the data: three times the stored amount.
                e.egressCost = nonNegative(egress - 3 * gb) * 0.01;
                e.total = e.storageCost + e.egressCost;
                break;
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace nimbrel::BillingEstimator
