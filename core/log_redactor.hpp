#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Masks anything in a log message that looks like a credential: private-key blocks, user
// information in URLs, secret-looking assignments, signed-URL parameters, bearer and basic
// credentials, secret command-line options, secret JSON members and access-key identifiers.
// The rules read the text as Unicode (White_Space for spaces, Unicode word boundaries and case
// folding); bytes that are not UTF-8 count as U+FFFD and are kept as they are outside what is
// masked. Each rule starts from a literal it must contain and matches there (RE2, linear time), so
// long lines and long texts cost about the same per byte. Pure and thread-safe.
struct LogRedactor {
    static std::string redact(std::string_view text);
};

}  // namespace nimbrel
