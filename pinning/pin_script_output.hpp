#pragma once

// Reading the pin script's summary lines. "drive-pin.sh" reports one run in a single line
// somewhere in its output:
//
//   warmup cache: 3 files (12.5 MiB bytes)                                  after pin
//   evict cache: 40 files (2.25 MiB bytes)                                  after evict
//   check cache: 12 files checked, 768 MiB of 1.5 GiB (50.0%) cached        after check
//
// Everything else in the output is free text. Success is told by the exit status, never by the
// summary. Pure functions, safe from any thread; the patterns are compiled once. Linear time
// (RE2), so a long output with the summary last costs one scan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pinning/warmup_records.hpp"

namespace nimbrel {

struct WarmupSummary {
    WarmupVerb verb = WarmupVerb::pin;  // pin for "warmup cache", evict for "evict cache"
    std::int64_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(const WarmupSummary&) const = default;
};

struct CheckSummary {
    std::int64_t files = 0;
    std::uint64_t cachedBytes = 0;
    std::uint64_t totalBytes = 0;
    double percent = 0;  // as printed, 0 to 100
    bool operator==(const CheckSummary&) const = default;
};

// "1.5 GiB" -> 1610612736. Units B, KiB, MiB, GiB, TiB, PiB, EiB (powers of 1024, case-sensitive),
// at most surrounding spaces and tabs, the product rounded half away from zero. None for any
// other unit ("10 KB"), a malformed number, or a size of 2^64 bytes or more.
std::optional<std::uint64_t> parseByteSize(std::string_view text);

// The first pin or evict summary of the output; none when there is none or its numbers do not
// read (a file count beyond int64, an unknown unit).
std::optional<WarmupSummary> parseWarmupOutput(std::string_view output);

// The first check summary of the output; none when there is none or a number does not read.
std::optional<CheckSummary> parseCheckOutput(std::string_view output);

// The output for a person to read: each of juicefs's log lines
//   2026/12/17 10:00:00.123456 juicefs[13021] <FATAL>: lookup inode for "/d/a": ... [main.go:1]
// becomes its message alone (no time, process, level or source location; colours dropped);
// every other line stays as it is.
std::string readableScriptOutput(std::string_view output);

}  // namespace nimbrel
