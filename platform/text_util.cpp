/*
 * Splits, trims, checks and decodes text without locale or shared state. The views returned by the
 * splitting and trimming functions point into the caller's text, so they last only as long as its
 * storage; decodePercentEscapes builds a new string instead.
 */
#include "platform/text_util.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace nimbrel {

std::vector<std::string_view> splitView(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        // What follows the last separator is a piece too, so there is always at least one: ""
        // gives one empty piece, and "a," gives "a" and "".
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (auto piece : splitView(text, separator)) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    return pieces;
}

bool isAscii(std::string_view text) {
    // Eight bytes at a time: the usual text is long and all ASCII.
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        // memcpy works at any alignment. The mask holds the top bit of each byte, so byte order
        // makes no difference.
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

std::string_view trimmed(std::string_view text, std::string_view characters) {
    std::size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    std::size_t last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

namespace {

int hexValue(char c) {
    if (isAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> decodePercentEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two digits must follow: in "a%4" i is 1 and the size 3, so 3 >= 3 ends it.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, a slash; "%00" puts a NUL byte in the result.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

bool containsControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), isControlByte);
}

}  // namespace nimbrel
