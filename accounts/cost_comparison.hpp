#pragma once

// The rules of the Accounts screen's cost comparison chart, without any drawing: which bars it
// shows in which order, the amount of each, the scale, each bar's width and the user stepper's
// range. The widget lays these out and formats the amounts.

#include <cstdint>
#include <string>
#include <vector>

#include "accounts/billing_estimator.hpp"

namespace nimbrel::CostComparison {

// The products priced per user, in US dollars per user per month.
struct PerUserProduct {
    const char* label;
    double pricePerUser;
};
inline constexpr PerUserProduct lucidLinkBusiness{"LucidLink Business", 32.0};
inline constexpr PerUserProduct shadeGrowth{"Shade Growth", 35.0};

// The user stepper: 1 to 500 in steps of 1; the screen starts it at 1.
inline constexpr std::int64_t minimumUsers = 1;
inline constexpr std::int64_t maximumUsers = 500;
inline constexpr std::int64_t initialUsers = 1;
std::int64_t clampedUserCount(std::int64_t userCount);

// Fixed geometry of a bar row, in points.
inline constexpr double labelWidth = 130;
inline constexpr double amountWidth = 70;
inline constexpr double barHeight = 12;
inline constexpr double barCornerRadius = 3;
inline constexpr double rowSpacing = 8;
inline constexpr double minimumBarWidth = 2;

struct Bar {
    std::string label;
    double amount;  // USD per month
};

// The four object stores in their order (labels "Cloudflare R2", "Amazon S3", "Wasabi",
// "Backblaze B2"), then "LucidLink Business" and "Shade Growth" for `userCount` users.
std::vector<Bar> bars(std::int64_t totalBytes, std::int64_t userCount);

// The scale: the largest amount of bars(), and at least 1.
double chartMaximum(std::int64_t totalBytes, std::int64_t userCount);

// A bar's width in `availableWidth` points: amount × width ÷ scale, never below 2 points.
double barWidth(double amount, double availableWidth, double chartMaximum);

// "Users: N".
std::string usersLabel(std::int64_t userCount);

// The footnote under the bars.
std::string footnote();

}  // namespace nimbrel::CostComparison
