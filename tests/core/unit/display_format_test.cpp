/*
 * Pins the exact text formatByteCount and formatUSD give, mostly where rounding or a change of
 * unit decides it.
 */
#include "core/display_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

TEST(DisplayFormat, ByteCountsInTheFileStyle) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    };
    // Units step by 1000, and decimals grow with them: none for KB, up to one for MB, up to two
    // from GB on, with trailing zeros dropped. 999,999 rounds to 1000 KB and so moves up to "1
    // MB"; 1 << 40 is 1,099,511,627,776, which gives 1.10 and prints as "1.1 TB".
    const std::vector<Case> cases = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {999'999, "1 MB"},
        {1'234'567, "1.2 MB"},
        {1'234'567'890, "1.23 GB"},
        {2'000'000'000, "2 GB"},
        {std::int64_t{1} << 40, "1.1 TB"},
        {std::int64_t{300} << 30, "322.12 GB"},
        {INT64_MAX, "9.22 EB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes), c.text) << c.bytes;
}

TEST(DisplayFormat, USDollars) {
    EXPECT_EQ(formatUSD(0), "$0.00");
    EXPECT_EQ(formatUSD(14.82), "$14.82");
    EXPECT_EQ(formatUSD(32.984), "$32.98");
    EXPECT_EQ(formatUSD(1234.5), "$1,234.50");
    EXPECT_EQ(formatUSD(1234567.891), "$1,234,567.89");
    EXPECT_EQ(formatUSD(0.005), "$0.01");
    EXPECT_EQ(formatUSD(-3), "-$3.00");
    // An amount that rounds to zero loses its minus sign.
    EXPECT_EQ(formatUSD(-0.001), "$0.00");
}

}  // namespace
}  // namespace nimbrel
