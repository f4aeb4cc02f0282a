#include "core/log_redactor.hpp"

#include <re2/re2.h>

#include <memory>
#include <vector>

namespace nimbrel {

namespace {

struct Rule {
    std::unique_ptr<RE2> pattern;
    std::string replacement;  // RE2 rewrite: \1 is the first group
};

// Applied in order; each replaces every non-overlapping match. Latin-1 mode keeps matching
// byte-wise, so arbitrary (even invalid UTF-8) input passes through untouched outside matches.
std::vector<Rule> buildRules() {
    static const char* const table[][2] = {
        // Private-key blocks, across lines, to the nearest END marker.
        {R"re(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)re",
         "-----REDACTED PRIVATE KEY-----"},
        // User information in URLs.
        {R"re(://[^/\s@]+@)re", "://***@"},
        // Secret-looking assignments.
        {R"re((?i)\b([A-Z0-9_]*(?:SECRET|PASSWORD|PASSWD|PASSPHRASE|TOKEN|ACCESS_KEY|KEY_ID|_PAT|CREDENTIALS?)[A-Z0-9_]*)=(?:"[^"]*"|'[^']*'|[^\s"',&]+))re",
         R"re(\1=***)re"},
        // Signed-URL parameters.
        {R"re((?i)\b(AWSAccessKeyId|Signature|Credential|X-Amz-Credential|X-Amz-Signature|X-Amz-Security-Token)=(?:"[^"]*"|'[^']*'|[^\s"',&]+))re",
         R"re(\1=***)re"},
        // Bearer credentials of eight or more characters.
        {R"re((?i)\b(Bearer)\s+[A-Za-z0-9._~+/=-]{8,})re", R"re(\1 ***)re"},
        // Basic credentials after an authorization header name.
        {R"re((?i)(Authorization:\s*Basic\s+)\S+)re", R"re(\1***)re"},
        // Secret command-line options.
        {R"re((?i)(--(?:secret-key|access-key|session-token|password|passphrase|token|user)[ =])\S+)re",
         R"re(\1***)re"},
        // Secret-looking JSON members with a string value.
        {R"re((?i)("[A-Za-z0-9_-]*(?:secret|password|passphrase|token|access_?key(?:_?id)?)"\s*:\s*)"[^"]*")re",
         R"re(\1"***")re"},
        // Long-term and temporary access-key identifiers, as whole words.
        {R"re(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)re", "AKIA***"},
    };
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    std::vector<Rule> rules;
    for (const auto& entry : table) {
        auto re = std::make_unique<RE2>(entry[0], options);
        if (!re->ok()) std::abort();  // the patterns are fixed; a failure is a programming error
        rules.push_back({std::move(re), entry[1]});
    }
    return rules;
}

const std::vector<Rule>& rules() {
    // Never destroyed: detached threads may still log while statics are torn down.
    static const std::vector<Rule>* built = new std::vector<Rule>(buildRules());
    return *built;
}

}  // namespace

std::string LogRedactor::redact(std::string_view text) {
    std::string out(text);
    for (const auto& rule : rules()) RE2::GlobalReplace(&out, *rule.pattern, rule.replacement);
    return out;
}

}  // namespace nimbrel
