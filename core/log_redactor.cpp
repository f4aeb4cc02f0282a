#include "core/log_redactor.hpp"

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define NB_REDACTOR_AVX2 1
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <string>

#include "platform/text_util.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "core/log_redactor.inc"

// ---- Characters -------------------------------------------------------------------------------
//
// The rules read their text as Unicode: \s is any White_Space character, \b a Unicode word
// boundary and (?i) folds case by Unicode rules, so "Bearer" after a no-break space and "TOKEN"
// spelt with a Kelvin sign are found. Bytes that are not valid UTF-8 count as U+FFFD each (a
// symbol: neither space nor word), so they end words and belong to values like any other symbol.

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

template <std::size_t N>
bool inRanges(const CodeRange (&ranges)[N], char32_t c) {
    auto after = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                  [](char32_t v, const CodeRange& r) { return v < r.first; });
    return after != std::begin(ranges) && c <= std::prev(after)->last;
}

bool isWordCharacter(char32_t c) {
    if (c < 0x80) return isAsciiLetter(char(c)) || isAsciiDigit(char(c)) || c == '_';
    return inRanges(kWordRanges, c);
}

// Stepped over when looking for the character before a word boundary.
bool isSkippedAtBoundary(char32_t c) {
    return c >= 0x80 && inRanges(kSkippedRanges, c);
}

std::size_t previousStart(std::string_view text, std::size_t i) {
    do --i;
    while (i > 0 && isUtf8Continuation(text[i]));
    return i;
}

// \b in front of a word character at `at`: the character before it, stepping back over grapheme
// extenders and format characters, is not a word character (or there is none).
bool boundaryBefore(std::string_view text, std::size_t at) {
    while (at > 0) {
        at = previousStart(text, at);
        char32_t c = utf8CodePointAt(text, at);
        if (!isSkippedAtBoundary(c)) return !isWordCharacter(c);
    }
    return true;
}

// \b after a word character that ends at `at`: the text ends there or the next character is
// neither a word character nor one that is stepped over.
bool boundaryAfter(std::string_view text, std::size_t at) {
    if (at >= text.size()) return true;
    char32_t c = utf8CodePointAt(text, at);
    return !isSkippedAtBoundary(c) && !isWordCharacter(c);
}

// Characters a secret name can be made of under (?i): ASCII letters, digits, '_' (and '-' where
// `hyphen`), plus the long s, the Kelvin sign and the sharp s in both cases, which fold into them.
// Returns the byte length of such a character ending at `end`, or 0.
std::size_t nameCharacterBefore(std::string_view text, std::size_t end, bool hyphen) {
    if (end == 0) return 0;
    char c = text[end - 1];
    if (isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || (hyphen && c == '-')) return 1;
    auto endsWith = [&](std::string_view s) {
        return end >= s.size() && text.substr(end - s.size(), s.size()) == s;
    };
    for (std::string_view s : {"\xC5\xBF", "\xC3\x9F", "\xE2\x84\xAA", "\xE1\xBA\x9E"})
        if (endsWith(s)) return s.size();
    return 0;
}

std::size_t nameCharacterAt(std::string_view text, std::size_t at, bool hyphen) {
    if (at >= text.size()) return 0;
    char c = text[at];
    if (isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || (hyphen && c == '-')) return 1;
    for (std::string_view s : {"\xC5\xBF", "\xC3\x9F", "\xE2\x84\xAA", "\xE1\xBA\x9E"})
        if (text.substr(at, s.size()) == s) return s.size();
    return 0;
}

char asciiLower(char c) {
    return isAsciiUpper(c) ? char(c - 'A' + 'a') : c;
}

bool equalsCaseless(std::string_view text, std::string_view lowerWord) {
    return text.size() == lowerWord.size() &&
           std::equal(text.begin(), text.end(), lowerWord.begin(),
                      [](char a, char b) { return asciiLower(a) == b; });
}

bool endsWithCaseless(std::string_view text, std::string_view lowerWord) {
    return text.size() >= lowerWord.size() &&
           equalsCaseless(text.substr(text.size() - lowerWord.size()), lowerWord);
}

// Cheap tests before the full patterns: a name made only of ASCII must contain one of the secret
// words of an assignment, or end with one of `words`; one with other characters is left to the
// pattern.
bool mayHoldSecretWord(std::string_view name) {
    auto at = [&](std::size_t i, std::string_view word) {
        return equalsCaseless(name.substr(i, word.size()), word);
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if ((unsigned char)name[i] >= 0x80) return true;
        switch (asciiLower(name[i])) {
            case 's':
                if (at(i, "secret")) return true;
                break;
            case 'p':
                if (at(i, "password") || at(i, "passwd") || at(i, "passphrase")) return true;
                break;
            case 't':
                if (at(i, "token")) return true;
                break;
            case 'a':
                if (at(i, "access_key")) return true;
                break;
            case 'k':
                if (at(i, "key_id")) return true;
                break;
            case '_':
                if (at(i, "_pat")) return true;
                break;
            case 'c':
                if (at(i, "credential")) return true;
                break;
            default:
                break;
        }
    }
    return false;
}

bool mayEndWith(std::string_view name, std::initializer_list<std::string_view> words) {
    return !isAscii(name) || std::any_of(words.begin(), words.end(), [&](std::string_view w) {
        return endsWithCaseless(name, w);
    });
}

// ---- Candidates -------------------------------------------------------------------------------
//
// One pass over the text finds every place where a rule's literal can start, and which rules it
// concerns; a rule then looks only at its own candidates, and a text without any is returned as it
// is. A candidate depends on its byte and the ones on either side, so after a rule replaced
// something only the bytes around each replacement are looked at again.

using Kinds = std::uint16_t;

enum : Kinds {
    kDashes = 1,        // "--": private-key blocks, command-line options
    kSchemeColon = 2,   // ":/": user information in URLs
    kEquals = 4,        // '=': assignments, signed-URL parameters
    kBe = 8,            // "be" in any case: bearer credentials
    kHeaderColon = 16,  // ':' after an 'n' in any case: basic credentials
    kQuote = 32,        // '"': JSON members
    kAccessKey = 64,    // "AK", "AS": access-key identifiers
    kLineFeed = 128,    // where a line ends
    kApostrophe = 256,  // '\'': where a quoted value may open
};

struct Candidate {
    std::size_t at;
    Kinds kinds;
};

// A vector of plain values whose first N live inside it: what one call needs stays on the stack.
template <class T, std::size_t N>
class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SmallVector() = default;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;

    void push_back(const T& value) {
        if (size_ == capacity_) grow();
        data_[size_++] = value;
    }
    void clear() { size_ = 0; }
    void shrink(std::size_t size) { size_ = std::min(size, size_); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

private:
    void grow() {
        std::unique_ptr<T[]> bigger(new T[capacity_ * 2]);
        std::copy(data_, data_ + size_, bigger.get());
        heap_ = std::move(bigger);
        data_ = heap_.get();
        capacity_ *= 2;
    }

    T inline_[N];
    std::unique_ptr<T[]> heap_;
    T* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
};

using Candidates = SmallVector<Candidate, 64>;

// ASCII letters in lower case, other bytes changed but never into a letter they were not.
char foldedBit(char c) {
    return char(c | 0x20);
}

// The kinds that a byte has on its own.
constexpr auto kByteKinds = [] {
    std::array<Kinds, 256> kinds{};
    kinds['='] = kEquals;
    kinds['"'] = kQuote;
    kinds['\n'] = kLineFeed;
    kinds['\''] = kApostrophe;
    return kinds;
}();

// Without branches: the scan calls it for every candidate, in no order a predictor could learn.
inline Kinds kindsAt(std::string_view text, std::size_t i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    const char before = i > 0 ? text[i - 1] : '\0';
    return Kinds(kByteKinds[(unsigned char)c] | (c == '-' && next == '-') * kDashes |
                 (c == ':' && next == '/') * kSchemeColon |
                 (c == ':' && foldedBit(before) == 'n') * kHeaderColon |
                 (c == 'A' && (next == 'K' || next == 'S')) * kAccessKey |
                 (foldedBit(c) == 'b' && foldedBit(next) == 'e') * kBe);
}

#if defined(__SSE2__)
// Bit i set where position i of `here` is a candidate; `before` and `next` hold the bytes one
// position earlier and later.
inline __m128i bytesEqual(__m128i bytes, char c) {
    return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c));
}

[[gnu::always_inline]] inline unsigned candidateMask(__m128i before, __m128i here, __m128i next) {
    constexpr auto is = bytesEqual;
    const __m128i fold = _mm_set1_epi8(0x20);
    __m128i hit = _mm_or_si128(_mm_or_si128(is(here, '='), is(here, '"')),
                               _mm_or_si128(is(here, '\n'), is(here, '\'')));
    hit = _mm_or_si128(hit, _mm_and_si128(is(here, ':'),
                                          _mm_or_si128(is(next, '/'),
                                                       is(_mm_or_si128(before, fold), 'n'))));
    hit = _mm_or_si128(hit, _mm_and_si128(is(here, '-'), is(next, '-')));
    hit = _mm_or_si128(hit,
                       _mm_and_si128(is(here, 'A'), _mm_or_si128(is(next, 'K'), is(next, 'S'))));
    hit = _mm_or_si128(hit, _mm_and_si128(is(_mm_or_si128(here, fold), 'b'),
                                          is(_mm_or_si128(next, fold), 'e')));
    return unsigned(_mm_movemask_epi8(hit));
}
#endif

#if defined(NB_REDACTOR_AVX2)
[[gnu::target("avx2")]] inline __m256i bytesEqual(__m256i bytes, char c) {
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c));
}

[[gnu::target("avx2")]] inline __m256i either(__m256i a, __m256i b) {
    return _mm256_or_si256(a, b);
}

[[gnu::target("avx2")]] inline __m256i loadBlock(const char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The same test as candidateMask, thirty-two positions at a time.
[[gnu::target("avx2")]] inline std::uint32_t candidateMask(__m256i before, __m256i here,
                                                           __m256i next) {
    const __m256i fold = _mm256_set1_epi8(0x20);
    __m256i hit = either(either(bytesEqual(here, '='), bytesEqual(here, '"')),
                         either(bytesEqual(here, '\n'), bytesEqual(here, '\'')));
    hit = either(hit, _mm256_and_si256(bytesEqual(here, ':'),
                                       either(bytesEqual(next, '/'),
                                              bytesEqual(either(before, fold), 'n'))));
    hit = either(hit, _mm256_and_si256(bytesEqual(here, '-'), bytesEqual(next, '-')));
    hit = either(hit, _mm256_and_si256(bytesEqual(here, 'A'),
                                       either(bytesEqual(next, 'K'), bytesEqual(next, 'S'))));
    hit = either(hit, _mm256_and_si256(bytesEqual(either(here, fold), 'b'),
                                       bytesEqual(either(next, fold), 'e')));
    return std::uint32_t(_mm256_movemask_epi8(hit));
}

// scanCandidates where the processor has AVX2 and the text is longer than 32 bytes. Inside the
// text the masks of up to 64 blocks are found first, then their candidates taken, so that loop
// keeps its constants in registers; the first and last blocks are loaded whole and shifted.
[[gnu::target("avx2")]] bool scanCandidatesAvx2(std::string_view text, std::size_t from,
                                                std::size_t to, Candidates& out) {
    const char* data = text.data();
    const std::size_t size = text.size();
    bool high = false;
    // Takes block `mask` (its bit 0 at `at`) and its non-ASCII bytes, up to `to`.
    auto take = [&](std::size_t at, std::uint32_t mask, std::uint32_t highMask) {
        if (to - at < 32) {
            mask &= (1u << (to - at)) - 1;
            highMask &= (1u << (to - at)) - 1;
        }
        high |= highMask != 0;
        for (; mask != 0; mask &= mask - 1) {
            std::size_t p = at + std::size_t(__builtin_ctz(mask));
            out.push_back({p, kindsAt(text, p)});
        }
    };
    std::uint32_t masks[64], highMasks[64];
    for (std::size_t i = from; i < to;) {
        if (i > 0 && i + 32 < size) {
            std::size_t blocks = std::min({(size - 1 - i) / 32, (to - i + 31) / 32, std::size(masks)});
            for (std::size_t k = 0; k < blocks; ++k) {
                const char* p = data + i + 32 * k;
                __m256i here = loadBlock(p);
                masks[k] = candidateMask(loadBlock(p - 1), here, loadBlock(p + 1));
                highMasks[k] = std::uint32_t(_mm256_movemask_epi8(here));
            }
            for (std::size_t k = 0; k < blocks; ++k) take(i + 32 * k, masks[k], highMasks[k]);
            i += 32 * blocks;
            continue;
        }
        std::size_t base;
        __m256i before, here, next;
        if (i == 0) {
            base = 0;
            here = loadBlock(data);
            next = loadBlock(data + 1);
            // One byte up across the lanes, a zero first.
            before = _mm256_alignr_epi8(here, _mm256_permute2x128_si256(here, here, 0x08), 15);
        } else {
            base = size - 32;
            here = loadBlock(data + base);
            before = loadBlock(data + base - 1);
            // One byte down across the lanes, a zero last.
            next = _mm256_alignr_epi8(_mm256_permute2x128_si256(here, here, 0x81), here, 1);
        }
        take(i, candidateMask(before, here, next) >> (i - base),
             std::uint32_t(_mm256_movemask_epi8(here)) >> (i - base));
        i += 32;
    }
    return high;
}

bool hasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#endif

// Appends the candidates at [from, to) of `text`, in order. Returns whether a byte there is not
// ASCII.
bool scanCandidates(std::string_view text, std::size_t from, std::size_t to, Candidates& out) {
#if defined(__SSE2__)
    // Sixteen positions at a time. At the ends of the text the block is loaded from the first or
    // last sixteen bytes, shifted; only a text shorter than that goes through a padded copy.
    const char* data = text.data();
    const std::size_t size = text.size();
    auto load = [](const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
#if defined(NB_REDACTOR_AVX2)
    if (size > 32 && hasAvx2()) return scanCandidatesAvx2(text, from, to, out);
#endif
    bool high = false;
    for (std::size_t i = from; i < to; i += 16) {
        __m128i before, here, next;
        std::size_t base = i;  // the position of the block's first byte
        if (i > 0 && i + 16 < size) {
            before = load(data + i - 1);
            here = load(data + i);
            next = load(data + i + 1);
        } else if (size > 16 && i == 0) {
            here = load(data);
            next = load(data + 1);
            before = _mm_slli_si128(here, 1);
        } else if (size > 16) {
            base = size - 16;
            here = load(data + base);
            before = load(data + base - 1);
            next = _mm_srli_si128(here, 1);
        } else {
            char padded[48] = {};
            if (i > 0) padded[15] = data[i - 1];
            std::memcpy(padded + 16, data + i, size - i);
            before = load(padded + 15);
            here = load(padded + 16);
            next = load(padded + 17);
        }
        unsigned mask = candidateMask(before, here, next) >> (i - base);
        unsigned highMask = unsigned(_mm_movemask_epi8(here)) >> (i - base);
        if (to - i < 16) {
            mask &= (1u << (to - i)) - 1;
            highMask &= (1u << (to - i)) - 1;
        }
        high |= highMask != 0;
        for (; mask != 0; mask &= mask - 1) {
            std::size_t at = i + std::size_t(__builtin_ctz(mask));
            out.push_back({at, kindsAt(text, at)});
        }
    }
    return high;
#else
    bool high = false;
    for (std::size_t i = from; i < to; ++i) {
        if (Kinds kinds = kindsAt(text, i)) out.push_back({i, kinds});
        high |= (unsigned char)text[i] >= 0x80;
    }
    return high;
#endif
}

Kinds kindsIn(const Candidates& candidates) {
    Kinds kinds = 0;
    for (const auto& c : candidates) kinds |= c.kinds;
    return kinds;
}

// Calls `visit(at)` for each candidate of `kind` at or after the position the previous call
// returned (npos: no more).
template <class Visit>
void forEachCandidate(const Candidates& candidates, Kinds kind, Visit visit) {
    std::size_t next = 0;
    for (const auto& c : candidates) {
        if ((c.kinds & kind) == 0 || c.at < next) continue;
        next = visit(c.at);
        if (next == std::string_view::npos) return;
    }
}

// ---- Rules ------------------------------------------------------------------------------------
//
// Each rule starts from its candidates, checks what RE2 cannot say (the word boundaries, the name
// before an '=') and then matches its pattern anchored there. So a rule costs work near its
// candidates only, and a text is copied only by a rule that replaces something. The rules keep
// their order: each runs on what the one before left.


// White_Space, the rules' \s.
#define NB_SPACE \
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
// Case-insensitive literals compare by full case folding, so "ss" also matches a sharp s (RE2's
// (?i) then adds the capital sharp s, the long s and the Kelvin sign on its own).
#define NB_SS "(?:ss|\xC3\x9F)"
#define NB_QUOTED_OR_BARE R"((?:"[^"]*"|'[^']*'|[^"',&)" NB_SPACE "]+)"

struct Edit {
    std::size_t start;
    std::size_t end;
    std::string_view keep;  // the first group, written before `suffix`
    std::string_view suffix;
};

struct Patterns {
    RE2 pemHead{R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)", utf8()};
    RE2 pem{R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)",
            utf8()};
    RE2 userInfo{"://[^/@" NB_SPACE "]+@", utf8()};
    RE2 assignment{"(?i)([A-Z0-9_]*(?:SECRET|PA" NB_SS "WORD|PA" NB_SS "WD|PA" NB_SS
                   "PHRASE|TOKEN|ACCE" NB_SS
                   "_KEY|KEY_ID|_PAT|CREDENTIALS?)[A-Z0-9_]*)=" NB_QUOTED_OR_BARE,
                   utf8()};
    RE2 signedUrl{"(?i)(AWSAcce" NB_SS
                  "KeyId|Signature|Credential|X-Amz-Credential|X-Amz-Signature|"
                  "X-Amz-Security-Token)=" NB_QUOTED_OR_BARE,
                  utf8()};
    RE2 bearer{"(?i)(Bearer)[" NB_SPACE "]+[A-Za-z0-9._~+/=-]{8,}", utf8()};
    RE2 basic{"(?i)(Authorization:[" NB_SPACE "]*Basic[" NB_SPACE "]+)[^" NB_SPACE "]+", utf8()};
    RE2 option{"(?i)(--(?:secret-key|acce" NB_SS "-key|se" NB_SS "ion-token|pa" NB_SS
               "word|pa" NB_SS "phrase|token|user)[ =])[^" NB_SPACE "]+",
               utf8()};
    RE2 jsonMember{R"re((?i)("[A-Za-z0-9_-]*(?:secret|pa)re" NB_SS R"re(word|pa)re" NB_SS
                   R"re(phrase|token|acce)re" NB_SS R"re(_?key(?:_?id)?)"[)re" NB_SPACE
                   "]*:[" NB_SPACE R"re(]*)"[^"]*")re",
                   utf8()};

    Patterns() {
        for (const RE2* re : {&pemHead, &pem, &userInfo, &assignment, &signedUrl, &bearer, &basic,
                              &option, &jsonMember})
            if (!re->ok())
                std::abort();  // the patterns are fixed; a failure is a programming error
    }

    static RE2::Options utf8() {
        RE2::Options options;
        options.set_log_errors(false);
        options.set_max_mem(64 << 20);
        return options;
    }
};

#undef NB_QUOTED_OR_BARE
#undef NB_SS
#undef NB_SPACE

const Patterns& patterns() {
    // Never destroyed: detached threads may still log while statics are torn down.
    static const Patterns* built = new Patterns();
    return *built;
}

// The end of the match of `re` anchored at `at`, or npos. Only the whole match is asked for, so
// RE2 answers from its DFA alone; the rules find their first group's end themselves.
std::size_t matchEndAt(const RE2& re, std::string_view text, std::size_t at) {
    re2::StringPiece match;
    if (!re.Match(text, at, text.size(), RE2::ANCHOR_START, &match, 1))
        return std::string_view::npos;
    return std::size_t(match.data() - text.data()) + match.size();
}

// Byte length of the White_Space character at `at`, or 0.
std::size_t spaceLengthAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    auto b = (unsigned char)text[at];
    if (b < 0x80) return (b >= '\t' && b <= '\r') || b == ' ' ? 1 : 0;
    if (b < 0xC2 || b > 0xE3 || at + 1 >= text.size()) return 0;
    char32_t c = utf8CodePointAt(text, at);
    bool space = c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                 c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    return space ? utf8SequenceLength(text, at) : 0;
}

std::size_t skipSpaces(std::string_view text, std::size_t at) {
    while (std::size_t n = spaceLengthAt(text, at)) at += n;
    return at;
}


// Over names and values made of ASCII the rules' patterns are simple enough to follow here, which
// spares most calls into RE2; where a character that is not ASCII takes part, RE2 decides (it
// folds the long s, the Kelvin sign and the sharp s into the ASCII letters).

// The end of the characters from `at` on that are not White_Space (the text is well-formed).
std::size_t nonSpacesEnd(std::string_view text, std::size_t at) {
    while (at < text.size() && spaceLengthAt(text, at) == 0)
        at += std::max<std::size_t>(1, utf8SequenceLength(text, at));
    return at;
}

// The end of a value, `"[^"]*"|'[^']*'|[^"',&\s]+`, starting at `at`, or npos.
std::size_t valueEnd(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::string_view::npos;
    if (char quote = text[at]; quote == '"' || quote == '\'') {
        std::size_t close = text.find(quote, at + 1);
        return close == std::string_view::npos ? close : close + 1;
    }
    std::size_t end = at;
    while (end < text.size() && text[end] != '"' && text[end] != '\'' && text[end] != ',' &&
           text[end] != '&' && spaceLengthAt(text, end) == 0)
        end += std::max<std::size_t>(1, utf8SequenceLength(text, end));
    return end > at ? end : std::string_view::npos;
}

using Edits = SmallVector<Edit, 8>;

// 1. Private-key blocks, across lines, to the nearest END marker. Looks at the BEGIN marker at
// `at` and returns where to look for the next one (npos: no END marker follows, so none follows a
// later BEGIN either).
std::size_t privateKeyAt(std::string_view text, std::size_t at, Edits& edits) {
    const auto& p = patterns();
    if (matchEndAt(p.pemHead, text, at) == std::string_view::npos) return at + 1;
    std::size_t end = matchEndAt(p.pem, text, at);
    if (end == std::string_view::npos) return std::string_view::npos;
    edits.push_back({at, end, {}, "-----REDACTED PRIVATE KEY-----"});
    return end;
}

constexpr std::string_view kBeginMarker = "-----BEGIN ";

void privateKeys(std::string_view text, const Candidates& candidates, Edits& edits) {
    forEachCandidate(candidates, kDashes, [&](std::size_t at) {
        return text.substr(at, kBeginMarker.size()) == kBeginMarker ? privateKeyAt(text, at, edits)
                                                                    : at + 1;
    });
}

// The next BEGIN marker at or after `from`, or npos.
std::size_t findBeginMarker(std::string_view text, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    // Where its first dash, its 'B' and its closing space stand, sixteen positions at a time.
    constexpr std::size_t last = kBeginMarker.size() - 1;
    auto load = [&](std::size_t at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    };
    for (; i + last + 16 <= text.size(); i += 16) {
        __m128i hit = _mm_and_si128(bytesEqual(load(i), '-'), bytesEqual(load(i + 5), 'B'));
        hit = _mm_and_si128(hit, bytesEqual(load(i + last), ' '));
        for (unsigned mask = unsigned(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
            std::size_t at = i + std::size_t(__builtin_ctz(mask));
            if (text.substr(at, kBeginMarker.size()) == kBeginMarker) return at;
        }
    }
#endif
    return text.find(kBeginMarker, i);
}

// Over a whole long text, before it is taken a line at a time.
void privateKeysInWhole(std::string_view text, Edits& edits) {
    for (std::size_t at = findBeginMarker(text, 0); at != std::string_view::npos;) {
        std::size_t next = privateKeyAt(text, at, edits);
        at = next < text.size() ? findBeginMarker(text, next) : std::string_view::npos;
    }
}

// 2. User information in URLs.
void userInfo(std::string_view text, const Candidates& candidates, Edits& edits) {
    forEachCandidate(candidates, kSchemeColon, [&](std::size_t at) {
        if (text.substr(at, 3) != "://") return at + 1;
        // The user information runs to the first '@', with no '/' or space before it. Over ASCII
        // that is decided here; RE2 decides from the first character that is not.
        std::size_t scan = at + 3;
        while (scan < text.size() && (unsigned char)text[scan] < 0x80 && text[scan] != '@' &&
               text[scan] != '/' && spaceLengthAt(text, scan) == 0)
            ++scan;
        std::size_t end = std::string_view::npos;
        if (scan < text.size() && (unsigned char)text[scan] >= 0x80)
            end = matchEndAt(patterns().userInfo, text, at);
        else if (scan < text.size() && text[scan] == '@' && scan > at + 3)
            end = scan + 1;
        if (end == std::string_view::npos) return at + 1;
        edits.push_back({at, end, {}, "://***@"});
        return end;
    });
}

// 3. Secret-looking assignments. A match ends its name at the first '=' after it and starts where
// the run of name characters before that '=' starts (\b allows no other start).
void assignments(std::string_view text, const Candidates& candidates, Edits& edits) {
    std::size_t floor = 0;  // matches do not overlap: none starts before the last one ended
    forEachCandidate(candidates, kEquals, [&](std::size_t eq) {
        std::size_t start = eq;
        while (std::size_t n = nameCharacterBefore(text, start, false)) start -= n;
        if (start >= floor && start < eq && mayHoldSecretWord(text.substr(start, eq - start)) &&
            boundaryBefore(text, start)) {
            std::size_t end = isAscii(text.substr(start, eq - start))
                                  ? valueEnd(text, eq + 1)
                                  : matchEndAt(patterns().assignment, text, start);
            if (end != std::string_view::npos) {
                floor = end;
                edits.push_back({start, end, text.substr(start, eq - start), "=***"});
                return end;
            }
        }
        return eq + 1;
    });
}

bool isSignedUrlName(std::string_view name) {
    for (std::string_view known : {"awsaccesskeyid", "signature", "credential", "x-amz-credential",
                                   "x-amz-signature", "x-amz-security-token"})
        if (equalsCaseless(name, known)) return true;
    return false;
}

// 4. Signed-URL parameters. The name runs back from its '=' over letters and hyphens; it can start
// at the start of that run or after one of its hyphens, the leftmost that matches wins.
void signedUrlParameters(std::string_view text, const Candidates& candidates, Edits& edits) {
    std::size_t floor = 0;
    forEachCandidate(candidates, kEquals, [&](std::size_t eq) {
        // Every name ends in 'd', 'e', 'l' or 'n', letters nothing else folds into.
        char last = eq > 0 ? asciiLower(text[eq - 1]) : '=';
        if (last != 'd' && last != 'e' && last != 'l' && last != 'n') return eq + 1;
        std::size_t run = eq;
        while (std::size_t n = nameCharacterBefore(text, run, true)) run -= n;
        if (run < eq && mayEndWith(text.substr(run, eq - run),
                                   {"keyid", "signature", "credential", "token"})) {
            for (std::size_t start = std::max(run, floor); start < eq; ++start) {
                if (start > run && text[start - 1] != '-') continue;
                if (!boundaryBefore(text, start)) continue;
                std::string_view name = text.substr(start, eq - start);
                std::size_t end = std::string_view::npos;
                if (!isAscii(name))
                    end = matchEndAt(patterns().signedUrl, text, start);
                else if (isSignedUrlName(name))
                    end = valueEnd(text, eq + 1);
                if (end != std::string_view::npos) {
                    floor = end;
                    edits.push_back({start, end, text.substr(start, eq - start), "=***"});
                    return end;
                }
            }
        }
        return eq + 1;
    });
}

// 5. Bearer credentials of eight or more characters. Only ASCII letters fold into "bearer"; the
// first group is the word as spelt.
void bearerCredentials(std::string_view text, const Candidates& candidates, Edits& edits) {
    constexpr std::string_view kWord = "bearer";
    forEachCandidate(candidates, kBe, [&](std::size_t at) {
        if (!equalsCaseless(text.substr(at, kWord.size()), kWord) || !boundaryBefore(text, at))
            return at + 1;
        // Spaces, then eight or more token characters.
        std::size_t token = skipSpaces(text, at + kWord.size());
        if (token == at + kWord.size()) return at + 1;
        std::size_t end = token;
        while (end < text.size() && (isAsciiLetter(text[end]) || isAsciiDigit(text[end]) ||
                                     std::string_view("._~+/=-").find(text[end]) !=
                                         std::string_view::npos))
            ++end;
        if (end < text.size() && (unsigned char)text[end] >= 0x80)
            end = matchEndAt(patterns().bearer, text, at);
        else if (end - token < 8)
            end = std::string_view::npos;
        if (end == std::string_view::npos) return at + 1;
        edits.push_back({at, end, text.substr(at, kWord.size()), " ***"});
        return end;
    });
}

// 6. Basic credentials after an authorization header name, found from its colon. The first group
// runs to the spaces after "Basic".
void basicCredentials(std::string_view text, const Candidates& candidates, Edits& edits) {
    constexpr std::string_view kName = "authorization";
    std::size_t from = 0;
    forEachCandidate(candidates, kHeaderColon, [&](std::size_t colon) {
        if (colon < from + kName.size()) return colon + 1;
        std::size_t at = colon - kName.size();
        if (!equalsCaseless(text.substr(at, kName.size()), kName)) return colon + 1;
        if (std::size_t b = skipSpaces(text, colon + 1);
            b + 1 >= text.size() || asciiLower(text[b]) != 'b' || asciiLower(text[b + 1]) != 'a')
            return colon + 1;  // no "Basic" follows (only ASCII letters fold into 'b' and 'a')
        std::size_t end = matchEndAt(patterns().basic, text, at);
        if (end == std::string_view::npos) return colon + 1;
        std::size_t keep = skipSpaces(text, colon + 1);
        for (int letter = 0; letter < 5; ++letter)
            keep += utf8SequenceLength(text, keep);  // "Basic", any spelling
        keep = skipSpaces(text, keep);
        edits.push_back({at, end, text.substr(at, keep - at), "***"});
        from = end;
        return end;
    });
}

// 7. Secret command-line options. The first group runs to the space or '=' after the name.
void commandLineOptions(std::string_view text, const Candidates& candidates, Edits& edits) {
    forEachCandidate(candidates, kDashes, [&](std::size_t at) {
        // The names start with 's' (or the long s), 'a', 'p', 't' or 'u'.
        char c = at + 2 < text.size() ? asciiLower(text[at + 2]) : '\0';
        if (c != 's' && c != 'a' && c != 'p' && c != 't' && c != 'u' && (unsigned char)c < 0x80)
            return at + 1;
        std::size_t end = std::string_view::npos;
        std::size_t value = std::string_view::npos;
        for (std::string_view name : {"secret-key", "access-key", "session-token", "password",
                                      "passphrase", "token", "user"}) {
            std::size_t after = at + 2 + name.size();
            if (after < text.size() && (text[after] == ' ' || text[after] == '=') &&
                equalsCaseless(text.substr(at + 2, name.size()), name)) {
                value = after + 1;
                break;
            }
        }
        if (value != std::string_view::npos) {
            if (std::size_t stop = nonSpacesEnd(text, value); stop > value) end = stop;
        } else if (!isAscii(text.substr(at + 2, 16))) {
            end = matchEndAt(patterns().option, text, at);
        }
        if (end == std::string_view::npos) return at + 1;
        std::size_t keep = text.find_first_of(" =", at + 2) + 1;
        edits.push_back({at, end, text.substr(at, keep - at), "***"});
        return end;
    });
}

// For a name of ASCII characters that ends at `after` (after its closing quote): the end of the
// string value that follows it, spaces and a colon between, when the name is a secret's.
std::size_t jsonStringAfterName(std::string_view text, std::string_view name, std::size_t after) {
    constexpr std::string_view kEndings[] = {
        "secret",     "password",     "passphrase",   "token",        "accesskey",
        "access_key", "accesskeyid",  "accesskey_id", "access_keyid", "access_key_id"};
    if (std::none_of(std::begin(kEndings), std::end(kEndings),
                     [&](std::string_view e) { return endsWithCaseless(name, e); }))
        return std::string_view::npos;
    std::size_t colon = skipSpaces(text, after);
    if (colon >= text.size() || text[colon] != ':') return std::string_view::npos;
    std::size_t open = skipSpaces(text, colon + 1);
    if (open >= text.size() || text[open] != '"') return std::string_view::npos;
    std::size_t close = text.find('"', open + 1);
    return close == std::string_view::npos ? close : close + 1;
}

// 8. Secret-looking JSON members with a string value: a quote, name characters up to the next
// quote, the name ending in a secret word. The first group runs to the value's opening quote.
void jsonMembers(std::string_view text, const Candidates& candidates, Edits& edits) {
    forEachCandidate(candidates, kQuote, [&](std::size_t at) {
        std::size_t close = at + 1;
        while (std::size_t n = nameCharacterAt(text, close, true)) close += n;
        if (close < text.size() && text[close] == '"' &&
            mayEndWith(text.substr(at + 1, close - at - 1),
                       {"secret", "password", "passphrase", "token", "key", "id"})) {
            std::string_view name = text.substr(at + 1, close - at - 1);
            std::size_t end = isAscii(name) ? jsonStringAfterName(text, name, close + 1)
                                            : matchEndAt(patterns().jsonMember, text, at);
            if (end != std::string_view::npos) {
                std::size_t keep = text.rfind('"', end - 2);
                edits.push_back({at, end, text.substr(at, keep - at), "\"***\""});
                return end;
            }
        }
        return at + 1;
    });
}

// 9. Access-key identifiers (long-term "AKIA", temporary "ASIA"), as whole words.
void accessKeyIds(std::string_view text, const Candidates& candidates, Edits& edits) {
    constexpr std::size_t kLength = 20;
    forEachCandidate(candidates, kAccessKey, [&](std::size_t at) {
        if (text.size() - at < kLength || text[at + 2] != 'I' || text[at + 3] != 'A')
            return at + 1;
        auto body = text.substr(at + 4, kLength - 4);
        if (std::all_of(body.begin(), body.end(),
                        [](char c) { return isAsciiUpper(c) || isAsciiDigit(c); }) &&
            boundaryBefore(text, at) && boundaryAfter(text, at + kLength)) {
            edits.push_back({at, at + kLength, {}, "AKIA***"});
            return at + kLength;
        }
        return at + 1;
    });
}

struct Rule {
    void (*find)(std::string_view, const Candidates&, Edits&);
    Kinds kinds;  // of the candidates it starts from
};

constexpr Rule kRules[] = {
    {privateKeys, kDashes},      {userInfo, kSchemeColon},
    {assignments, kEquals},      {signedUrlParameters, kEquals},
    {bearerCredentials, kBe},    {basicCredentials, kHeaderColon},
    {commandLineOptions, kDashes}, {jsonMembers, kQuote},
    {accessKeyIds, kAccessKey},
};

// The kinds of candidate the rules after rule `r` start from.
constexpr Kinds kindsAfter(std::size_t r) {
    Kinds kinds = 0;
    for (std::size_t later = r + 1; later < std::size(kRules); ++later) kinds |= kRules[later].kinds;
    return kinds;
}

// ---- Applying the rules -----------------------------------------------------------------------

// Where an invalid byte was replaced by U+FFFD for the rules, and the byte itself.
struct InvalidByte {
    std::size_t at;
    char byte;
};

using InvalidBytes = std::vector<InvalidByte>;

std::string replaceInvalidBytes(std::string_view text, std::size_t from, InvalidBytes& invalid) {
    std::string out(text.substr(0, from));
    out.reserve(text.size() + 16);
    for (std::size_t i = from; i < text.size();) {
        if (std::size_t n = utf8SequenceLength(text, i)) {
            out.append(text, i, n);
            i += n;
        } else {
            invalid.push_back({out.size(), text[i]});
            out += kReplacementCharacter;
            ++i;
        }
    }
    return out;
}

// Writes `text` with the edits applied into `out`, reusing its storage.
void applyEdits(std::string_view text, const Edits& edits, std::string& out) {
    out.clear();
    out.reserve(text.size() + 16);
    std::size_t copied = 0;
    for (const auto& e : edits) {
        out.append(text, copied, e.start - copied);
        out += e.keep;
        out += e.suffix;
        copied = e.end;
    }
    out.append(text, copied);
}

std::size_t shifted(std::size_t at, std::ptrdiff_t shift) {
    return std::size_t(std::ptrdiff_t(at) + shift);
}

// The candidates of `after`, which is `before` with `edits` applied, from those of `before`: the
// ones whose bytes (with the byte on either side) no edit touched, moved along; around each
// replacement, found again.
// Of the untouched ones, only those of the `wanted` kinds are kept.
void moveCandidates(const Candidates& before, const Edits& edits, std::string_view after,
                    Kinds wanted, Candidates& out) {
    out.clear();
    std::ptrdiff_t shift = 0;
    std::size_t scanned = 0;  // `after` is scanned up to here
    auto c = before.begin();
    auto keepUpTo = [&](std::size_t limit) {  // the untouched ones before `limit`
        for (; c != before.end() && c->at < limit; ++c)
            if ((c->kinds & wanted) != 0 && shifted(c->at, shift) >= scanned)
                out.push_back({shifted(c->at, shift), c->kinds});
    };
    for (const auto& e : edits) {
        keepUpTo(e.start > 0 ? e.start - 1 : 0);
        while (c != before.end() && c->at <= e.end) ++c;
        std::size_t start = shifted(e.start, shift);
        std::size_t length = e.keep.size() + e.suffix.size();
        std::size_t from = std::max(start > 0 ? start - 1 : 0, scanned);
        std::size_t to = std::min(start + length + 1, after.size());
        if (from < to) scanCandidates(after, from, to, out);
        scanned = std::max(scanned, to);
        shift += std::ptrdiff_t(length) - std::ptrdiff_t(e.end - e.start);
    }
    keepUpTo(std::string_view::npos);
}

// Moves the recorded U+FFFD positions along with the edits; one inside a replaced match is gone
// (no rule keeps such a character in its first group).
void moveInvalidBytes(InvalidBytes& invalid, const Edits& edits) {
    std::size_t kept = 0;
    std::ptrdiff_t shift = 0;
    auto edit = edits.begin();
    for (const auto& b : invalid) {
        while (edit != edits.end() && edit->end <= b.at) {
            shift += std::ptrdiff_t(edit->keep.size() + edit->suffix.size()) -
                     std::ptrdiff_t(edit->end - edit->start);
            ++edit;
        }
        if (edit != edits.end() && edit->start <= b.at) continue;
        invalid[kept++] = {shifted(b.at, shift), b.byte};
    }
    invalid.resize(kept);
}

std::string restoreInvalidBytes(const std::string& text, const InvalidBytes& invalid) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const auto& b : invalid) {
        out.append(text, copied, b.at - copied);
        out += b.byte;
        copied = b.at + kReplacementCharacter.size();
    }
    out.append(text, copied);
    return out;
}

// Whether a match could run on past the end of `text` (a block of lines, ending in a line feed)
// if more text followed: a quoted value still open, or a bearer credential, basic credential or
// JSON member still waiting after spaces. Private-key blocks are done over the whole text before.
// `candidates` are the text's: they hold its last quote and apostrophe.
bool endMayContinue(std::string_view text, const Candidates& candidates) {
    auto skipSpacesBack = [&](std::size_t end) {
        while (end > 0) {
            if (auto b = (unsigned char)text[end - 1]; b < 0x80) {
                if ((b >= '\t' && b <= '\r') || b == ' ') {
                    --end;
                    continue;
                }
                break;
            }
            std::size_t start = previousStart(text, end);
            if (spaceLengthAt(text, start) == 0) break;
            end = start;
        }
        return end;
    };
    std::string_view head = text.substr(0, skipSpacesBack(text.size()));
    char last = head.empty() ? '\0' : asciiLower(head.back());
    if (last == ':' || last == '"' || (last == 'r' && endsWithCaseless(head, "bearer")) ||
        (last == 'c' && endsWithCaseless(head, "ic")))
        return true;
    std::size_t quote = std::string_view::npos, single = std::string_view::npos;
    for (auto c = candidates.end(); c != candidates.begin();) {
        --c;
        if (quote == std::string_view::npos && (c->kinds & kQuote)) quote = c->at;
        if (single == std::string_view::npos && (c->kinds & kApostrophe)) single = c->at;
        if (quote != std::string_view::npos && single != std::string_view::npos) break;
    }
    // The last quote opens a value when '=' or ':' (and spaces) stands before it.
    if (quote != std::string_view::npos) {
        std::size_t before = skipSpacesBack(quote);
        if (before > 0 && (text[before - 1] == '=' || text[before - 1] == ':')) return true;
    }
    return single != std::string_view::npos && single > 0 && text[single - 1] == '=';
}

// What one call works with: the text's candidates, the edits of a rule, the U+FFFD positions and
// two buffers for the text as the rules change it.
class Pass {
public:
    // Finds the candidates of `text`; returns whether it holds a byte that is not ASCII.
    bool scan(std::string_view text) {
        candidates_->clear();
        return scanCandidates(text, 0, text.size(), *candidates_);
    }

    // After the text changed from `from` on (with the byte before): its candidates found again
    // from there.
    void scanFrom(std::string_view text, std::size_t from) {
        from = from > 0 ? from - 1 : 0;
        std::size_t kept = 0;
        while (kept < candidates_->size() && (*candidates_)[kept].at < from) ++kept;
        candidates_->shrink(kept);
        scanCandidates(text, from, text.size(), *candidates_);
    }

    // Takes the candidates of a text found within a longer one, where it starts at `base`.
    void take(const Candidate* first, const Candidate* last, std::size_t base) {
        candidates_->clear();
        for (; first != last; ++first) candidates_->push_back({first->at - base, first->kinds});
    }

    const Candidates& candidates() const { return *candidates_; }

    // Applies rules [first, 9) in turn to `text` (scanned), which then views their result (held in
    // `owned` when a rule replaced something). With `block`, stops and returns false when a rule
    // left the text's end where it could start a match that runs on.
    bool run(std::string_view& text, std::size_t first, bool block) {
        Kinds kinds = kindsIn(*candidates_);
        for (std::size_t r = first; r < std::size(kRules) && kinds != 0; ++r) {
            if ((kRules[r].kinds & kinds) == 0) continue;
            edits_.clear();
            kRules[r].find(text, *candidates_, edits_);
            if (edits_.empty()) continue;
            applyEdits(text, edits_, spare_);
            if (!invalid.empty()) moveInvalidBytes(invalid, edits_);
            // Ending a block needs its quotes and apostrophes known.
            Kinds wanted = kindsAfter(r) | (block ? kQuote | kApostrophe : 0);
            moveCandidates(*candidates_, edits_, spare_, wanted, *moved_);
            std::swap(candidates_, moved_);
            kinds = kindsIn(*candidates_);
            owned.swap(spare_);
            text = owned;
            if (block && r + 1 < std::size(kRules) && endMayContinue(text, *candidates_))
                return false;
        }
        return true;
    }

    std::string owned;

private:
    Candidates first_, second_;
    Candidates* candidates_ = &first_;  // the current text's
    Candidates* moved_ = &second_;
    Edits edits_;
    std::string spare_;

public:
    InvalidBytes invalid;
};

// A long text with line feeds goes through rules 2 to 9 a line at a time, after rule 1 over the
// whole; its candidates are found a chunk of lines at a time. A piece ends after a line feed that no
// match can cross; where one could, the piece grows to a line feed further on (twice as far each
// time). A line without candidates holds no start of a match, and lines the rules left as they
// were are copied on together.
constexpr std::size_t kLinesFrom = 128 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;

std::size_t lineEndAfter(std::string_view text, std::size_t from) {
    const void* feed = std::memchr(text.data() + from, '\n', text.size() - from);
    return feed ? std::size_t(static_cast<const char*>(feed) - text.data()) + 1 : text.size();
}

// Appends `text` (whole lines) to `out` with rules 2 to 9 applied. With `more` (text follows that
// is not given), returns false where a match could run on past its end: `out` is then incomplete.
bool redactLines(std::string_view text, bool more, Pass& pass, Candidates& chunk,
                 std::string& out) {
    std::size_t copied = 0;  // `out` holds the text up to here
    // Runs the rules over [at, end); false when a match could run on past its end.
    auto redactPiece = [&](std::size_t at, std::size_t end) {
        std::string_view piece = text.substr(at, end - at);
        bool open = more || end < text.size();
        if (open && endMayContinue(piece, pass.candidates())) return false;
        if (!pass.run(piece, 1, open)) return false;
        if (piece.data() != text.data() + at) {
            out.append(text, copied, at - copied);
            out += piece;
            copied = end;
        }
        return true;
    };
    for (std::size_t at = 0; at < text.size();) {
        std::size_t chunkEnd = lineEndAfter(text, std::min(at + kChunkSize, text.size()) - 1);
        chunk.clear();
        scanCandidates(text, at, chunkEnd, chunk);
        for (auto c = chunk.begin(); at < chunkEnd;) {
            auto first = c;
            while (c != chunk.end() && c->kinds != kLineFeed) ++c;
            std::size_t end = c != chunk.end() ? c->at + 1 : chunkEnd;
            if (first != c) {
                pass.take(first, c, at);
                while (!redactPiece(at, end)) {
                    if (end == text.size()) return false;
                    end = lineEndAfter(text, std::min(at + 2 * (end - at), text.size()) - 1);
                    pass.scan(text.substr(at, end - at));
                }
            }
            at = end;
            while (c != chunk.end() && c->at < at) ++c;
        }
    }
    out.append(text, copied);
    return true;
}

// The lines that private-key blocks touch are put together with the blocks replaced; the lines
// between are read where they stand. Where a match could run from one part into the next, the
// whole text with the blocks replaced is made and read at once.
std::string redactByLines(std::string_view text) {
    Edits blocks;
    privateKeysInWhole(text, blocks);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    Pass pass;
    Candidates chunk;
    bool parted = true;
    std::size_t at = 0;
    std::string joined;
    for (std::size_t i = 0; i < blocks.size() && parted;) {
        const void* feed = ::memrchr(text.data() + at, '\n', blocks[i].start - at);
        std::size_t start = feed ? std::size_t(static_cast<const char*>(feed) - text.data()) + 1 : at;
        joined.clear();
        std::size_t copied = start, end = 0;
        do {
            joined.append(text, copied, blocks[i].start - copied);
            joined += blocks[i].suffix;
            copied = blocks[i].end;
            end = lineEndAfter(text, copied);
            ++i;
        } while (i < blocks.size() && blocks[i].start < end);
        joined.append(text, copied, end - copied);
        parted = redactLines(text.substr(at, start - at), true, pass, chunk, out) &&
                 redactLines(joined, end < text.size(), pass, chunk, out);
        at = end;
    }
    if (parted && redactLines(text.substr(at), false, pass, chunk, out)) return out;
    out.clear();
    std::string whole;
    applyEdits(text, blocks, whole);
    redactLines(whole, false, pass, chunk, out);
    return out;
}

}  // namespace

std::string LogRedactor::redact(std::string_view input) {
    if (input.size() >= kLinesFrom &&
        std::memchr(input.data(), '\n', input.size() - 1) != nullptr &&
        firstInvalidUtf8(input) == std::string_view::npos) {
        return redactByLines(input);
    }
    Pass pass;
    std::string_view text = input;
    if (pass.scan(text)) {
        if (std::size_t bad = firstInvalidUtf8(input); bad != std::string_view::npos) {
            pass.owned = replaceInvalidBytes(input, bad, pass.invalid);
            text = pass.owned;
            pass.scanFrom(text, bad);
        }
    }
    pass.run(text, 0, false);
    if (text.data() == input.data()) return std::string(input);
    if (!pass.invalid.empty()) return restoreInvalidBytes(pass.owned, pass.invalid);
    return std::move(pass.owned);
}

}  // namespace nimbrel
