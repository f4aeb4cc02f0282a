#include <gtest/gtest.h>

#include <string>

#include "core/log_redactor.hpp"
#include "core/output_tail.hpp"

namespace nimbrel {
namespace {

struct RedactionCase {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const RedactionCase& c, std::ostream* os) {
    *os << c.name;
}

class RedactionTable : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTable, MasksOnlyWhatLooksSecret) {
    EXPECT_EQ(LogRedactor::redact(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RedactionTable,
    ::testing::Values(
        RedactionCase{"pem_block_over_lines",
                      "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAKIAIOSFODNN7EXAMPLE\n"
                      "-----END RSA PRIVATE KEY-----\nafter",
                      "before\n-----REDACTED PRIVATE KEY-----\nafter"},
        RedactionCase{"pem_plain_label_shortest_match",
                      "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY----- mid "
                      "-----BEGIN EC PRIVATE KEY-----\nb\n-----END EC PRIVATE KEY-----",
                      "-----REDACTED PRIVATE KEY----- mid -----REDACTED PRIVATE KEY-----"},
        RedactionCase{"pem_begin_without_end_stays", "-----BEGIN PRIVATE KEY-----\nMIIEow\nrest",
                      "-----BEGIN PRIVATE KEY-----\nMIIEow\nrest"},
        RedactionCase{"url_userinfo", "GET https://user:pa55w0rd@host.example:8443/a/b?c=d",
                      "GET https://***@host.example:8443/a/b?c=d"},
        RedactionCase{"assignment_bare_value_ends_at_comma_and_amp",
                      "NB_SECRET_KEY=abc123,next db_passwd=x&y=z",
                      "NB_SECRET_KEY=***,next db_passwd=***&y=z"},
        RedactionCase{"assignment_quoted_values", R"(password="a b c" api_Token='x y' end)",
                      "password=*** api_Token=*** end"},
        RedactionCase{"assignment_needs_a_secret_word", "NB_BUCKET=photos region=auto",
                      "NB_BUCKET=photos region=auto"},
        RedactionCase{"assignment_any_case_and_pat", "gh_pat=ghp_123 Credentials=abc",
                      "gh_pat=*** Credentials=***"},
        RedactionCase{
            "signed_url_query",
            "https://b.example/o?X-Amz-Credential=AKID%2F2026&X-Amz-Signature=abcd&x-id=Get"
            "&AWSAccessKeyId=K1&Signature=S1",
            "https://b.example/o?X-Amz-Credential=***&X-Amz-Signature=***&x-id=Get"
            "&AWSAccessKeyId=***&Signature=***"},
        RedactionCase{"bearer_seven_characters_stays", "Authorization: Bearer abcdefg",
                      "Authorization: Bearer abcdefg"},
        RedactionCase{"bearer_eight_characters_masked", "authorization: bearer abcdefgh!tail",
                      "authorization: bearer ***!tail"},
        RedactionCase{"basic_credentials", "Authorization: Basic dXNlcjpwYXNz next",
                      "Authorization: Basic *** next"},
        RedactionCase{"command_line_options",
                      "juicefs --secret-key s3cr3t --access-key=AK1 --Token=t --user bob --verbose",
                      "juicefs --secret-key *** --access-key=*** --Token=*** --user *** --verbose"},
        RedactionCase{"json_members",
                      R"({"clientSecret": "abc", "token_x": "y", "count": 5, "password": null, )"
                      R"("accessKeyId":"AK1", "Access_Key": "z", "secretKey": "k"})",
                      R"({"clientSecret": "***", "token_x": "y", "count": 5, "password": null, )"
                      R"("accessKeyId":"***", "Access_Key": "***", "secretKey": "k"})"},
        RedactionCase{"access_key_ids", "long AKIAIOSFODNN7EXAMPLE temp ASIAIOSFODNN7EXAMPLE.",
                      "long AKIA*** temp AKIA***."},
        RedactionCase{"access_key_id_inside_a_word_stays",
                      "xAKIAIOSFODNN7EXAMPLE AKIAIOSFODNN7EXAMPLEX akiaiosfodnn7example",
                      "xAKIAIOSFODNN7EXAMPLE AKIAIOSFODNN7EXAMPLEX akiaiosfodnn7example"},
        RedactionCase{"rules_apply_in_order", "https://u:p@h/?token=abc",
                      "https://***@h/?token=***"},
        RedactionCase{"plain_text_untouched", "coordinator: open drive (backend juicefsFSKit)",
                      "coordinator: open drive (backend juicefsFSKit)"},
        RedactionCase{"invalid_utf8_passes_through", std::string("a\xff\xfe password=x \xc3"),
                      std::string("a\xff\xfe password=*** \xc3")}),
    [](const ::testing::TestParamInfo<RedactionCase>& info) {
        return std::string(info.param.name);
    });

// Its speed is bench/redaction's (one 1 MB line).
TEST(LogRedactor, LongSingleLineIsRedacted) {
    std::string line(200 * 1024, 'x');
    line += " password=hunter22 Bearer abcdefghijkl";
    EXPECT_EQ(LogRedactor::redact(line), std::string(200 * 1024, 'x') + " password=*** Bearer ***");
}

TEST(LogRedactor, HeldSecretsAreMaskedByValueWhereverTheyStand) {
    // Held for the rest of this process: the values are this test's own.
    LogRedactor::holdSecret("Zq7Secret-prose-42");
    LogRedactor::holdSecret("Zq7Secret-prose-42");  // once is enough
    LogRedactor::holdSecret("overlapping-AAAA");
    LogRedactor::holdSecret("AAAA-overlapped");
    LogRedactor::holdSecret("short7!");  // too short to hold
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"the secret you gave, Zq7Secret-prose-42, is wrong", "the secret you gave, ***, is wrong"},
        {"Zq7Secret-prose-42Zq7Secret-prose-42 and Zq7Secret-prose-42", "*** and ***"},
        {"xoverlapping-AAAA-overlappedx", "x***x"},
        {"a password=short7! and short7! stays", "a password=*** and short7! stays"},
        {"a near miss: Zq7Secret-prose-4 stays", "a near miss: Zq7Secret-prose-4 stays"},
        // The rules still run, after the values are masked.
        {"SECRET_KEY=Zq7Secret-prose-42 Bearer abcdefghijkl", "SECRET_KEY=*** Bearer ***"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogRedactor::redactForLog(c.in), c.out) << c.in;
    // redact() alone stays pure.
    EXPECT_EQ(LogRedactor::redact("value Zq7Secret-prose-42"), "value Zq7Secret-prose-42");
}

TEST(LogRedactor, HeldSecretsAreMaskedInTheSpellingsProgramsPrintThemIn) {
    const std::string secret = "wJalrXUtn/FEMI+K7MDENGbPxRfiCYHELD";
    auto hex = [](std::string_view bytes, const char* digits) {
        std::string out;
        for (char c : bytes) {
            out += digits[static_cast<unsigned char>(c) >> 4];
            out += digits[static_cast<unsigned char>(c) & 15];
        }
        return out;
    };
    LogRedactor::holdSecret(secret);
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"upper-cased", "key WJALRXUTN/FEMI+K7MDENGBPXRFICYHELD refused", "key *** refused"},
        {"lower-cased", "key wjalrxutn/femi+k7mdengbpxrficyheld refused", "key *** refused"},
        {"URL-encoded", "GET /x?k=wJalrXUtn%2FFEMI%2BK7MDENGbPxRfiCYHELD&y=1 failed",
         "GET /x?k=***&y=1 failed"},
        {"URL-encoded, lower-case hex", "k=wJalrXUtn%2fFEMI%2bK7MDENGbPxRfiCYHELD failed",
         "k=*** failed"},
        {"JSON-escaped", R"({"k":"wJalrXUtn\/FEMI+K7MDENGbPxRfiCYHELD","n":1})",
         R"({"k":"***","n":1})"},
        {"JSON \\u escape", R"(k: wJalrXUtn\u002fFEMI\u002BK7MDENGbPxRfiCYHELD.)", "k: ***."},
        {"wrapped over two lines", "line one wJalrXUtn/FEMI+\nK7MDENGbPxRfiCYHELD tail",
         "line one *** tail"},
        {"wrapped with an indent", "k = wJalrXUtn/FEMI+K7\r\n    MDENGbPxRfiCYHELD\nnext",
         "k = ***\nnext"},
        {"inside a base64 access:secret pair",
         "header=QUtJQUhFTERFWEFNUExFN1E6d0phbHJYVXRuL0ZFTUkrSzdNREVOR2JQeFJmaUNZSEVMRA== sent",
         "header=*** sent"},
        {"the first part at the end of one write", "juicefs said: wJalrXUtn/FEMI+K",
         "juicefs said: ***"},
        {"the rest at the start of the next", "7MDENGbPxRfiCYHELD was the key", "*** was the key"},
        {"parts inside a message stay", "a wJalrXUtn/FEMI+K here", "a wJalrXUtn/FEMI+K here"},
        {"hex, as Go's %x prints it", "key " + hex(secret, "0123456789abcdef") + " refused",
         "key *** refused"},
        {"hex, as Go's %X prints it", "key=" + hex(secret, "0123456789ABCDEF") + "\n",
         "key=***\n"},
        {"wrapped over two juicefs log lines",
         "2026/12/17 10:00:00.123456 juicefs[4242] <WARNING>: key wJalrXUtn/FEMI+ "
         "[mount@mount.go:598]\n"
         "2026/12/17 10:00:00.123457 juicefs[4242] <WARNING>: K7MDENGbPxRfiCYHELD refused",
         "2026/12/17 10:00:00.123456 juicefs[4242] <WARNING>: key *** refused"},
        {"wrapped over two lines of Go's standard log",
         "2026/12/17 10:00:00 wJalrXUtn/FEMI+K7\n2026/12/17 10:00:01 MDENGbPxRfiCYHELD",
         "2026/12/17 10:00:00 ***"},
        {"wrapped over two rclone log lines",
         "2026/12/17 10:00:00 ERROR : wJalrXUtn/FE\n2026/12/17 10:00:00 ERROR : "
         "MI+K7MDENGbPxRfiCYHELD\n",
         "2026/12/17 10:00:00 ERROR : ***\n"},
        {"the rest at the start of the next log line",
         "2026/12/17 10:00:00.123457 juicefs[4242] <INFO>: 7MDENGbPxRfiCYHELD was the key",
         "2026/12/17 10:00:00.123457 juicefs[4242] <INFO>: *** was the key"},
        {"the first part ending a log line, before its caller",
         "2026/12/17 10:00:00.123456 juicefs[4242] <INFO>: said wJalrXUtn/FEMI+K [a@a.go:1]",
         "2026/12/17 10:00:00.123456 juicefs[4242] <INFO>: said *** [a@a.go:1]"},
        {"a line that starts with no log prefix joins no part after its first words",
         "wJalrXUtn/FEMI+\nkey: K7MDENGbPxRfiCYHELD", "wJalrXUtn/FEMI+\nkey: K7MDENGbPxRfiCYHELD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogRedactor::redactForLog(c.in), c.out);
    }
}

TEST(LogRedactor, KeyringSecretsAreHeldWhateverTheirLengthAndNeverLetGo) {
    LogRedactor::holdSecret("pw7Abc!", LogRedactor::SecretSource::keyring);
    LogRedactor::holdSecret("keyring-item-held-first", LogRedactor::SecretSource::keyring);
    LogRedactor::holdSecret("other-value-held-first");
    // As many other values as are ever held, and then some.
    for (std::size_t i = 0; i < LogRedactor::mostHeldSecrets + 8; ++i)
        LogRedactor::holdSecret("filler-value-" + std::to_string(i) + "-xyzzy");
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"a 7-character keyring secret", "rsa passphrase pw7Abc! rejected",
         "rsa passphrase *** rejected"},
        {"in another case", "PASSPHRASE PW7ABC!", "PASSPHRASE ***"},
        {"but not inside a longer word", "xpw7Abc! stays", "xpw7Abc! stays"},
        {"the keyring's oldest value", "keyring-item-held-first leaked", "*** leaked"},
        {"the newest other value", "filler-value-71-xyzzy", "***"},
        {"the oldest other value was let go", "other-value-held-first is back",
         "other-value-held-first is back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogRedactor::redactForLog(c.in), c.out);
    }
    // What the error dialogs quote of a program's output is masked alike.
    EXPECT_EQ(outputTail("one\ntwo\njuicefs: bad key keyring-item-held-first\n", 2),
              "two\njuicefs: bad key ***");
}

}  // namespace
}  // namespace nimbrel
