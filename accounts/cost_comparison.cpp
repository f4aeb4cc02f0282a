/*
 * Turns a byte count and a user count into the amounts, scale and texts of the comparison chart.
 * bars() and chartMaximum() each ask BillingEstimator for the estimates and then add the same two
 * per-user products, so a product added to one must be added to the other or its bar can outgrow
 * the scale. barWidth() divides by that scale. No state is kept between calls.
 */
#include "accounts/cost_comparison.hpp"

#include <algorithm>
#include <cmath>

namespace nimbrel::CostComparison {

std::int64_t clampedUserCount(std::int64_t userCount) {
    return std::clamp(userCount, minimumUsers, maximumUsers);
}

std::vector<Bar> bars(std::int64_t totalBytes, std::int64_t userCount) {
    std::vector<Bar> out;
    for (const auto& estimate : BillingEstimator::providerEstimates(totalBytes))
        out.push_back(
            {std::string(BillingEstimator::displayName(estimate.provider)), estimate.total});
    const double users = static_cast<double>(userCount);
    out.push_back({lucidLinkBusiness.label, users * lucidLinkBusiness.pricePerUser});
    out.push_back({shadeGrowth.label, users * shadeGrowth.pricePerUser});
    return out;
}

double chartMaximum(std::int64_t totalBytes, std::int64_t userCount) {
    double largest = 0;
    for (const auto& estimate : BillingEstimator::providerEstimates(totalBytes))
        largest = std::max(largest, estimate.total);
    const double users = static_cast<double>(userCount);
    largest = std::max(largest, users * lucidLinkBusiness.pricePerUser);
    largest = std::max(largest, users * shadeGrowth.pricePerUser);
    // The floor of 1 keeps barWidth() from dividing by zero when every amount is 0.
    return std::max(largest, 1.0);
}

double barWidth(double amount, double availableWidth, double chartMaximum) {
    // An amount of 35 on a scale of 70 with 200 points available gives 100 points; an amount of 0
    // still gets 2.
    return std::max(amount * availableWidth / chartMaximum, minimumBarWidth);
}

std::string usersLabel(std::int64_t userCount) {
    return "Users: " + std::to_string(userCount);
}

std::string footnote() {
    // Rounded, because a binary product just below a whole number would lose a whole percent in a
    // plain cast.
    const auto percent = static_cast<long long>(std::lround(BillingEstimator::egressShare * 100));
    return "Object-storage bars assume " + std::to_string(percent) +
           "% of stored data downloaded per month. LucidLink and Shade price per user, not per "
           "byte stored. Estimates only, not invoices.";
}

}  // namespace nimbrel::CostComparison
