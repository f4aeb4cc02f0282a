#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/log_redactor.hpp"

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

TEST(LogRedactor, LongSingleLineIsRedactedQuickly) {
    std::string line(200 * 1024, 'x');
    line += " password=hunter22 Bearer abcdefghijkl";
    auto start = std::chrono::steady_clock::now();
    auto out = LogRedactor::redact(line);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out, std::string(200 * 1024, 'x') + " password=*** Bearer ***");
    EXPECT_LT(elapsed, std::chrono::seconds(2));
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
        {"a near miss: Zq7Secret-prose-4", "a near miss: Zq7Secret-prose-4"},
        // The rules still run, after the values are masked.
        {"SECRET_KEY=Zq7Secret-prose-42 Bearer abcdefghijkl", "SECRET_KEY=*** Bearer ***"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogRedactor::redactForLog(c.in), c.out) << c.in;
    // redact() alone stays pure.
    EXPECT_EQ(LogRedactor::redact("value Zq7Secret-prose-42"), "value Zq7Secret-prose-42");
}

}  // namespace
}  // namespace nimbrel
