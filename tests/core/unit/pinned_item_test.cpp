/*
 * Checks how a list of pinned items is turned into JSON text and back, and when either direction
 * refuses. Both conversions hand back an optional, so a refusal shows as an empty optional and the
 * tests assert that a value is there before they look into it. Times go in as seconds from a
 * reference date, the same scale the JSON uses, which lets the expected numbers be written out
 * directly. The last test leaves JSON aside and covers how items compare and what identifies them.
 */
#include "core/pinned_item.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

using namespace nimbrel;
using nlohmann::json;

namespace {

Date at(double referenceSecondsValue) {
    return dateFromReferenceSeconds(referenceSecondsValue);
}

}  // namespace

TEST(PinnedItemJSON, PinnedAtCountsSecondsFromTheReferenceDate) {
    using namespace std::chrono;
    // From 2001-01-01 to 2025-01-01 there are 24 years of 365 days and 6 leap days: 8766 days,
    // times 86400 is 757382400 seconds. Zero is therefore the start of 2001 in UTC.
    const Date newYear2025 = DateClock::fromSystem(sys_days{year{2025} / January / 1});
    auto encoded = encodePinnedItems({{"/Volumes/NimbrelDrive/a", newYear2025, std::nullopt}});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(json::parse(*encoded)[0]["pinnedAt"].get<double>(), 757382400.0);

    // The literal has no decimal point, so the decoder must take an integer as well as a fraction
    // for the time.
    auto decoded = parsePinnedItems(R"([{"path":"/p","pinnedAt":757382400}])");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(DateClock::toSystem(decoded->at(0).pinnedAt),
              system_clock::time_point(sys_days{year{2025} / January / 1}));
}

TEST(PinnedItemJSON, RoundTripKeepsEveryField) {
    // Each item strains something different: a long fraction, a time before the reference date, a
    // size of 0 beside no size, and characters that JSON has to escape. UINT64_MAX needs all 64
    // bits, so a size that passed through a double would not come back equal.
    const std::vector<PinnedItem> items{
        {"/Volumes/NimbrelDrive/fractional", at(757382400.123456789), std::nullopt},
        {"/Volumes/NimbrelDrive/zero bytes", at(-12.5), 0},
        {"/Volumes/NimbrelDrive/größe ✓", at(1.0e-9), UINT64_MAX},
        {"/Volumes/NimbrelDrive/now", DateClock::now(), 4096},
        {"/Volumes/NimbrelDrive/\"quoted\" back\\slash\nline\ttab\x01", at(3), 1},
    };
    auto encoded = encodePinnedItems(items);
    ASSERT_TRUE(encoded);
    auto decoded = parsePinnedItems(*encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, items);
    // The same text the settings document writes for the same array.
    const json tree = json::parse(*encoded);
    // Parsing and dumping again sorts members by key and leaves out spaces, so this holds only if
    // the encoder writes them in that order and form too.
    EXPECT_EQ(*encoded, tree.dump());

    // No size: no member at all; size 0 is a size.
    EXPECT_FALSE(tree[0].contains("bytes"));
    EXPECT_EQ(tree[1]["bytes"], 0);
    EXPECT_EQ(encodePinnedItems({}), "[]");
}

TEST(PinnedItemJSON, DecodesTheWholeArrayOrNothing) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::vector<PinnedItem>> expected;
    };
    const std::vector<Case> cases{
        {"empty array", "[]", std::vector<PinnedItem>{}},
        {"member order is free", R"([{"bytes":7,"pinnedAt":1.5,"path":"/a"}])",
         std::vector<PinnedItem>{{"/a", at(1.5), 7}}},
        {"missing bytes", R"([{"path":"/a","pinnedAt":2}])",
         std::vector<PinnedItem>{{"/a", at(2), std::nullopt}}},
        {"null bytes", R"([{"path":"/a","pinnedAt":2,"bytes":null}])",
         std::vector<PinnedItem>{{"/a", at(2), std::nullopt}}},
        {"unknown member ignored", R"([{"path":"/a","pinnedAt":2,"extra":[1]}])",
         std::vector<PinnedItem>{{"/a", at(2), std::nullopt}}},
        {"largest size", R"([{"path":"/a","pinnedAt":2,"bytes":18446744073709551615}])",
         std::vector<PinnedItem>{{"/a", at(2), UINT64_MAX}}},
        {"one element without pinnedAt fails all", R"([{"path":"/a","pinnedAt":1},{"path":"/b"}])",
         std::nullopt},
        {"one element without path fails all", R"([{"path":"/a","pinnedAt":1},{"pinnedAt":1}])",
         std::nullopt},
        {"path not a string", R"([{"path":5,"pinnedAt":1}])", std::nullopt},
        {"pinnedAt not a number", R"([{"path":"/a","pinnedAt":"2025-01-01"}])", std::nullopt},
        {"null pinnedAt", R"([{"path":"/a","pinnedAt":null}])", std::nullopt},
        {"negative bytes", R"([{"path":"/a","pinnedAt":1,"bytes":-1}])", std::nullopt},
        {"fractional bytes", R"([{"path":"/a","pinnedAt":1,"bytes":1.5}])", std::nullopt},
        {"bytes beyond 64 bits", R"([{"path":"/a","pinnedAt":1,"bytes":18446744073709551616}])",
         std::nullopt},
        {"bytes as text", R"([{"path":"/a","pinnedAt":1,"bytes":"7"}])", std::nullopt},
        {"element not an object", R"([["/a",1]])", std::nullopt},
        {"object instead of array", R"({"path":"/a","pinnedAt":1})", std::nullopt},
        {"truncated", R"([{"path":"/a","pinnedAt":1)", std::nullopt},
        {"not JSON", "pinned", std::nullopt},
    };
    // An empty optional never equals an optional holding an empty vector, so "[]" and a refusal
    // cannot be mistaken for each other here.
    for (const auto& c : cases) {
        EXPECT_EQ(parsePinnedItems(c.text), c.expected) << c.name;
    }
}

// JSON has no number for NaN or infinity, and the byte 0xff occurs nowhere in valid UTF-8.
TEST(PinnedItemJSON, UnstorableItemsEncodeToNothing) {
    EXPECT_FALSE(encodePinnedItems({{"/a", at(std::nan("")), std::nullopt}}));
    EXPECT_FALSE(encodePinnedItems({{"/a", at(HUGE_VAL), std::nullopt}}));
    EXPECT_FALSE(encodePinnedItems({{"/bad\xff", at(1), std::nullopt}}));
}

TEST(PinnedItem, EqualityComparesEveryFieldAndIdIsThePath) {
    const PinnedItem a{"/a", at(1), std::nullopt};
    const PinnedItem sized{"/a", at(1), 0};
    EXPECT_NE(a, sized);
    EXPECT_EQ(a.id(), sized.id());
    EXPECT_EQ(a, (PinnedItem{"/a", at(1), std::nullopt}));
    EXPECT_NE(a, (PinnedItem{"/a", at(1.000001), std::nullopt}));
}
