/*
 * Compares the secret matcher with a reference masker over thousands of generated texts, then
 * checks that it copes with many values and with a second thread. Value sets are paired with
 * hand-written texts, and random ones are composed from the same values in the spellings a program
 * might print. The generators share one seeded engine by reference, so a failure repeats on the
 * next run, but adding or moving a single draw changes the texts that come after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/log_redactor.hpp"
#include "core/secret_matcher.hpp"
#include "tests/support/held_secrets_reference.hpp"

namespace nimbrel {
namespace {

// Changes ASCII letters only, byte by byte, so the bytes of a letter such as é pass through and
// the text stays valid UTF-8.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Both alphabets pad with '=', so the result is a multiple of four characters long; empty input
// gives an empty string.
std::string base64(std::string_view bytes, bool urlSafe) {
    const char* alphabet = urlSafe
                               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned group = 0;
        // Packs up to three bytes into 24 bits, with zeros for those that are lacking at the end
        // of the input.
        for (std::size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n bytes fill n + 1 letters of six bits each and '=' takes the rest. For "AK", n is 2 and
        // the six-bit numbers are 16, 20 and 44, which gives "QUs=".
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// The log prefixes Go programs start their lines with, and a few that only look alike.
const char* const kLogPrefixes[] = {"2026/12/17 10:00:00.123456 juicefs[4242] <INFO>: ",
                                    "2026/12/17 10:00:00.123456 juicefs[4242] <FATAL>: ",
                                    "2026/12/17 10:00:00 ERROR : ",
                                    "2026/12/17 10:00:00 NOTICE: ",
                                    "2026/12/17 10:00:00 main.go:42: ",
                                    "2026/12/17 10:00:00 ",
                                    "2026/12/17 10:00: ",
                                    "2026-12-17 10:00:00 "};

// `value` as a program might print it, chosen by `rng`: as it is, upper-cased, percent-encoded,
// JSON-escaped, broken over lines (also as two log lines, each with its prefix), in hex, inside
// an encoded "access:secret" pair, or only its first or last part (a value cut in two by
// separate writes).
std::string spelled(const std::string& value, std::mt19937& rng) {
    // Draws a number from 0 to n - 1; for n = 0 it gives 0 and so avoids a division by zero.
    auto below = [&](std::size_t n) { return n == 0 ? 0 : std::size_t(rng() % n); };
    static const char* hex = "0123456789ABCDEF0123456789abcdef";
    std::string out;
    // Numbers 5 and 6 share the base64 branch, which makes it twice as likely as the others. 8 has
    // no label of its own and lands in the default, the last part of the value.
    switch (rng() % 11) {
        case 0:
            return value;
        case 1:
            return upper(value);
        case 2: {
            // An offset of 0 picks the upper-case hex digits and 16 the lower-case ones, once for
            // the whole value.
            const std::size_t letters = below(2) * 16;
            for (char c : value) {
                const auto b = static_cast<unsigned char>(c);
                // Letters and digits stay as they are two times in three and other bytes are
                // encoded each time, so "a/b" may come out as "a%2Fb" or as "%61%2Fb".
                if (std::isalnum(b) && below(3) != 0) {
                    out += c;
                } else {
                    out += '%';
                    out += hex[letters + (b >> 4)];
                    out += hex[letters + (b & 15)];
                }
            }
            return out;
        }
        case 3:
            for (char c : value) {
                if (c == '/' || c == '"' || c == '\\') {
                    out += '\\';
                    out += c;
                } else if (static_cast<unsigned char>(c) < 0x80 && below(4) == 0) {
                    out += "\\u00";
                    out += hex[below(2) * 16 + (static_cast<unsigned char>(c) >> 4)];
                    out += hex[static_cast<unsigned char>(c) & 15];
                } else {
                    out += c;
                }
            }
            return out;
        case 4: {
            static const char* breaks[] = {"\n", "\r\n", "\n    ", "\n\n\t"};
            // The cut may fall at 0 or at the very end, in which case the break stands before or
            // after an unbroken value.
            const std::size_t at = below(value.size() + 1);
            return value.substr(0, at) + breaks[below(4)] + value.substr(at);
        }
        case 5:
        case 6: {
            // These are 0, 1, 2, 9 and 17 bytes long, so the value begins at each of the three
            // positions within a base64 group. The same value then encodes to quite different
            // letters, and all three forms have to be found.
            static const char* accesses[] = {"", "A", "AK", "AKIAHELD:", "AKIAHELDEXAMPLE7:"};
            return base64(std::string(accesses[below(5)]) + value, below(2) == 1);
        }
        case 9: {
            const std::size_t letters = below(2) * 16;
            for (char c : value) {
                out += hex[letters + (static_cast<unsigned char>(c) >> 4)];
                out += hex[letters + (static_cast<unsigned char>(c) & 15)];
            }
            return out;
        }
        case 10: {
            static const char* callers[] = {"", " [mount@mount.go:598]", " [x@y:1]", " [nope]"};
            const std::size_t at = below(value.size() + 1);
            return value.substr(0, at) + callers[below(4)] + "\n" +
                   kLogPrefixes[below(std::size(kLogPrefixes))] + value.substr(at);
        }
        case 7:
            // The length may be 0 or the full size, so the cut can also give nothing or the whole
            // value.
            return value.substr(0, below(value.size() + 1));
        default:
            return value.substr(below(value.size() + 1));
    }
}

// A text of fillers, separators and values in their spellings, run together or not.
std::string composed(const std::vector<std::string>& values, std::mt19937& rng) {
    static const char* fillers[] = {"",
                                    " ",
                                    "x",
                                    "_",
                                    "word ",
                                    "Été ",
                                    "报告",
                                    " = ",
                                    "%",
                                    "%2",
                                    "\\",
                                    "\\u00",
                                    "\n",
                                    "\r\n  ",
                                    "==",
                                    "QUtJQQ",
                                    "+/",
                                    "\t",
                                    "key=",
                                    "Zürich",
                                    "\xff\xfe",
                                    "Ærø-",
                                    "sk_live",
                                    "AAAA",
                                    "é",
                                    "-",
                                    "/",
                                    "&y=1 ",
                                    "\"",
                                    "\": \"",
                                    "Authorization: Basic ",
                                    " [a@b.go:7]",
                                    "0a1B",
                                    "]"};
    std::string text;
    // One text in ten is long, with 40 to 79 parts; the others have 1 to 8.
    const std::size_t parts = rng() % 10 == 0 ? 40 + rng() % 40 : 1 + rng() % 8;
    for (std::size_t i = 0; i < parts; ++i) {
        // With values at hand, half of the parts are values, one in sixteen is a log prefix and
        // the rest are fillers. Without values the first draw is skipped altogether.
        if (!values.empty() && rng() % 2 == 0)
            text += spelled(values[rng() % values.size()], rng);
        else if (rng() % 8 == 0)
            text += kLogPrefixes[rng() % std::size(kLogPrefixes)];
        else
            text += fillers[rng() % std::size(fillers)];
    }
    return text;
}

// Random values and texts over a few characters, so that values overlap, share prefixes and
// suffixes, and nearly match everywhere.
std::string fromFewCharacters(std::mt19937& rng, std::size_t length) {
    // "%", "2" and "F" are here so that encoded characters arise by chance. The length counts
    // entries of this table, and "é" takes two bytes, so a result can be longer in bytes.
    static const char* characters[] = {"a", "b", "A", "/", "+", "%", "2", "F", "-", "_", " ", "é"};
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += characters[rng() % std::size(characters)];
    return out;
}

struct MatcherCase {
    const char* name;
    std::vector<std::string> values;
    std::vector<std::string> texts;  // besides the composed ones
};

// Gives the same cases on each call, because the engine is made here with a fixed seed. The
// hand-written sets come first, then the random ones.
std::vector<MatcherCase> matcherCases() {
    const std::vector<std::string> overlapping = {"alpha-secret-0001",
                                                  "alpha-secret-0001-longer",
                                                  "secret-0001-alpha",
                                                  "0001-longer-tail",
                                                  "ALPHA-SECRET-0001",
                                                  "overlapping-AAAA",
                                                  "AAAA-overlapped",
                                                  "wJalrXUtn/FEMI+K7MDENG",
                                                  "pw7Abc!",
                                                  "_tok_",
                                                  "ab12cd34",
                                                  "aaaaaaaaaaaa",
                                                  "s3cr3t/with+plus==",
                                                  "quote\"back\\slash"};
    // With values of three and four bytes the matcher reads every byte; without, it skips.
    std::vector<std::string> withTiny = overlapping;
    withTiny.insert(withTiny.end(), {"k3y", "aaaa"});
    const std::vector<std::string> overlappingTexts = {
        "alpha-secret-0001-longer-tail and 0001-longer-tail",
        "overlapping-AAAA-overlapped xoverlapping-AAAAA-overlappedx",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa aaaa xaaaa",
        "k3y k3yk3y _k3y k3y_ -k3y- pw7Abc! xpw7Abc! pw7Abc!x PW7ABC!",
        "_tok__tok_ _tok_",
        "alpha-secret-0001alpha-secret-0001ALPHA-SECRET-0001",
        "-0001-longer-tail",
        "",
        "\n\n",
        "  alpha-sec",
        "t-0001-alpha  ",
        "alpha-se\ncret-0001 and wJalrXUtn%2FFEMI%2b",
        "{\"k\":\"s3cr3t\\/with+plus==\"} quote\\\"back\\\\slash"};
    std::vector<MatcherCase> cases = {
        {"overlapping values, prefixes and suffixes of each other, tiny ones too", withTiny,
         overlappingTexts},
        {"overlapping values, prefixes and suffixes of each other", overlapping, overlappingTexts},
        {"UTF-8 values",
         {"pässwört-geheim", "密码是秘密的值-42", "Ærø-kode-4242", "é-é-é-é", "naïve"},
         {"Pässwört-geheim PÄSSWÖRT-GEHEIM", "密码是秘密的值-42密码是秘密的值-42",
          "ærø-kode-4242 Ærø-KODE-4242", "é-é-é-é-é-é", "naïve naïveté anaïve",
          "p%C3%A4sswört-geheim"}},
        {"one value", {"wJalrXUtn/FEMI+K7MDENGbPxRfiCYHELD"}, {}},
        {"no values", {}, {"nothing held, nothing masked"}},
    };
    std::mt19937 rng(36);
    // The first round draws values of 1 to 40 characters and the second of 5 to 44, so that the
    // matcher is tried both with and without very short values.
    for (std::size_t shortest : {1, 5}) {
        MatcherCase many{shortest == 1 ? "as many values as are held, in few characters"
                                       : "as many values, five bytes or longer, in few characters",
                         {},
                         {}};
        // Goes eight past the redactor's limit. Nothing removes repeats, and the shortest values
        // are drawn from only twelve characters, so the same value may be held twice.
        for (std::size_t i = 0; i < LogRedactor::mostHeldSecrets + 8; ++i)
            many.values.push_back(fromFewCharacters(rng, shortest + rng() % 40));
        for (int i = 0; i < 200; ++i) many.texts.push_back(fromFewCharacters(rng, rng() % 300));
        cases.push_back(std::move(many));
    }
    MatcherCase realistic{"keys and tokens", {}, {}};
    for (int i = 0; i < 40; ++i) {
        std::string value;
        // Lengths run from 8 to 47. The 66 must stay equal to the number of characters in the
        // literal, or some would never be drawn or the index would run past them.
        for (std::size_t k = 0, n = 8 + rng() % 40; k < n; ++k)
            value +=
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_"[rng() % 66];
        realistic.values.push_back(value);
    }
    cases.push_back(std::move(realistic));
    return cases;
}

// Keeps each text of a failure message on one line. A backslash is not doubled, so \n in the
// output may be a line break or those two characters.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

// Every set of values goes through twice, given to the constructor and added one by one. Both
// matchers are held to the same reference, so they must also agree with each other.
TEST(SecretMatcher, MasksExactlyWhatTheValueByValueScanMasks) {
    for (const auto& c : matcherCases())
        for (bool grown : {false, true}) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(grown ? "grown a value at a time" : "built at once");
        SecretMatcher matcher(grown ? std::vector<std::string>{} : c.values);
        if (grown)
            for (const auto& value : c.values) matcher = matcher.with(value);
        const test::ReferenceSecretMasker reference(c.values);
        std::vector<std::string> texts = c.texts;
        // Seeded anew in each round, so the matcher built at once and the one grown by steps face
        // the same texts.
        std::mt19937 rng(34);
        for (int i = 0; i < 2000; ++i) texts.push_back(composed(c.values, rng));
        // Texts of one value after another, touching, and one value run into the next.
        for (std::size_t i = 0; i + 1 < c.values.size(); ++i) {
            // The loop condition adds to i instead of subtracting from the size, which would wrap
            // around for the set without values.
            texts.push_back(c.values[i] + c.values[i + 1]);
            texts.push_back(c.values[i] + " " + c.values[i + 1] + "\n");
            // Half of "_tok_" and then "ab12cd34" gives "_tab12cd34": a match begun and given up
            // must not hide the value that follows it.
            texts.push_back(c.values[i].substr(0, c.values[i].size() / 2) + c.values[i + 1]);
        }
        // Every difference is counted, but only the first five are printed, so a broken matcher
        // does not flood the output.
        std::size_t masked = 0, differ = 0;
        for (const auto& text : texts) {
            const std::string expected = reference.mask(text);
            const std::string ours = matcher.mask(text);
            masked += expected != text;
            if (ours != expected && ++differ <= 5)
                ADD_FAILURE() << "text:     " << printable(text)
                              << "\nexpected: " << printable(expected)
                              << "\nmasked:   " << printable(ours);
        }
        EXPECT_EQ(differ, 0u);
        // The texts hold what is to be masked, in most of them.
        if (!c.values.empty()) {
            // Without this the comparison could pass on texts that hold nothing to mask, where two
            // maskers agree by doing nothing.
            EXPECT_GT(masked, texts.size() / 3);
        }
    }
}

// For 2000 values the bound on parts is 1 + bit_width(125) = 8, so the number of parts may grow
// only with the logarithm of the number of values.
TEST(SecretMatcher, ThousandsOfValuesAddedOneAtATimeStayFewPartsAndAllMasked) {
    // Each value added used to rebuild every value held before it: 2,000 of them took longer
    // than a test may run.
    constexpr std::size_t count = 2000;
    std::mt19937 rng(38);
    std::vector<std::string> values;
    SecretMatcher matcher;
    for (std::size_t i = 0; i < count; ++i) {
        // The index makes each value distinct, whatever the random tail turns out to be.
        std::string value = "held-" + std::to_string(i) + "-";
        for (int k = 0; k < 24; ++k) value += "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
        matcher = matcher.with(value);
        values.push_back(std::move(value));
    }
    // Parts of 16 values and more, merged like the digits of a binary counter.
    EXPECT_LE(matcher.parts(), 1 + std::bit_width(count / 16));
    // Takes the first, middle and last value added, so that both early and late ones are shown to
    // have survived the merging.
    for (std::size_t i : {std::size_t(0), count / 2, count - 1})
        EXPECT_EQ(matcher.mask("key " + values[i] + " refused"), "key *** refused") << values[i];
    // Several held values begin with "held-17", yet the beginning of a value alone must stay
    // readable.
    EXPECT_EQ(matcher.mask("held-17- is no value"), "held-17- is no value");
}

TEST(SecretMatcher, AValueHeldOnOneThreadIsMaskedOnAnotherOnceHeld) {
    // Keyring values: held for the rest of this process, never letting another test's go.
    constexpr int count = 40;
    auto value = [](int i) { return "concurrently-held-value-" + std::to_string(i) + "-qz"; };
    // A count n promises that values 0 to n - 1 are held already, which is what lets the reader
    // demand that value n - 1 is masked.
    std::atomic<int> held{0};
    std::atomic<bool> done{false};
    std::atomic<int> leaked{0};
    std::thread reader([&] {
        while (!done.load()) {
            const int n = held.load();
            // Nothing is held yet, and n - 1 would name a value that never will be.
            if (n == 0) continue;
            const std::string line = "line " + value(n - 1) + " end";
            // Misses are counted here and judged by the main thread after the join.
            if (LogRedactor::redactForLog(line) != "line *** end") ++leaked;
        }
    });
    for (int i = 0; i < count; ++i) {
        LogRedactor::holdSecret(value(i), LogRedactor::SecretSource::keyring);
        // Stored only after the value is held; the other way round, the reader could look for a
        // value not yet held and count a leak that is none.
        held.store(i + 1);
        std::this_thread::yield();
    }
    done.store(true);
    // The thread refers to local variables of this test, so it has to end before they do.
    reader.join();
    EXPECT_EQ(leaked.load(), 0);
    // Looks at all of them once more, since the reader may have skipped some while the count moved
    // on.
    for (int i = 0; i < count; ++i) EXPECT_EQ(LogRedactor::redactForLog(value(i)), "***");
}

}  // namespace
}  // namespace nimbrel
