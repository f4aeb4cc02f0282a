// Redaction throughput on a realistic ~52 MB mount log: one call per line, one call for the whole
// log and one call for a single 1 MB line, beside the floor measured in the same run (the fastest
// single rule of the nine, run alone by RE2 over the same text) and, for reference, ICU running
// the nine rules (the engine whose syntax they are written in). Then per line as the mount log
// runs it with 4 and 32 secret values held (masked by value in all their spellings, then the
// rules), beside the same lines with none held and beside the value-by-value scan of the held
// values (tests/support/held_secrets_reference.hpp) followed by the same rules. Last, the cost of
// holding 400 and 2,000 values one at a time.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/redaction/realistic_log.hpp"
#include "core/log_redactor.hpp"
#include "core/secret_matcher.hpp"
#include "tests/support/held_secrets_reference.hpp"
#include "tests/support/icu_redactor.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds of one run.
double secondsOf(const std::function<void()>& run) {
    auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `rounds` runs, in MB/s (10^6 bytes per second).
double megabytesPerSecond(std::size_t bytes, int rounds, const std::function<void()>& run) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return double(bytes) / best / 1e6;
}

// The nine rules run byte-wise by RE2, each on its own: the floor is the fastest single rule
// replacing over the same text.
struct OneRule {
    std::unique_ptr<RE2> pattern;
    std::string replacement;
};

std::vector<OneRule> singleRules() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    std::vector<OneRule> rules;
    for (const auto& rule : nimbrel::test::kRedactionRules) {
        std::string replacement = rule.replacement;  // ICU's $1 is RE2's \1
        if (auto at = replacement.find("$1"); at != std::string::npos)
            replacement.replace(at, 2, "\\1");
        rules.push_back({std::make_unique<RE2>(rule.pattern, options), replacement});
    }
    return rules;
}

std::string oneRuleRedact(const OneRule& rule, std::string_view text) {
    std::string out(text);
    RE2::GlobalReplace(&out, *rule.pattern, rule.replacement);
    return out;
}

// The fastest of the single rules over `bytes` of text, each run by `run(rule)`.
double floorMegabytesPerSecond(std::size_t bytes, int rounds, const std::vector<OneRule>& rules,
                               const std::function<void(const OneRule&)>& run) {
    double best = 0;
    for (const auto& rule : rules)
        best = std::max(best, megabytesPerSecond(bytes, rounds, [&] { run(rule); }));
    return best;
}

void report(const char* what, double ours, double floor, double icu) {
    std::printf(
        "%-28s ours %6.0f MB/s   floor (fastest single RE2 rule) %6.0f MB/s   ICU, nine rules "
        "%4.0f MB/s\n",
        what, ours, floor, icu);
}

// Secret values as the process holds them: storage keys and tokens (16 to 63 characters), and
// with `shortPassphrase` a 7-character keyring passphrase among them; none of them stands in the
// log. The shortest value sets how many bytes the matcher may step over.
std::vector<std::string> heldValues(std::size_t count, bool shortPassphrase = false) {
    std::vector<std::string> values = {"AKIAQ7EXAMPLEHELDKEY",
                                       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYHELDSECRET",
                                       "Zq7SecretPassphraseHeld", "r2-token-0123456789abcdefheld"};
    std::mt19937 rng(32);
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (values.size() < count) {
        std::string value;
        const std::size_t length = 16 + rng() % 48;
        for (std::size_t i = 0; i < length; ++i) value += alphabet[rng() % 64];
        values.push_back(value);
    }
    values.resize(count);
    if (shortPassphrase) values.back() = "pQ7!x2z";
    return values;
}

// The median of `values`.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Per line as the mount log runs it, with 4 and 32 values held: our matcher (built alone, so the
// value sets run side by side, and through redactForLog), the value-by-value scan, and no values
// held, in turns, many short rounds of each. A figure is the best round; a ratio the median of
// the rounds' ratios to the no-values round beside them, so a busy spell of the shared machine
// slows both sides of a ratio alike.
void heldSecrets(const std::vector<std::string>& lines, std::size_t bytes, int rounds,
                 std::size_t& sink) {
    struct Timing {
        double best = 1e300;
        std::vector<double> ratios;
        void add(double seconds, double none) {
            best = std::min(best, seconds);
            ratios.push_back(seconds / none);
        }
    };
    struct Row {
        std::size_t count;
        bool shortPassphrase;
        nimbrel::SecretMatcher ours;
        nimbrel::test::ReferenceSecretMasker previous;
        Timing withRules, alone, previousWithRules, previousAlone;
    };
    std::vector<Row> rows;
    for (auto [count, shortPassphrase] : {std::pair{4u, false}, {32u, false}, {32u, true}})
        rows.push_back({count,
                        shortPassphrase,
                        nimbrel::SecretMatcher(heldValues(count, shortPassphrase)),
                        nimbrel::test::ReferenceSecretMasker(heldValues(count, shortPassphrase)),
                        {},
                        {},
                        {},
                        {}});
    // Each pass over the lines: masked (as redactForLog does: no copy when nothing is masked)
    // or not, with the rules after it or not.
    auto ours = [&](const nimbrel::SecretMatcher& matcher, bool rules) {
        return [&matcher, rules, &lines, &sink] {
            std::string masked;
            for (const auto& line : lines) {
                const std::string_view text =
                    matcher.mask(line, masked) ? std::string_view(masked) : line;
                sink += rules ? nimbrel::LogRedactor::redact(text).size() : text.size();
            }
        };
    };
    auto previous = [&](const nimbrel::test::ReferenceSecretMasker& masker, bool rules) {
        return [&masker, rules, &lines, &sink] {
            for (const auto& line : lines) {
                const std::string masked = masker.mask(line);
                sink += rules ? nimbrel::LogRedactor::redact(masked).size() : masked.size();
            }
        };
    };
    auto none = [&] {
        for (const auto& line : lines) sink += nimbrel::LogRedactor::redact(line).size();
    };
    auto throughLog = [&] {
        for (const auto& line : lines) sink += nimbrel::LogRedactor::redactForLog(line).size();
    };
    for (const auto& value : heldValues(32)) nimbrel::LogRedactor::holdSecret(value);
    double noneBest = 1e300;
    Timing log;
    for (int round = 0; round < rounds; ++round) {
        const double noneNow = secondsOf(none);
        noneBest = std::min(noneBest, noneNow);
        log.add(secondsOf(throughLog), noneNow);
        for (auto& row : rows) {
            row.withRules.add(secondsOf(ours(row.ours, true)), noneNow);
            row.alone.add(secondsOf(ours(row.ours, false)), noneNow);
            // The value-by-value scan is slow, and far enough behind for fewer rounds.
            if (round % 5 != 0) continue;
            row.previousWithRules.add(secondsOf(previous(row.previous, true)), noneNow);
            row.previousAlone.add(secondsOf(previous(row.previous, false)), noneNow);
        }
    }
    auto rate = [&](double seconds) { return double(bytes) / seconds / 1e6; };
    std::printf(
        "per line with secret values held, first %.1f MB, %d rounds (no values held: %.0f "
        "MB/s):\n",
        double(bytes) / 1e6, rounds, rate(noneBest));
    for (const auto& row : rows) {
        char held[40];
        std::snprintf(held, sizeof held, "%zu held%s", row.count,
                      row.shortPassphrase ? ", one of 7 chars" : "");
        std::printf(
            "  %-22s masked + rules   ours %5.0f MB/s (%.2fx the time with none held)   "
            "value-by-value scan %5.1f MB/s (%.1fx)\n",
            held, rate(row.withRules.best), median(row.withRules.ratios),
            rate(row.previousWithRules.best), median(row.previousWithRules.ratios));
        std::printf("  %-22s masking alone    ours %5.0f MB/s   value-by-value scan %5.1f MB/s\n",
                    held, rate(row.alone.best), rate(row.previousAlone.best));
    }
    std::printf("  %-22s redactForLog     ours %5.0f MB/s (%.2fx the time with none held)\n",
                "32 held", rate(log.best), median(log.ratios));
}

// Holding values one at a time, as the process does when it reads keyring items: our matcher
// grown a value at a time (what holdSecret builds), beside one build of the whole set (the
// floor) and, for 400 values, the matcher built whole again at each value (how holding worked
// before). Then masking the lines with the grown matcher beside the one built at once.
void addingValues(const std::vector<std::string>& lines, std::size_t bytes, std::size_t& sink) {
    std::printf("holding values one at a time:\n");
    for (std::size_t count : {400u, 2000u}) {
        const auto values = heldValues(count);
        nimbrel::SecretMatcher grown;
        const double growing = secondsOf([&] {
            for (const auto& value : values) grown = grown.with(value);
        });
        nimbrel::SecretMatcher whole;
        const double once = secondsOf([&] { whole = nimbrel::SecretMatcher(values); });
        std::printf(
            "  %4zu values  ours %7.1f ms (%.3f ms a value, %zu parts)   one build of the whole "
            "set %6.1f ms\n",
            count, growing * 1e3, growing * 1e3 / double(count), grown.parts(), once * 1e3);
        if (count == 400) {
            std::vector<std::string> sofar;
            double last = 0;
            const double rebuilding = secondsOf([&] {
                for (const auto& value : values) {
                    sofar.push_back(value);
                    last = secondsOf([&] { nimbrel::SecretMatcher next(sofar); });
                }
            });
            std::printf(
                "  %4zu values  built whole again at each value: %7.1f ms (the last %.1f ms)\n",
                count, rebuilding * 1e3, last * 1e3);
        }
        auto pass = [&](const nimbrel::SecretMatcher& matcher) {
            return [&] {
                std::string masked;
                for (const auto& line : lines) sink += matcher.mask(line, masked) ? masked.size() : 0;
            };
        };
        double grownBest = 1e300, wholeBest = 1e300;
        for (int round = 0; round < 5; ++round) {
            grownBest = std::min(grownBest, secondsOf(pass(grown)));
            wholeBest = std::min(wholeBest, secondsOf(pass(whole)));
        }
        std::printf("  %4zu values  masking alone: grown %5.0f MB/s   built at once %5.0f MB/s\n",
                    count, double(bytes) / grownBest / 1e6, double(bytes) / wholeBest / 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = argc > 1 ? std::size_t(std::atol(argv[1])) : 52u << 20;
    auto lines = nimbrel::bench::realisticLogLines(total);
    std::string whole;
    for (const auto& line : lines) whole += line;

    // One line of 1 MB: the log's messages run together with " | " instead of line feeds.
    std::string longLine;
    for (const auto& line : lines) {
        if (longLine.size() >= (1u << 20)) break;
        longLine.append(line, 0, line.size() - 1);
        longLine += " | ";
    }
    longLine.resize(1u << 20);

    // ICU is slow: it runs on the first 2 MB of the log.
    std::vector<std::string> sampleLines;
    std::string sample;
    for (const auto& line : lines) {
        if (sample.size() >= (2u << 20)) break;
        sampleLines.push_back(line);
        sample += line;
    }

    std::size_t masked = 0;
    auto ours = nimbrel::LogRedactor::redact(whole);
    for (std::size_t at = ours.find("***"); at != std::string::npos; at = ours.find("***", at + 3))
        ++masked;
    std::printf("realistic log: %zu lines, %.1f MB, %zu values masked (ICU on its first %.1f MB)\n",
                lines.size(), double(whole.size()) / 1e6, masked, double(sample.size()) / 1e6);

    nimbrel::test::IcuRedactor icu;
    auto rules = singleRules();
    std::size_t sink = 0;
    const int rounds = 5;

    // Our three figures are measured in turns, a run of each per round, so a busy spell of the
    // shared machine slows all of them alike and per line and in one call compare fairly.
    auto perLine = [&] {
        for (const auto& line : lines) sink += nimbrel::LogRedactor::redact(line).size();
    };
    auto inOneCall = [&] { sink += nimbrel::LogRedactor::redact(whole).size(); };
    auto longLineFiveTimes = [&] {
        for (int i = 0; i < 5; ++i) sink += nimbrel::LogRedactor::redact(longLine).size();
    };
    double perLineBest = 1e300, oneCallBest = 1e300, longLineBest = 1e300;
    for (int round = 0; round < rounds; ++round) {
        perLineBest = std::min(perLineBest, secondsOf(perLine));
        oneCallBest = std::min(oneCallBest, secondsOf(inOneCall));
        longLineBest = std::min(longLineBest, secondsOf(longLineFiveTimes) / 5);
    }
    const double perLineMBs = double(whole.size()) / perLineBest / 1e6;
    const double oneCallMBs = double(whole.size()) / oneCallBest / 1e6;
    const double longLineMBs = double(longLine.size()) / longLineBest / 1e6;

    // Held secrets change nothing for the references: both per-line rows share one measurement.
    const double perLineFloor =
        floorMegabytesPerSecond(whole.size(), 2, rules, [&](const OneRule& rule) {
            for (const auto& line : lines) sink += oneRuleRedact(rule, line).size();
        });
    const double perLineICU = megabytesPerSecond(sample.size(), 1, [&] {
        for (const auto& line : sampleLines) sink += icu.redact(line).size();
    });
    report("one call per line", perLineMBs, perLineFloor, perLineICU);
    report("the whole log in one call", oneCallMBs,
           floorMegabytesPerSecond(
               whole.size(), 2, rules,
               [&](const OneRule& rule) { sink += oneRuleRedact(rule, whole).size(); }),
           megabytesPerSecond(sample.size(), 1, [&] { sink += icu.redact(sample).size(); }));
    report("one 1 MB line", longLineMBs,
           floorMegabytesPerSecond(
               longLine.size(), rounds * 5, rules,
               [&](const OneRule& rule) { sink += oneRuleRedact(rule, longLine).size(); }),
           megabytesPerSecond(longLine.size(), 1, [&] { sink += icu.redact(longLine).size(); }));
    // The held-value rows run on the first 4 MB of the log, in many short rounds.
    std::vector<std::string> heldLines;
    std::size_t heldBytes = 0;
    for (const auto& line : lines) {
        if (heldBytes >= (4u << 20)) break;
        heldLines.push_back(line);
        heldBytes += line.size();
    }
    heldSecrets(heldLines, heldBytes, 25, sink);
    addingValues(heldLines, heldBytes, sink);
    return sink == 0;
}
