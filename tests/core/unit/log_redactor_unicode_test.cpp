// The redaction rules are written in ICU's syntax: \s is White_Space, \b a Unicode word boundary,
// (?i) Unicode case folding. These tests run the same nine rules through ICU itself and require
// the redactor to agree with it, on chosen cases and on generated lines.
#include <gtest/gtest.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <random>
#include <string>
#include <vector>

#include "core/log_redactor.hpp"
#include "tests/support/icu_redactor.hpp"

namespace nimbrel {
namespace {

using test::IcuRedactor;

const IcuRedactor& icu() {
    static const IcuRedactor* redactor = new IcuRedactor();
    return *redactor;
}

std::string utf8(UChar32 c) {
    std::string out;
    icu::UnicodeString(c).toUTF8String(out);
    return out;
}

// Non-ASCII bytes and controls as \x escapes, so a failing line can be read.
std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

struct UnicodeCase {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const UnicodeCase& c, std::ostream* os) {
    *os << c.name;
}

class UnicodeRedaction : public ::testing::TestWithParam<UnicodeCase> {};

TEST_P(UnicodeRedaction, AgreesWithIcu) {
    const auto& c = GetParam();
    EXPECT_EQ(escaped(icu().redact(c.input)), escaped(c.expected)) << "ICU itself";
    EXPECT_EQ(escaped(LogRedactor::redact(c.input)), escaped(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeRedaction,
    ::testing::Values(
        UnicodeCase{"bearer_after_no_break_space", "Authorization: Bearer\u00A0abcdefgh1234",
                    "Authorization: Bearer ***"},
        UnicodeCase{"bearer_after_vertical_tab", "Bearer\vabcdefgh1234 end", "Bearer *** end"},
        UnicodeCase{"bearer_after_em_space", "x Bearer\u2003abcdefgh1234", "x Bearer ***"},
        UnicodeCase{"bearer_after_next_line_and_ideographic_space", "bearer\u0085\u3000abcdefgh",
                    "bearer ***"},
        UnicodeCase{"zero_width_space_is_not_a_space", "Bearer\u200Babcdefgh1234",
                    "Bearer\u200Babcdefgh1234"},
        UnicodeCase{"json_password_with_no_break_spaces", "{\"password\"\u00A0:\u00A0\"hunter2\"}",
                    "{\"password\"\u00A0:\u00A0\"***\"}"},
        UnicodeCase{"kelvin_sign_in_token", "API_TO\u212AEN=abc123 rest",
                    "API_TO\u212AEN=*** rest"},
        UnicodeCase{"long_s_and_sharp_s_fold", "\u017Fecret=a PA\u00DFWORD=b pa\u1E9Ewd=c",
                    "\u017Fecret=*** PA\u00DFWORD=*** pa\u1E9Ewd=***"},
        UnicodeCase{"sharp_s_in_options_and_json", "--pa\u00DFword=x \"acce\u00DFKey\": \"v\"",
                    "--pa\u00DFword=*** \"acce\u00DFKey\": \"***\""},
        UnicodeCase{"value_ends_at_unicode_space", "token=abc\u2028def token=x\u00A0y",
                    "token=***\u2028def token=***\u00A0y"},
        UnicodeCase{"value_runs_over_non_spaces", "token=ab\u180Ecd\uFEFFef next",
                    "token=*** next"},
        UnicodeCase{"access_key_inside_word_starting_non_ascii", "\u00E9AKIAIOSFODNN7EXAMPLE",
                    "\u00E9AKIAIOSFODNN7EXAMPLE"},
        UnicodeCase{"access_key_after_combining_mark_on_a_letter", "e\u0301AKIAIOSFODNN7EXAMPLE",
                    "e\u0301AKIAIOSFODNN7EXAMPLE"},
        UnicodeCase{"access_key_after_mark_on_punctuation", ".\u0301AKIAIOSFODNN7EXAMPLE",
                    ".\u0301AKIA***"},
        UnicodeCase{"access_key_followed_by_letter_or_format",
                    "AKIAIOSFODNN7EXAMPLE\u00E9 AKIAIOSFODNN7EXAMPLE\u00AD",
                    "AKIAIOSFODNN7EXAMPLE\u00E9 AKIAIOSFODNN7EXAMPLE\u00AD"},
        UnicodeCase{"access_key_between_symbols", "\u2192AKIAIOSFODNN7EXAMPLE\u2190",
                    "\u2192AKIA***\u2190"},
        UnicodeCase{"assignment_after_non_ascii_letter_stays", "\u4E2Dtoken=abc \u0663token=x",
                    "\u4E2Dtoken=abc \u0663token=x"},
        UnicodeCase{"assignment_after_soft_hyphen_on_letter_stays", "a\u00ADtoken=abc",
                    "a\u00ADtoken=abc"},
        UnicodeCase{"signed_url_after_non_ascii_letter", "\u00FCSignature=x &Signature=y",
                    "\u00FCSignature=x &Signature=***"},
        UnicodeCase{"url_userinfo_with_non_ascii", "https://j\u00F6rg:p\u00E4ss@host/",
                    "https://***@host/"},
        UnicodeCase{"basic_with_long_s", "Authorization: Ba\u017Fic dXNlcg== x",
                    "Authorization: Ba\u017Fic *** x"},
        UnicodeCase{"dotted_capital_i_does_not_fold", "Authorizat\u0130on: Basic abc",
                    "Authorizat\u0130on: Basic abc"}),
    [](const ::testing::TestParamInfo<UnicodeCase>& info) { return std::string(info.param.name); });

// Lines built from pieces that make the rules fire, Unicode spaces, letters, marks and format
// characters, and ASCII filler.
std::string generatedLine(std::mt19937& rng, const std::vector<std::string>& pieces) {
    std::uniform_int_distribution<int> count(1, 24);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string line;
    for (int n = count(rng); n > 0; --n) line += pieces[pick(rng)];
    return line;
}

const std::vector<std::string>& linePieces() {
    static const std::vector<std::string> pieces = {
        // secrets and their parts
        "password=", "PA\u00DFWORD=", "api_to\u212Aen=", "\u017Fecret=", "db_passwd", "KEY_ID",
        "_pat", "Credentials", "=", "='", "=\"", "\"", "'", ",", "&", ":", "@", "/", "://",
        "https://", "u:p@", "X-Amz-Signature=", "AWSAcce\u00DFKeyId=", "Signature", "x-amz-", "-",
        "--", "--token", "--pa\u00DFword=", "--user ", "--access-key", "Bearer", "bEARER",
        "Authorization:", "Basic", "authorization: basic ", "\"clientSecret\"", "\"password\"",
        "\"acce\u00DF_key_id\"", "\"token\"", "\"n\"", "AKIAIOSFODNN7EXAMPLE",
        "ASIAIOSFODNN7EXAMPL3", "AKIA", "-----BEGIN RSA PRIVATE KEY-----",
        "-----END RSA PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----",
        // spaces (and look-alikes that are not)
        " ", " ", "\t", "\n", "\v", "\f", "\r", "\u00A0", "\u2003", "\u3000", "\u0085", "\u2028",
        "\u202F", "\u180E", "\u200B", "\uFEFF",
        // letters, digits, marks, format characters, symbols
        "a", "Z", "k", "s", "_", "abcdefgh", "0123456789", "\u00E9", "e\u0301", "\u0301", "\u00AD",
        "\u200D", "\u200C", "\u00DF", "\u1E9E", "\u017F", "\u212A", "\u0130", "\u0131", "\uFB06",
        "\u4E2D", "\u0663", "\u24B6", "\U0001D49C", "\U0001F600", "\u2192", "\uFFFD", "\u0BCD",
        "\u0600"};
    return pieces;
}

TEST(UnicodeRedaction, GeneratedLinesAgreeWithIcu) {
    std::mt19937 rng(20261216);
    int failures = 0;
    for (int i = 0; i < 4000 && failures < 10; ++i) {
        std::string line = generatedLine(rng, linePieces());
        std::string expected = icu().redact(line);
        std::string actual = LogRedactor::redact(line);
        if (actual != expected) {
            ++failures;
            ADD_FAILURE() << "line   " << escaped(line) << "\nICU    " << escaped(expected)
                          << "\nours   " << escaped(actual);
        }
    }
}

// Every edge of ICU's word, stepped-over and white-space sets, in the places where the rules ask
// for a boundary or a space.
TEST(UnicodeRedaction, CharacterClassEdgesAgreeWithIcu) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet sets[] = {
        icu::UnicodeSet(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200c\\u200d]", status),
        icu::UnicodeSet(u"[\\p{Grapheme_Extend}\\p{Cf}]", status),
        icu::UnicodeSet(u"[\\p{White_Space}]", status),
    };
    ASSERT_TRUE(U_SUCCESS(status));
    std::vector<UChar32> edges;
    for (auto& set : sets) {
        for (int32_t i = 0; i < set.getRangeCount(); ++i) {
            for (UChar32 c : {set.getRangeStart(i) - 1, set.getRangeStart(i), set.getRangeEnd(i),
                              set.getRangeEnd(i) + 1}) {
                if (c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) edges.push_back(c);
            }
        }
    }
    int failures = 0;
    for (UChar32 c : edges) {
        std::string ch = utf8(c);
        for (const std::string& input :
             {"x" + ch + "AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE" + ch + ".", ch + "TOKEN=v",
              "Bearer" + ch + "abcdefgh", "token=ab" + ch + "cd e"}) {
            std::string expected = icu().redact(input);
            std::string actual = LogRedactor::redact(input);
            if (actual != expected && ++failures <= 10)
                ADD_FAILURE() << "U+" << std::hex << c << ": " << escaped(input) << "\nICU  "
                              << escaped(expected) << "\nours " << escaped(actual);
        }
    }
    EXPECT_EQ(failures, 0);
}

// A long text goes through the rules a block of lines at a time; the result must be that of the
// whole text, also where a quoted value, a bearer credential or a JSON member runs over a line
// feed near the end of a block.
TEST(UnicodeRedaction, LongTextsAgreeWithIcu) {
    const std::vector<std::string> lines = {
        "coordinator: open Photos/\u00C9t\u00E9/IMG_1.HEIC took 12 ms\n",
        "juicefs-fskit: --access-key=AKIAIOSFODNN7EXAMPLE --cache-size 20480\n",
        "helper: env NB_SECRET_KEY=abc123 NB_BUCKET=b\n",
        "panel IPC: token=\"abc\ndef\" after\n",
        "panel IPC: Authorization: Bearer\n  abcdefgh12345678 next\n",
        "coordinator: {\"password\"\n:\n\"hunter2\"} done\n",
        "helper: Authorization: Basic\n dXNlcjpwYXNz rest\n",
        "helper: x-amz-signature='a\nb' y\n",
        "watchdog: healthy \u2014 \u7F13\u5B58\n",
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, lines.size() - 1);
    std::string text;
    while (text.size() < 400 * 1024) text += lines[pick(rng)];
    std::string expected = icu().redact(text);
    std::string actual = LogRedactor::redact(text);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected);

    std::mt19937 mixed(8);
    text.clear();
    while (text.size() < 300 * 1024) text += generatedLine(mixed, linePieces()) + "\n";
    EXPECT_TRUE(LogRedactor::redact(text) == icu().redact(text));
}

// Bytes that are not UTF-8 stay in the text, read as U+FFFD each: the redactor's output, with each
// such byte shown as U+FFFD, equals ICU's on the text read that way.
std::string withReplacementCharacters(const std::string& bytes) {
    std::string out;
    icu::UnicodeString text;
    for (std::size_t i = 0; i < bytes.size();) {
        // Decode one well-formed sequence, or take one byte as U+FFFD.
        UChar32 c = 0;
        int32_t at = int32_t(i);
        U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), at, int32_t(bytes.size()), c);
        if (c < 0) {
            text.append(UChar32(0xFFFD));
            ++i;
        } else {
            text.append(c);
            i = std::size_t(at);
        }
    }
    text.toUTF8String(out);
    return out;
}

TEST(UnicodeRedaction, InvalidBytesAreKeptAndNeverHideASecret) {
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"token=ab\xFF"
         "cd next",
         "token=*** next"},
        {"\xC3(token=x) \xE2\x82 Bearer abcdefgh\xF0\x9F",
         "\xC3(token=*** \xE2\x82 Bearer ***\xF0\x9F"},
        {"\xC0\xAFtoken=x \xED\xA0\x80 \xF4\x90\x80\x80",
         "\xC0\xAFtoken=*** \xED\xA0\x80 \xF4\x90\x80\x80"},
        {"\x80\xBF"
         "AKIAIOSFODNN7EXAMPLE\xFE",
         "\x80\xBF"
         "AKIA***\xFE"},
        {"{\"password\": \"\xFF\xFE\"} \xC2", "{\"password\": \"***\"} \xC2"},
        {"\xC2\xA0 stays \xC2 \xA0", "\xC2\xA0 stays \xC2 \xA0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escaped(LogRedactor::redact(c.input)), escaped(c.expected)) << escaped(c.input);
        EXPECT_EQ(escaped(withReplacementCharacters(LogRedactor::redact(c.input))),
                  escaped(icu().redact(withReplacementCharacters(c.input))))
            << escaped(c.input);
    }

    std::vector<std::string> pieces = linePieces();
    for (const char* bad :
         {"\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xC0\xAF", "\xED\xA0\x80"})
        pieces.insert(pieces.end(), 6, bad);
    std::mt19937 rng(4);
    int failures = 0;
    for (int i = 0; i < 2000 && failures < 10; ++i) {
        std::string line = generatedLine(rng, pieces);
        std::string actual = withReplacementCharacters(LogRedactor::redact(line));
        std::string expected = icu().redact(withReplacementCharacters(line));
        if (actual != expected) {
            ++failures;
            ADD_FAILURE() << "line   " << escaped(line) << "\nICU    " << escaped(expected)
                          << "\nours   " << escaped(actual);
        }
    }
}

}  // namespace
}  // namespace nimbrel
