/*
 * Runs the size parser and the two summary parsers over sample texts and compares them with exact
 * byte counts and records. parseWarmupOutput and parseCheckOutput look for their summary anywhere
 * in a program's output, and its sizes follow the notation tested for parseByteSize, so a size
 * refused there, such as one in KB, makes the whole summary unreadable. In all three, nullopt
 * stands for text that could not be read.
 */
#include <gtest/gtest.h>

#include <string>

#include "pinning/pin_script_output.hpp"

namespace nimbrel {
namespace {

using Size = std::optional<std::uint64_t>;

TEST(ParseByteSize, UnitsRoundingAndRefusals) {
    struct Case {
        std::string text;
        Size expected;
    };
    // Units are powers of 1024 with exact spelling. The number is plain decimal digits with at
    // most one point and at least one digit, so "5." and ".5" pass and "." does not. The result
    // must fit 64 unsigned bits: 15.5 EiB is 15.5 * 2^60 and fits, 16 EiB is one more than the
    // largest value. Line feeds are refused even at the ends, where spaces and tabs are trimmed.
    const Case cases[] = {
        {"1.5 GiB", 1610612736},
        {"0.5KiB", 512},
        {"0.5 B", 1},
        {"0.3 KiB", 307},  // 307.2
        {"0.7 KiB", 717},  // 716.8
        {"2.5 B", 3},      // halves away from zero
        {"0 B", 0},
        {"12.5 MiB", 13107200},
        {"1 TiB", 1099511627776},
        {"1 PiB", 1125899906842624},
        {"1 EiB", 1152921504606846976},
        {"15.5 EiB", 17870283321406128128u},
        {"16 EiB", std::nullopt},  // 2^64
        {"99999 EiB", std::nullopt},
        {"10 KB", std::nullopt},
        {"10 MB", std::nullopt},
        {"10 iB", std::nullopt},
        {"10 kib", std::nullopt},
        {"10", std::nullopt},
        {"KiB", std::nullopt},
        {". KiB", std::nullopt},
        {"1.2.3 KiB", std::nullopt},
        {"5. B", 5},
        {".5 KiB", 512},
        {"007 B", 7},
        {"-1 B", std::nullopt},
        {"1e3 B", std::nullopt},
        {" \t1 KiB\t ", 1024},
        {"\u00A01 KiB\u3000", 1024},  // Unicode space separators are trimmed
        {"1\u00A0KiB", 1024},         // and count as white space between number and unit
        {"1   KiB", 1024},
        {"1 KiB\n2 KiB", std::nullopt},
        {"\n1 KiB", std::nullopt},
        {"1 KiB\n", std::nullopt},
        {"1 KiB x", std::nullopt},
        {"\u0661 KiB", std::nullopt},  // a digit of another script
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseByteSize(c.text), c.expected) << "\"" << c.text << "\"";
}

TEST(ParseWarmupOutput, SummariesAndRefusals) {
    using W = std::optional<WarmupSummary>;
    struct Case {
        std::string output;
        W expected;
    };
    // The word warmup gives the verb pin. The file count is a signed 64-bit number, so
    // 9223372036854775807 is read and the next one is not. A summary may stand in the middle of a
    // line, with other text on both sides.
    const Case cases[] = {
        {"warmup cache: 3 files (12.5 MiB bytes)", WarmupSummary{WarmupVerb::pin, 3, 13107200}},
        {"evict cache: 40 files (2.25 MiB bytes)", WarmupSummary{WarmupVerb::evict, 40, 2359296}},
        {"starting\nwarmup cache: 1 files (1 B bytes)\nwarmup cache: 9 files (9 B bytes)\n",
         WarmupSummary{WarmupVerb::pin, 1, 1}},
        {"12:00 [info] done warmup cache: 2 files (1KiB bytes) in 3s",
         WarmupSummary{WarmupVerb::pin, 2, 1024}},
        {"warmup cache: 0007 files (0 B bytes)", WarmupSummary{WarmupVerb::pin, 7, 0}},
        {"warmup cache: 9223372036854775807 files (1 B bytes)",
         WarmupSummary{WarmupVerb::pin, INT64_MAX, 1}},
        {"warmup cache: 9223372036854775808 files (1 B bytes)", std::nullopt},
        {"warmup cache: 3 files (12 KB bytes)", std::nullopt},
        {"warmup cache: 3 files (16 EiB bytes)", std::nullopt},
        // The first summary does not read: no summary, even with a good one after it.
        {"warmup cache: 3 files (1..2 MiB bytes)\nwarmup cache: 1 files (1 B bytes)", std::nullopt},
        {"Warmup cache: 3 files (1 B bytes)", std::nullopt},
        {"warmup cache: 3 files (1 B)", std::nullopt},
        {"check cache: 1 files checked, 1 B of 1 B (100%) cached", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseWarmupOutput(c.output), c.expected) << c.output;
}

TEST(ParseCheckOutput, SummariesAndRefusals) {
    using C = std::optional<CheckSummary>;
    struct Case {
        std::string output;
        C expected;
    };
    // The percentage is taken from the text, not worked out: 3 KiB of 2 KiB would be 150, but
    // 150.5 is returned. White space before it is skipped, even a line feed, and the first size
    // may exceed the second.
    const Case cases[] = {
        {"check cache: 12 files checked, 768 MiB of 1.5 GiB (50.0%) cached",
         CheckSummary{12, 805306368, 1610612736, 50.0}},
        {"check cache: 2 files checked, 0 B of 0 B (  0%) cached", CheckSummary{2, 0, 0, 0}},
        {"noise\ncheck cache: 1 files checked, 1 B of 2 B (50%) cached\n"
         "check cache: 9 files checked, 1 B of 1 B (100%) cached",
         CheckSummary{1, 1, 2, 50}},
        {"x check cache: 1 files checked, 3 KiB of 2 KiB (150.5%) cached y",
         CheckSummary{1, 3072, 2048, 150.5}},
        {"check cache: 1 files checked, 1 B of 1 B (\t\n100%) cached", CheckSummary{1, 1, 1, 100}},
        {"check cache: 1 files checked, 1 KB of 1 B (1%) cached", std::nullopt},
        {"check cache: 1 files checked, 1 B of 1 B (1.2.3%) cached", std::nullopt},
        {"check cache: 99999999999999999999 files checked, 1 B of 1 B (1%) cached", std::nullopt},
        {"check cache: 1 files checked, 1 B of 1 B cached", std::nullopt},
        {"warmup cache: 3 files (12.5 MiB bytes)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseCheckOutput(c.output), c.expected) << c.output;
}

// Ten megabytes of log lines with the summary last (its speed is measured by bench/pin_parse).
TEST(ParseCheckOutput, LongOutputWithSummaryLast) {
    std::string output;
    // Each line contains "check cache" without the colon, so a search meets many near misses
    // before the true summary.
    const std::string line =
        "2026/12/16 12:00:00 juicefs[123] <INFO>: warming check cache 42 of "
        "files under /Volumes/NimbrelDrive/projects (12 MiB)\n";
    while (output.size() < 10 * 1024 * 1024) output += line;
    output += "check cache: 12 files checked, 768 MiB of 1.5 GiB (50.0%) cached\n";
    EXPECT_EQ(parseCheckOutput(output), (CheckSummary{12, 805306368, 1610612736, 50.0}));
    // The warmup summary now follows the check summary, which parseWarmupOutput must pass over
    // along with the log lines.
    output += "warmup cache: 3 files (12.5 MiB bytes)\n";
    EXPECT_EQ(parseWarmupOutput(output), (WarmupSummary{WarmupVerb::pin, 3, 13107200}));
}

}  // namespace
}  // namespace nimbrel
