#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Masks anything in a log message that looks like a credential: private-key blocks, user
// information in URLs, secret-looking assignments, signed-URL parameters, bearer and basic
// credentials, secret command-line options, secret JSON members and access-key identifiers.
// Linear time (RE2), safe on very long lines. Pure and thread-safe.
struct LogRedactor {
    static std::string redact(std::string_view text);
};

}  // namespace nimbrel
