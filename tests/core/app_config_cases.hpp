#pragma once

// config.json's texts and what must come of each, read by the application (parseAppConfig) and
// by the drive scripts (drive-settings.sh): one table for both, so the two readers cannot part.

#include <string>
#include <vector>

#include "core/app_config.hpp"

namespace nimbrel::test {

struct AppConfigCase {
    std::string text;     // the file's whole content
    std::string account;  // empty: the built-in one
    std::string problem;  // exactly; empty: nothing to say
};

inline std::vector<AppConfigCase> appConfigCases() {
    const std::string bad = appConfigBadAccountID;
    const std::string notObject = appConfigNotAnObject;
    const std::string bom = "\xEF\xBB\xBF";
    return {
        {"", "", ""},
        {" \n", "", ""},
        {"{}", "", ""},
        {R"({"r2AccountID": "0123abcdEF"})", "0123abcdEF", ""},
        {R"({"r2AccountID": ")" + std::string(64, 'b') + "\"}", std::string(64, 'b'), ""},
        {bom + R"({"r2AccountID": "b0m"})", "b0m", ""},
        // A later member of the same name wins, on both sides.
        {R"({"r2AccountID": 1, "r2AccountID": "abc"})", "abc", ""},
        // Only a JSON string of 1-64 ASCII letters and digits: a number reads as no account.
        {R"({"r2AccountID": 123})", "", bad},
        {R"({"r2AccountID": 1.5})", "", bad},
        {R"({"r2AccountID": true})", "", bad},
        {R"({"r2AccountID": null})", "", bad},
        {R"({"r2AccountID": ["abc"]})", "", bad},
        {R"({"r2AccountID": {"id": "abc"}})", "", bad},
        {R"({"r2AccountID": ""})", "", bad},
        {R"({"r2AccountID": ")" + std::string(65, 'a') + "\"}", "", bad},
        {R"({"r2AccountID": "ab-cd"})", "", bad},
        {R"({"r2AccountID": "ab/../cd"})", "", bad},
        {R"({"r2AccountID": "abc\n"})", "", bad},
        {R"({"r2AccountID": "caf\u00e9"})", "", bad},
        {"{\"r2AccountID\": \"caf\xC3\xA9\"}", "", bad},
        {"{\"r2AccountID\": \"\xEF\xBC\xA1\xEF\xBC\xA2\"}", "", bad},  // fullwidth letters
        // Unknown keys are named, in key order, each in its JSON form; the good key still counts.
        {R"({"r2AccountId": "abc"})", "", R"(unknown key "r2AccountId" left out)"},
        {R"({"r2AccountID": "abc", "dashboard": 1})", "abc",
         R"(unknown key "dashboard" left out)"},
        {R"({"zeta": 1, "r2AccountID": 7, "alpha": 2})", "",
         R"(unknown key "alpha" left out; )" + bad + R"(; unknown key "zeta" left out)"},
        {R"({"a\nb": 1})", "", R"(unknown key "a\nb" left out)"},
        // What the application's JSON reader refuses.
        {R"(["r2AccountID", "abc"])", "", notObject},
        {R"("abc")", "", notObject},
        {R"({"r2AccountID": "abc")", "", notObject},
        {R"({"r2AccountID": "abc"} {})", "", notObject},
        {"r2AccountID=abc", "", notObject},
        {R"({"r2AccountID": NaN})", "", notObject},
        {R"({"r2AccountID": "abc", "x": 1e400})", "", notObject},
        {R"({"r2AccountID": "abc", "x": "\ud800"})", "", notObject},
        {"{\"r2AccountID\": \"ab\xFF\"}", "", notObject},
        {bom, "", notObject},
        {std::string(100000, '[') + std::string(100000, ']'), "", notObject},
    };
}

}  // namespace nimbrel::test
