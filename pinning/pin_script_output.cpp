#include "pinning/pin_script_output.hpp"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace nimbrel {

namespace {

// The patterns match digits and white space as Unicode defines them (decimal digits of any
// script, the separators of category Z), so a summary written with other digits is found and
// then refused by the number reading instead of being skipped for a later line.
constexpr const char* kWarmupSummaryPattern =
    R"((warmup cache|evict cache): (\p{Nd}+) files \(([\p{Nd}.]+ ?[KMGTPE]?i?B) bytes\))";
constexpr const char* kCheckSummaryPattern =
    R"(check cache: (\p{Nd}+) files checked, ([\p{Nd}.]+ ?[KMGTPE]?i?B) of )"
    R"(([\p{Nd}.]+ ?[KMGTPE]?i?B) \([\t\n\f\r\p{Z}]*([\p{Nd}.]+)%\) cached)";
constexpr const char* kByteSizePattern = R"(^([\p{Nd}.]+)[\t\n\f\r\p{Z}]*([KMGTPE]?i?B)$)";
// juicefs's logger: "<date> <time> <name>[<pid>] <<LEVEL>>: <message> [<caller>:<line>]", the
// caller being "file.go" or "function@file.go"; on a terminal the line is wrapped in colour
// escapes.
constexpr const char* kJuiceFSLogPattern =
    R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(?:\.\d+)? [^\s\[]+\[\d+\] <[A-Z]+>: (.*?))"
    R"((?: \[[^\[\] ]+:\d+\])?$)";
constexpr const char* kColourEscapePattern = R"(\x1b\[[0-9;]*m)";

struct Patterns {
    RE2 warmupSummary{kWarmupSummaryPattern};
    RE2 checkSummary{kCheckSummaryPattern};
    RE2 byteSize{kByteSizePattern};
    RE2 juicefsLog{kJuiceFSLogPattern};
    RE2 colourEscape{kColourEscapePattern};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

struct ByteUnit {
    std::string_view unit;
    int exponent;
};
constexpr std::array<ByteUnit, 7> kByteUnitExponents{{
    {"B", 0},
    {"KiB", 1},
    {"MiB", 2},
    {"GiB", 3},
    {"TiB", 4},
    {"PiB", 5},
    {"EiB", 6},
}};

std::string_view view(const re2::StringPiece& piece) {
    return {piece.data(), piece.size()};
}

// A decimal number in the C locale that takes up the whole text.
std::optional<double> readDouble(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> readInt64(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Length of the space separator (category Zs) or tab that `text` starts with (`atEnd` false)
// or ends with (`atEnd` true); 0 when there is none.
std::size_t spaceLength(std::string_view text, bool atEnd) {
    static constexpr std::array<std::string_view, 18> kSpaces{
        "\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
        "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
    for (auto space : kSpaces)
        if (atEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
    return 0;
}

std::string_view trimSpaces(std::string_view text) {
    while (std::size_t n = spaceLength(text, false)) text.remove_prefix(n);
    while (std::size_t n = spaceLength(text, true)) text.remove_suffix(n);
    return text;
}

}  // namespace

std::optional<std::uint64_t> parseByteSize(std::string_view text) {
    re2::StringPiece number, unit;
    const std::string_view trimmed = trimSpaces(text);
    if (!RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), patterns().byteSize,
                        &number, &unit))
        return std::nullopt;
    auto value = readDouble(view(number));
    if (!value) return std::nullopt;
    for (const auto& entry : kByteUnitExponents) {
        if (entry.unit != view(unit)) continue;
        const double product = std::round(*value * std::pow(1024.0, entry.exponent));
        // 2^64 is exact as a double; every double below it fits.
        if (!(product < 18446744073709551616.0)) return std::nullopt;
        return static_cast<std::uint64_t>(product);
    }
    return std::nullopt;
}

std::optional<WarmupSummary> parseWarmupOutput(std::string_view output) {
    re2::StringPiece label, files, size;
    if (!RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), patterns().warmupSummary,
                           &label, &files, &size))
        return std::nullopt;
    auto count = readInt64(view(files));
    auto bytes = parseByteSize(view(size));
    if (!count || !bytes) return std::nullopt;
    return WarmupSummary{view(label) == "warmup cache" ? WarmupVerb::pin : WarmupVerb::evict,
                         *count, *bytes};
}

std::optional<CheckSummary> parseCheckOutput(std::string_view output) {
    re2::StringPiece files, cached, total, percent;
    if (!RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), patterns().checkSummary,
                           &files, &cached, &total, &percent))
        return std::nullopt;
    auto count = readInt64(view(files));
    auto cachedBytes = parseByteSize(view(cached));
    auto totalBytes = parseByteSize(view(total));
    auto share = readDouble(view(percent));
    if (!count || !cachedBytes || !totalBytes || !share) return std::nullopt;
    return CheckSummary{*count, *cachedBytes, *totalBytes, *share};
}

std::string readableScriptOutput(std::string_view output) {
    const auto& p = patterns();
    std::string result;
    result.reserve(output.size());
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string line(output.substr(start, last ? std::string_view::npos : end - start));
        if (line.find(">: ") != std::string::npos) {
            std::string plain = line;
            RE2::GlobalReplace(&plain, p.colourEscape, "");
            std::string message;
            if (RE2::FullMatch(plain, p.juicefsLog, &message)) line = std::move(message);
        }
        result += line;
        if (last) break;
        result.push_back('\n');
        start = end + 1;
    }
    return result;
}

}  // namespace nimbrel
