#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Masks anything in a log message that looks like a credential: private-key blocks, user
// information in URLs, secret-looking assignments, signed-URL parameters, bearer and basic
// credentials, secret command-line options, secret JSON members and access-key identifiers.
// The rules read the text as Unicode (White_Space for spaces, Unicode word boundaries and case
// folding); bytes that are not UTF-8 count as U+FFFD and are kept as they are outside what is
// masked. One pass finds where any rule's literal stands; each rule then matches only there (by
// hand over ASCII, RE2 where other characters take part; linear time), and a long text goes a
// line at a time, so long lines, long texts and single lines cost about the same per byte. Pure
// and thread-safe.
struct LogRedactor {
    static std::string redact(std::string_view text);
};

}  // namespace nimbrel
