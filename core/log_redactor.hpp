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

    // Where a held value comes from. A keyring item is a secret whatever its length and is held
    // for the life of the process; any other value is held only from shortestHeldSecret
    // characters on, and at most mostHeldSecrets of them (holding one more lets the oldest go).
    enum class SecretSource { other, keyring };
    static constexpr std::size_t shortestHeldSecret = 8;
    static constexpr std::size_t mostHeldSecrets = 64;
    // A secret value this process now holds (a storage key or token read from the keyring or
    // handed to a script): from now on redactForLog masks every occurrence of it, whatever
    // surrounds it, also in prose no rule recognises, and in the spellings programs print it in:
    // any letter case, percent-encoded, JSON-escaped, broken over lines, inside base64 (an
    // encoded "access:secret" pair goes whole), and cut in two at the end of one message and
    // the start of the next. A value shorter than shortestHeldSecret is masked only where it
    // stands as a whole word. Thread-safe.
    static void holdSecret(std::string_view value, SecretSource source = SecretSource::other);
    // What the mount log writes and what error texts show of outside programs' output: every
    // held secret masked with the rules' mask ("***"), then redact(). Thread-safe.
    static std::string redactForLog(std::string_view text);
};

}  // namespace nimbrel
