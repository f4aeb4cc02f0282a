#pragma once

#include <cstddef>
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

    // Values shorter than this are never held: they would mask ordinary words.
    static constexpr std::size_t shortestHeldSecret = 8;
    // The most values held at once; holding one more lets the oldest go.
    static constexpr std::size_t mostHeldSecrets = 64;
    // A secret value this process now holds (a storage key or token read from the keychain or
    // handed to a script): from now on redactForLog masks every occurrence of it, whatever
    // surrounds it, also in prose no rule recognises. Thread-safe.
    static void holdSecret(std::string_view value);
    // What the mount log writes: every held secret masked with the rules' mask ("***"), then
    // redact(). Thread-safe.
    static std::string redactForLog(std::string_view text);
};

}  // namespace nimbrel
