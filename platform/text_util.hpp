#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// The pieces of `text` between separators, empty ones included ("a,,b" gives "a", "", "b").
std::vector<std::string_view> splitView(std::string_view text, char separator);

// The pieces of `text` between separators, empty ones left out.
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

// The pieces joined with `separator` between them.
template <class Strings>
std::string joined(const Strings& pieces, std::string_view separator) {
    std::string out;
    bool first = true;
    for (const auto& piece : pieces) {
        if (!first) out += separator;
        out += piece;
        first = false;
    }
    return out;
}

// ASCII character classes, independent of the locale; every byte of a multi-byte UTF-8
// character fails them all.
inline bool isAsciiLower(char c) {
    return c >= 'a' && c <= 'z';
}
inline bool isAsciiUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
inline bool isAsciiLetter(char c) {
    return isAsciiLower(c) || isAsciiUpper(c);
}
inline bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// Whether every byte of `text` is below 0x80 (an ASCII text is UTF-8 with nothing more to check).
bool isAscii(std::string_view text);

// `text` with its "%XX" escapes decoded (any byte value); none when an escape is malformed.
std::optional<std::string> decodePercentEscapes(std::string_view text);

// `text` without the leading and trailing characters found in `characters`.
std::string_view trimmed(std::string_view text, std::string_view characters = " \t");

// The control characters, Unicode's category Cc: C0 (U+0000 to U+001F), DEL (U+007F) and C1
// (U+0080 to U+009F).
constexpr bool isControlCharacter(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// A byte that is a control character on its own: C0 or DEL. A C1 control takes two bytes in
// UTF-8, and bytes 0x80 to 0x9F alone are parts of other characters.
constexpr bool isControlByte(char byte) {
    const auto b = static_cast<unsigned char>(byte);
    return b < 0x80 && isControlCharacter(b);
}

// Whether `text` holds a control byte (C0 or DEL). Such a value is refused wherever it would
// reach a header line, argv or the log: a NUL cuts an argument short, a line break splits a
// header or forges a log line.
bool containsControlCharacter(std::string_view text);

}  // namespace nimbrel
