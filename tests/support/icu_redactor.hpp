#pragma once

// The nine redaction rules as ICU regular expressions, the syntax they are written in (\s is
// White_Space, \b a Unicode word boundary, (?i) Unicode case folding), with their replacement
// templates, applied in order. The redactor's tests check it against them and its benchmark
// measures it beside them. Header only: it needs ICU, not GoogleTest.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::test {

struct RedactionRule {
    const char* pattern;
    const char* replacement;  // ICU's template: $1 is the first group
};

inline constexpr RedactionRule kRedactionRules[] = {
    {R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)",
     "-----REDACTED PRIVATE KEY-----"},
    {R"(://[^/\s@]+@)", "://***@"},
    {R"re((?i)\b([A-Z0-9_]*(?:SECRET|PASSWORD|PASSWD|PASSPHRASE|TOKEN|ACCESS_KEY|KEY_ID|_PAT|CREDENTIALS?)[A-Z0-9_]*)=(?:"[^"]*"|'[^']*'|[^\s"',&]+))re",
     "$1=***"},
    {R"re((?i)\b(AWSAccessKeyId|Signature|Credential|X-Amz-Credential|X-Amz-Signature|X-Amz-Security-Token)=(?:"[^"]*"|'[^']*'|[^\s"',&]+))re",
     "$1=***"},
    {R"((?i)\b(Bearer)\s+[A-Za-z0-9._~+/=-]{8,})", "$1 ***"},
    {R"((?i)(Authorization:\s*Basic\s+)\S+)", "$1***"},
    {R"((?i)(--(?:secret-key|access-key|session-token|password|passphrase|token|user)[ =])\S+)",
     "$1***"},
    {R"re((?i)("[A-Za-z0-9_-]*(?:secret|password|passphrase|token|access_?key(?:_?id)?)"\s*:\s*)"[^"]*")re",
     R"($1"***")"},
    {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", "AKIA***"},
};

// The rules run by ICU, each replacing all its matches in what the one before left.
class IcuRedactor {
public:
    IcuRedactor() {
        for (const auto& rule : kRedactionRules) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where;
            std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
                icu::UnicodeString::fromUTF8(rule.pattern), 0, where, status));
            if (U_FAILURE(status))
                throw std::runtime_error(std::string("ICU pattern: ") + u_errorName(status));
            rules_.push_back({std::move(pattern), icu::UnicodeString::fromUTF8(rule.replacement)});
        }
    }

    std::string redact(const std::string& utf8) const {
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
        for (const auto& rule : rules_) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(text, status));
            text = matcher->replaceAll(rule.replacement, status);
            if (U_FAILURE(status))
                throw std::runtime_error(std::string("ICU replace: ") + u_errorName(status));
        }
        std::string out;
        text.toUTF8String(out);
        return out;
    }

private:
    struct Rule {
        std::unique_ptr<icu::RegexPattern> pattern;
        icu::UnicodeString replacement;
    };
    std::vector<Rule> rules_;
};

}  // namespace nimbrel::test
