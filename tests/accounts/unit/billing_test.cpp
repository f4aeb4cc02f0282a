#include <gtest/gtest.h>

#include "accounts/billing_estimator.hpp"
#include "accounts/cost_comparison.hpp"

namespace nimbrel {
namespace {

using BillingEstimator::Provider;

constexpr std::int64_t GB = 1LL << 30;
constexpr std::int64_t TB = 1LL << 40;
constexpr double tolerance = 1e-9;

TEST(BillingEstimator, R2MonthEstimates) {
    struct Case {
        std::int64_t bytes;
        std::optional<std::int64_t> classA, classB;
        double storage, a, b, total;
    };
    const std::vector<Case> cases = {
        {0, std::nullopt, std::nullopt, 0, 0, 0, 0},
        {10 * GB, std::nullopt, std::nullopt, 0, 0, 0, 0},
        {20 * GB, std::nullopt, std::nullopt, 0.15, 0, 0, 0.15},
        {0, 1'000'000, 10'000'000, 0, 0, 0, 0},
        {0, 3'000'000, 20'000'000, 0, 9.00, 3.6, 12.6},
        {500 * GB, 2'500'000, 12'000'000, 7.35, 6.75, 0.72, 14.82},
        // Far beyond any real bill, still no overflow or negative amounts.
        {INT64_MAX, INT64_MAX, INT64_MIN, 0.015 * (9223372036854775807.0 / GB - 10),
         (9223372036854775807.0 - 1e6) / 1e6 * 4.5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto e = BillingEstimator::r2Estimate(c.bytes, c.classA, c.classB);
        EXPECT_NEAR(e.storageCost, c.storage, tolerance * std::max(1.0, c.storage));
        EXPECT_NEAR(e.classACost, c.a, tolerance * std::max(1.0, c.a));
        EXPECT_NEAR(e.classBCost, c.b, tolerance);
        if (c.total != 0 || c.bytes == 0) {
            EXPECT_NEAR(e.total, c.total, tolerance);
        }
        EXPECT_DOUBLE_EQ(e.total, (e.storageCost + e.classACost) + e.classBCost);
    }
}

TEST(BillingEstimator, ProviderComparison) {
    struct Row {
        double storage, egress, total;
    };
    struct Case {
        std::int64_t bytes;
        Row r2, s3, wasabi, b2;
    };
    const std::vector<Case> cases = {
        {0, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
        {TB, {15.21, 0, 15.21}, {23.552, 9.432, 32.984}, {6.99, 0, 6.99}, {6.00, 0, 6.00}},
        {100 * GB,
         {1.35, 0, 1.35},
         {2.3, 0, 2.3},
         {6.99 / 1024 * 100, 0, 6.99 / 1024 * 100},
         {6.0 / 1024 * 100, 0, 6.0 / 1024 * 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto rows = BillingEstimator::providerEstimates(c.bytes);
        ASSERT_EQ(rows.size(), 4u);
        const Row* want[] = {&c.r2, &c.s3, &c.wasabi, &c.b2};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rows[i].provider, BillingEstimator::allProviders[i]);
            EXPECT_NEAR(rows[i].storageCost, want[i]->storage, tolerance);
            EXPECT_NEAR(rows[i].egressCost, want[i]->egress, tolerance);
            EXPECT_EQ(rows[i].requestCost, 0);
            EXPECT_NEAR(rows[i].total, want[i]->total, tolerance);
        }
    }
}

TEST(BillingEstimator, ProviderNames) {
    const std::vector<std::pair<Provider, std::pair<const char*, const char*>>> names = {
        {Provider::r2, {"r2", "Cloudflare R2"}},
        {Provider::s3, {"s3", "Amazon S3"}},
        {Provider::wasabi, {"wasabi", "Wasabi"}},
        {Provider::backblazeB2, {"backblazeB2", "Backblaze B2"}},
    };
    for (const auto& [provider, texts] : names) {
        EXPECT_EQ(BillingEstimator::rawValue(provider), texts.first);
        EXPECT_EQ(BillingEstimator::id(provider), texts.first);
        EXPECT_EQ(BillingEstimator::displayName(provider), texts.second);
        EXPECT_EQ(BillingEstimator::providerFromRaw(texts.first), provider);
    }
    for (const char* raw : {"R2", "b2", "", "backblazeb2", " s3"})
        EXPECT_EQ(BillingEstimator::providerFromRaw(raw), std::nullopt) << raw;
}

TEST(CostComparison, BarsAndScale) {
    const double width = 350;
    // No bytes, one user: object stores at 0 get the 2-point minimum; Shade Growth spans all.
    auto bars = CostComparison::bars(0, 1);
    ASSERT_EQ(bars.size(), 6u);
    const char* labels[] = {"Cloudflare R2", "Amazon S3",          "Wasabi",
                            "Backblaze B2",  "LucidLink Business", "Shade Growth"};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(bars[i].label, labels[i]);
    double scale = CostComparison::chartMaximum(0, 1);
    EXPECT_DOUBLE_EQ(scale, 35.0);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bars[i].amount, 0);
        EXPECT_EQ(CostComparison::barWidth(bars[i].amount, width, scale), 2);
    }
    EXPECT_DOUBLE_EQ(CostComparison::barWidth(bars[4].amount, width, scale), width * 32 / 35);
    EXPECT_DOUBLE_EQ(CostComparison::barWidth(bars[5].amount, width, scale), width);

    // 1 TB, one user: Shade Growth is still the scale.
    bars = CostComparison::bars(TB, 1);
    scale = CostComparison::chartMaximum(TB, 1);
    EXPECT_DOUBLE_EQ(scale, 35.0);
    EXPECT_NEAR(CostComparison::barWidth(bars[1].amount, width, scale), width * 32.984 / 35, 1e-9);
    EXPECT_NEAR(CostComparison::barWidth(bars[0].amount, width, scale), width * 15.21 / 35, 1e-9);

    // 1 PB: S3 outgrows the per-user bars and takes the full width.
    const std::int64_t PB = 1024 * TB;
    bars = CostComparison::bars(PB, 1);
    scale = CostComparison::chartMaximum(PB, 1);
    EXPECT_DOUBLE_EQ(scale, bars[1].amount);
    EXPECT_DOUBLE_EQ(CostComparison::barWidth(bars[1].amount, width, scale), width);
    EXPECT_LT(CostComparison::barWidth(bars[5].amount, width, scale), width / 100);

    // More users rescale the object-store bars, not their amounts.
    auto more = CostComparison::bars(TB, 10);
    EXPECT_DOUBLE_EQ(more[1].amount, CostComparison::bars(TB, 1)[1].amount);
    EXPECT_DOUBLE_EQ(CostComparison::chartMaximum(TB, 10), 350.0);
    EXPECT_DOUBLE_EQ(more[4].amount, 320.0);

    // The scale never drops below 1.
    EXPECT_DOUBLE_EQ(CostComparison::chartMaximum(0, 0), 1.0);
}

TEST(CostComparison, StepperAndTexts) {
    EXPECT_EQ(CostComparison::clampedUserCount(0), 1);
    EXPECT_EQ(CostComparison::clampedUserCount(1), 1);
    EXPECT_EQ(CostComparison::clampedUserCount(500), 500);
    EXPECT_EQ(CostComparison::clampedUserCount(501), 500);
    EXPECT_EQ(CostComparison::initialUsers, 1);
    EXPECT_EQ(CostComparison::usersLabel(12), "Users: 12");
    EXPECT_EQ(CostComparison::footnote(),
              "Object-storage bars assume 20% of stored data downloaded per month. LucidLink and "
              "Shade price per user, not per byte stored. Estimates only, not invoices.");
}

}  // namespace
}  // namespace nimbrel
