// The secret values a process holds, masked by value in what it logs or shows.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log_redactor.hpp"

namespace nimbrel {

namespace {

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAsciiWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A character of base64 text before its padding, in either alphabet.
bool isBase64Char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '-' || c == '_';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    return out;
}

// The base64 characters that a value alone decides wherever it stands in an encoded text (one
// string per position modulo three, and the URL-safe alphabet's too): what is left of a key
// inside an encoded "access:secret" pair.
std::vector<std::string> base64Pieces(std::string_view value) {
    // Shorter pieces would turn up by chance in other encoded data.
    constexpr std::size_t shortestPiece = 6;
    std::vector<std::string> pieces;
    for (std::size_t offset = 0; offset < 3; ++offset) {
        std::string padded(offset, '\0');
        padded += value;
        padded += std::string(2, '\0');
        const std::string encoded = base64(padded);
        const std::size_t first = (8 * offset + 5) / 6;
        const std::size_t end = 8 * (offset + value.size()) / 6;
        if (end <= first || end - first < shortestPiece) continue;
        std::string piece = encoded.substr(first, end - first);
        std::string urlSafe = piece;
        std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
        std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
        if (urlSafe != piece) pieces.push_back(std::move(urlSafe));
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

struct HeldValue {
    std::string lowered;  // compared without regard to ASCII case
    std::vector<std::string> base64;
    bool keyring = false;
};

using Values = std::vector<HeldValue>;

struct HeldSecrets {
    std::mutex mutex;
    // Replaced whole on every change, so a reader copies one pointer under the lock and scans
    // without it.
    std::shared_ptr<const Values> values = std::make_shared<const Values>();
    std::atomic<bool> any{false};
};

HeldSecrets& held() {
    // Never destroyed: the log queue's thread may still write while statics go.
    static auto* secrets = new HeldSecrets;
    return *secrets;
}

// The text as programs spell it around a value: percent-escapes and JSON escapes decoded, line
// breaks (and the indentation after them) taken out. `from` and `to` give each character's bytes
// in the original text.
struct DecodedView {
    std::string text;
    std::vector<std::size_t> from;
    std::vector<std::size_t> to;
};

bool needsDecoding(std::string_view text) {
    for (char c : text) {
        if (c == '%' || c == '\\' || c == '\n' || c == '\r') return true;
    }
    return false;
}

DecodedView decode(std::string_view text) {
    DecodedView view;
    view.text.reserve(text.size());
    view.from.reserve(text.size());
    view.to.reserve(text.size());
    auto put = [&](char c, std::size_t start, std::size_t end) {
        view.text += c;
        view.from.push_back(start);
        view.to.push_back(end);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            put(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])), i, i + 3);
            i += 3;
        } else if (c == '\\' && i + 1 < text.size() &&
                   (text[i + 1] == '/' || text[i + 1] == '\\' || text[i + 1] == '"')) {
            put(text[i + 1], i, i + 2);
            i += 2;
        } else if (c == '\\' && i + 5 < text.size() && text[i + 1] == 'u' &&
                   hexValue(text[i + 2]) == 0 && hexValue(text[i + 3]) == 0 &&
                   hexValue(text[i + 4]) >= 0 && hexValue(text[i + 4]) < 8 &&
                   hexValue(text[i + 5]) >= 0) {
            put(static_cast<char>(hexValue(text[i + 4]) * 16 + hexValue(text[i + 5])), i, i + 6);
            i += 6;
        } else if (c == '\n' || c == '\r') {
            ++i;
            while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        } else {
            put(c, i, i + 1);
            ++i;
        }
    }
    return view;
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Where the held values stand in `text` (already decoded, if at all) and `lowered` (the same,
// lower-cased).
void findValues(const Values& values, std::string_view text, std::string_view lowered,
                Spans& spans) {
    // A base64 piece only fits in a run of base64 characters at least as long: most messages
    // have none that long.
    std::size_t longestRun = 0;
    for (std::size_t i = 0, run = 0; i < text.size(); ++i) {
        run = isBase64Char(text[i]) ? run + 1 : 0;
        longestRun = std::max(longestRun, run);
    }
    for (const auto& value : values) {
        const std::string& needle = value.lowered;
        // Values shorter than the floor count only where they stand as a whole word: a short
        // passphrase would otherwise mask pieces of ordinary words.
        const bool wholeWordOnly = needle.size() < LogRedactor::shortestHeldSecret;
        std::size_t at = 0;
        while (at + needle.size() <= lowered.size()) {
            const void* hit =
                ::memmem(lowered.data() + at, lowered.size() - at, needle.data(), needle.size());
            if (!hit) break;
            const auto start =
                static_cast<std::size_t>(static_cast<const char*>(hit) - lowered.data());
            const std::size_t end = start + needle.size();
            at = start + 1;
            if (wholeWordOnly && ((isAsciiWordChar(needle.front()) && start > 0 &&
                                   isAsciiWordChar(lowered[start - 1])) ||
                                  (isAsciiWordChar(needle.back()) && end < lowered.size() &&
                                   isAsciiWordChar(lowered[end]))))
                continue;
            spans.emplace_back(start, end);
        }
        // Inside base64: the whole encoded run goes, whatever else it holds (an access key
        // beside the secret).
        for (const auto& piece : value.base64) {
            if (piece.size() > longestRun) continue;
            std::size_t from = 0;
            while (from + piece.size() <= text.size()) {
                const void* hit =
                    ::memmem(text.data() + from, text.size() - from, piece.data(), piece.size());
                if (!hit) break;
                auto start = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
                auto end = start + piece.size();
                while (start > 0 && isBase64Char(text[start - 1])) --start;
                while (end < text.size() && isBase64Char(text[end])) ++end;
                while (end < text.size() && text[end] == '=') ++end;
                spans.emplace_back(start, end);
                from = end;
            }
        }
    }
}

// A value cut in two by separate writes: the end of one message holds its first part, the
// start of the next its rest. Parts shorter than this stay (they match by chance too often).
std::size_t shortestPart(std::size_t valueSize) {
    return std::max<std::size_t>(4, std::min<std::size_t>(6, valueSize / 2));
}

void findCutValues(const Values& values, std::string_view lowered, Spans& spans) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t first = 0;
    while (first < lowered.size() && blank(lowered[first])) ++first;
    std::size_t last = lowered.size();
    while (last > first && blank(lowered[last - 1])) --last;
    const std::string_view body = lowered.substr(first, last - first);
    for (const auto& value : values) {
        const std::string& v = value.lowered;
        if (v.size() < LogRedactor::shortestHeldSecret) continue;
        const std::size_t least = shortestPart(v.size());
        if (body.size() < least) continue;
        const std::size_t most = std::min(v.size() - 1, body.size());
        // The message starts with the value's last k characters: the longest such k. Only
        // places in the value that hold the message's first character are tried.
        for (std::size_t k = most; k >= least; --k) {
            if (v[v.size() - k] != body.front()) continue;
            if (body.compare(0, k, v, v.size() - k, k) == 0) {
                spans.emplace_back(first, first + k);
                break;
            }
        }
        // The message ends with the value's first k characters.
        for (std::size_t k = most; k >= least; --k) {
            if (v[k - 1] != body.back()) continue;
            if (body.compare(body.size() - k, k, v, 0, k) == 0) {
                spans.emplace_back(last - k, last);
                break;
            }
        }
    }
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

}  // namespace

void LogRedactor::holdSecret(std::string_view value, SecretSource source) {
    const bool keyring = source == SecretSource::keyring;
    if (value.empty() || (!keyring && value.size() < shortestHeldSecret)) return;
    HeldValue next{lowered(value), base64Pieces(value), keyring};
    auto& h = held();
    std::lock_guard lock(h.mutex);
    auto values = std::make_shared<Values>(*h.values);
    auto same = std::find_if(values->begin(), values->end(),
                             [&](const HeldValue& v) { return v.lowered == next.lowered; });
    if (same != values->end()) {
        if (!keyring || same->keyring) return;
        // Known now to be the keyring's: it is never let go.
        same->keyring = true;
    } else {
        if (!keyring) {
            // Only values not known to be secret are let go for newer ones.
            const auto others = std::count_if(values->begin(), values->end(),
                                              [](const HeldValue& v) { return !v.keyring; });
            if (static_cast<std::size_t>(others) >= mostHeldSecrets) {
                values->erase(std::find_if(values->begin(), values->end(),
                                           [](const HeldValue& v) { return !v.keyring; }));
            }
        }
        values->push_back(std::move(next));
    }
    h.values = std::move(values);
    h.any.store(true, std::memory_order_release);
}

std::string LogRedactor::redactForLog(std::string_view text) {
    auto& h = held();
    if (!h.any.load(std::memory_order_acquire)) return redact(text);
    std::shared_ptr<const Values> values;
    {
        std::lock_guard lock(h.mutex);
        values = h.values;
    }
    Spans spans;
    const std::string lower = lowered(text);
    findValues(*values, text, lower, spans);
    findCutValues(*values, lower, spans);
    // A line feed that ends the message joins nothing.
    std::string_view body = text;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (needsDecoding(body)) {
        // The same values once more in the text as decoded, mapped back onto its bytes.
        const DecodedView view = decode(body);
        const std::string decodedLower = lowered(view.text);
        Spans decoded;
        findValues(*values, view.text, decodedLower, decoded);
        findCutValues(*values, decodedLower, decoded);
        for (auto [start, end] : decoded) spans.emplace_back(view.from[start], view.to[end - 1]);
    }
    if (spans.empty()) return redact(text);
    // Every occurrence, overlapping ones joined: each run becomes one mask.
    std::sort(spans.begin(), spans.end());
    std::string masked;
    masked.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size();) {
        auto [start, end] = spans[i];
        for (++i; i < spans.size() && spans[i].first <= end; ++i)
            end = std::max(end, spans[i].second);
        masked.append(text, copied, start - copied);
        masked += "***";
        copied = end;
    }
    masked.append(text, copied);
    return redact(masked);
}

}  // namespace nimbrel
