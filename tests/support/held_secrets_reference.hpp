#pragma once

// The held-value masking done the plain way: each value, and each of its spellings, looked for
// in the text on its own with std::string_view::find (as the mount log did before it read the
// text once for all of them). The matcher's tests compare it with SecretMatcher::mask on many
// values and texts; its benchmark measures it beside it. Header only.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::test {

class ReferenceSecretMasker {
public:
    explicit ReferenceSecretMasker(std::vector<std::string> values) {
        for (auto& value : values) {
            if (value.empty()) continue;
            values_.push_back({lower(value), hexOf(value), pieces(value)});
        }
    }

    std::string mask(std::string_view text) const {
        if (values_.empty()) return std::string(text);
        Spans spans;
        find(text, spans);
        std::string_view body = text;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
        if (body.find_first_of("%\\\n\r") != std::string_view::npos) {
            Decoded view = decode(body);
            Spans decoded;
            find(view.text, decoded);
            for (auto [start, end] : decoded)
                spans.emplace_back(view.from[start], view.to[end - 1]);
        }
        std::sort(spans.begin(), spans.end());
        std::string out;
        std::size_t copied = 0;
        for (std::size_t i = 0; i < spans.size();) {
            auto [start, end] = spans[i];
            for (++i; i < spans.size() && spans[i].first <= end; ++i)
                end = std::max(end, spans[i].second);
            out.append(text, copied, start - copied);
            out += "***";
            copied = end;
        }
        out.append(text, copied);
        return out;
    }

private:
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Value {
        std::string lowered;
        std::string hex;  // lower case, as the text is compared
        std::vector<std::string> base64;
    };
    struct Decoded {
        std::string text;
        std::vector<std::size_t> from, to;
    };
    static constexpr std::size_t kFloor = 8;  // LogRedactor::shortestHeldSecret

    static std::string lower(std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    static bool word(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    }
    static bool base64Char(char c) { return word(c) || c == '+' || c == '/' || c == '-'; }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    static std::string hexOf(std::string_view value) {
        std::string out;
        for (char c : value) {
            static const char* digits = "0123456789abcdef";
            out += digits[static_cast<unsigned char>(c) / 16];
            out += digits[static_cast<unsigned char>(c) % 16];
        }
        return out;
    }

    // A Go log line's prefix (the standard logger's time stamp, then juicefs's "name[pid]
    // <LEVEL>: ", rclone's "LEVEL : " or "file.go:N: " if one follows) at the start of `t`, and
    // juicefs's caller " [func@file.go:N]" at its end: their lengths, 0 when none.
    static std::size_t prefixLength(std::string_view t) {
        std::size_t i = 0;
        // Reads a run of characters `in` accepts at i (at least `least`), or a literal.
        auto run = [&](auto in, std::size_t least, std::size_t most = std::string_view::npos) {
            std::size_t n = 0;
            while (i + n < t.size() && n < most && in(t[i + n])) ++n;
            if (n < least) return false;
            i += n;
            return true;
        };
        auto literal = [&](std::string_view s) {
            if (t.substr(i, s.size()) != s) return false;
            i += s.size();
            return true;
        };
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
        if (!(run(digit, 4, 4) && literal("/") && run(digit, 2, 2) && literal("/") &&
              run(digit, 2, 2) && literal(" ") && run(digit, 2, 2) && literal(":") &&
              run(digit, 2, 2) && literal(":") && run(digit, 2, 2)))
            return 0;
        if (const std::size_t at = i; !(literal(".") && run(digit, 1))) i = at;
        if (!literal(" ")) return 0;
        const std::size_t stamp = i;
        // juicefs, rclone, Go's log with a file name: the first that fits.
        if (run([](char c) { return c != ' ' && c != '[' && c != ']'; }, 1) && literal("[") &&
            run(digit, 1) && literal("] <") && run(capital, 1) && literal(">: "))
            return i;
        i = stamp;
        if (run(capital, 1) && run([](char c) { return c == ' '; }, 0) && literal(": ")) return i;
        i = stamp;
        const std::size_t name = i;
        if (run([&](char c) { return word(c) || c == '.' || c == '-'; }, 3) &&
            t.substr(name, i - name).ends_with(".go") && literal(":") && run(digit, 1) &&
            literal(": "))
            return i;
        return stamp;
    }
    static std::size_t callerLength(std::string_view t) {
        // " [" NAME "@" ... ":" DIGITS "]" at the very end, with no blank, bracket, escape or
        // line break inside.
        if (!t.ends_with("]")) return 0;
        const std::size_t open = t.rfind(" [");
        if (open == std::string_view::npos) return 0;
        const std::string_view inner = t.substr(open + 2, t.size() - open - 3);
        const std::size_t colon = inner.rfind(':');
        if (colon == std::string_view::npos || colon + 1 == inner.size()) return 0;
        for (char c : inner.substr(colon + 1))
            if (c < '0' || c > '9') return 0;
        for (char c : inner)
            if (std::string_view(" []%\\\n\r").find(c) != std::string_view::npos) return 0;
        if (inner.substr(0, colon).find('@') == std::string_view::npos) return 0;
        return t.size() - open;
    }

    // Every stretch of base64 characters the value alone decides, at each of the three offsets
    // it can stand at, in the standard and the URL-safe alphabet; six characters at least.
    static std::vector<std::string> pieces(std::string_view value) {
        static const char* alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::vector<std::string> out;
        for (std::size_t offset = 0; offset < 3; ++offset) {
            std::string bytes =
                std::string(offset, '\0') + std::string(value) + std::string(2, '\0');
            std::string encoded;
            for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
                unsigned g = unsigned(static_cast<unsigned char>(bytes[i])) << 16 |
                             unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                             unsigned(static_cast<unsigned char>(bytes[i + 2]));
                for (int shift = 18; shift >= 0; shift -= 6) encoded += alphabet[(g >> shift) & 63];
            }
            const std::size_t first = (8 * offset + 5) / 6;
            const std::size_t end = 8 * (offset + value.size()) / 6;
            if (end <= first || end - first < 6) continue;
            std::string piece = encoded.substr(first, end - first);
            std::string urlSafe = piece;
            std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
            std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
            if (urlSafe != piece) out.push_back(urlSafe);
            out.push_back(piece);
        }
        return out;
    }

    static Decoded decode(std::string_view t) {
        Decoded d;
        auto put = [&](char c, std::size_t s, std::size_t e) {
            d.text += c;
            d.from.push_back(s);
            d.to.push_back(e);
        };
        std::size_t i = 0, lineStart = 0;
        while (i < t.size()) {
            if (t[i] == '%' && i + 2 < t.size() && hex(t[i + 1]) >= 0 && hex(t[i + 2]) >= 0) {
                put(static_cast<char>(hex(t[i + 1]) * 16 + hex(t[i + 2])), i, i + 3);
                i += 3;
            } else if (t[i] == '\\' && i + 1 < t.size() &&
                       (t[i + 1] == '/' || t[i + 1] == '\\' || t[i + 1] == '"')) {
                put(t[i + 1], i, i + 2);
                i += 2;
            } else if (t[i] == '\\' && i + 5 < t.size() && t[i + 1] == 'u' && hex(t[i + 2]) == 0 &&
                       hex(t[i + 3]) == 0 && hex(t[i + 4]) >= 0 && hex(t[i + 4]) < 8 &&
                       hex(t[i + 5]) >= 0) {
                put(static_cast<char>(hex(t[i + 4]) * 16 + hex(t[i + 5])), i, i + 6);
                i += 6;
            } else if (t[i] == '\n' || t[i] == '\r') {
                // The caller ending the line and the log prefix starting the next one go too.
                const std::size_t caller = callerLength(t.substr(lineStart, i - lineStart));
                if (caller > 0) {
                    d.text.resize(d.text.size() - caller);
                    d.from.resize(d.text.size());
                    d.to.resize(d.text.size());
                }
                while (i < t.size() && (t[i] == '\n' || t[i] == '\r')) ++i;
                while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
                i += prefixLength(t.substr(i));
                lineStart = i;
            } else {
                put(t[i], i, i + 1);
                ++i;
            }
        }
        return d;
    }

    void find(std::string_view text, Spans& spans) const {
        const std::string lowered = lower(text);
        const std::string_view l = lowered;
        for (const auto& value : values_) {
            const std::string& v = value.lowered;
            // Every occurrence, in any letter case; a short value only as a whole word.
            for (auto at = l.find(v); at != std::string_view::npos; at = l.find(v, at + 1)) {
                const std::size_t end = at + v.size();
                if (v.size() < kFloor && ((word(v.front()) && at > 0 && word(l[at - 1])) ||
                                          (word(v.back()) && end < l.size() && word(l[end]))))
                    continue;
                spans.emplace_back(at, end);
            }
            // Its hex, in either case; a short one only as a whole word.
            for (auto at = l.find(value.hex); at != std::string_view::npos;
                 at = l.find(value.hex, at + 1)) {
                const std::size_t end = at + value.hex.size();
                if (value.hex.size() < kFloor &&
                    ((at > 0 && word(l[at - 1])) || (end < l.size() && word(l[end]))))
                    continue;
                spans.emplace_back(at, end);
            }
            // A base64 piece: the whole run of base64 characters around it, and its padding.
            for (const auto& piece : value.base64) {
                for (auto at = text.find(piece); at != std::string_view::npos;
                     at = text.find(piece, at + 1)) {
                    std::size_t start = at, end = at + piece.size();
                    while (start > 0 && base64Char(text[start - 1])) --start;
                    while (end < text.size() && base64Char(text[end])) ++end;
                    while (end < text.size() && text[end] == '=') ++end;
                    spans.emplace_back(start, end);
                }
            }
        }
        // A value cut in two: the text (without blanks around it) starts with its last k
        // characters or ends with its first k, the longest k from a few characters up to all
        // but one.
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        std::size_t first = 0, last = l.size();
        while (first < last && blank(l[first])) ++first;
        first += prefixLength(text.substr(first));
        while (last > first && blank(l[last - 1])) --last;
        if (const std::size_t caller = callerLength(text.substr(first, last - first)); caller > 0) {
            last -= caller;
            while (last > first && blank(l[last - 1])) --last;
        }
        const std::string_view body = l.substr(first, last - first);
        for (const auto& value : values_) {
            const std::string_view v = value.lowered;
            if (v.size() < kFloor) continue;
            const std::size_t least =
                std::max<std::size_t>(4, std::min<std::size_t>(6, v.size() / 2));
            for (std::size_t k = std::min(v.size() - 1, body.size()); k >= least; --k) {
                if (body.substr(0, k) == v.substr(v.size() - k)) {
                    spans.emplace_back(first, first + k);
                    break;
                }
            }
            for (std::size_t k = std::min(v.size() - 1, body.size()); k >= least; --k) {
                if (body.substr(body.size() - k) == v.substr(0, k)) {
                    spans.emplace_back(last - k, last);
                    break;
                }
            }
        }
    }

    std::vector<Value> values_;
};

}  // namespace nimbrel::test
