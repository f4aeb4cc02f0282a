#include "core/log_redactor.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/text_util.hpp"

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

bool isContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at text[i] (no overlong forms, no surrogates, nothing
// above U+10FFFF); 0 when the byte there starts none.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
    auto at = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? (unsigned char)text[i + k] : 0u;
    };
    unsigned b0 = at(0);
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) return isContinuation(at(1)) ? 2 : 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    unsigned b1 = at(1);
    if (b0 >= 0xE0 && b0 <= 0xEF) return b1 >= lo && b1 <= hi && isContinuation(at(2)) ? 3 : 0;
    if (b0 >= 0xF0 && b0 <= 0xF4)
        return b1 >= lo && b1 <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
    return 0;
}

// Index of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t firstInvalidByte(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of ASCII eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= text.size()) break;
        std::size_t n = sequenceLength(text, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

// The text is well-formed UTF-8 from here on (invalid bytes were replaced before the rules ran).
char32_t decodeAt(std::string_view text, std::size_t i) {
    auto b = [&](std::size_t k) { return char32_t((unsigned char)text[i + k]); };
    char32_t b0 = b(0);
    if (b0 < 0x80) return b0;
    if (b0 < 0xE0) return ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
    if (b0 < 0xF0) return ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

std::size_t previousStart(std::string_view text, std::size_t i) {
    do --i;
    while (i > 0 && isContinuation((unsigned char)text[i]));
    return i;
}

// \b in front of a word character at `at`: the character before it, stepping back over grapheme
// extenders and format characters, is not a word character (or there is none).
bool boundaryBefore(std::string_view text, std::size_t at) {
    while (at > 0) {
        at = previousStart(text, at);
        char32_t c = decodeAt(text, at);
        if (!isSkippedAtBoundary(c)) return !isWordCharacter(c);
    }
    return true;
}

// \b after a word character that ends at `at`: the text ends there or the next character is
// neither a word character nor one that is stepped over.
bool boundaryAfter(std::string_view text, std::size_t at) {
    if (at >= text.size()) return true;
    char32_t c = decodeAt(text, at);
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

// A cheap test before the full pattern: a name made only of ASCII must contain (or end with) one
// of `words` as they are; one with other characters is left to the pattern.
bool mayHold(std::string_view name, std::initializer_list<std::string_view> words, bool atEnd) {
    if (std::any_of(name.begin(), name.end(), [](char c) { return (unsigned char)c >= 0x80; }))
        return true;
    for (auto w : words) {
        if (name.size() < w.size()) continue;
        if (atEnd) {
            if (equalsCaseless(name.substr(name.size() - w.size()), w)) return true;
            continue;
        }
        for (std::size_t i = 0; i + w.size() <= name.size(); ++i)
            if (asciiLower(name[i]) == w[0] && equalsCaseless(name.substr(i, w.size()), w))
                return true;
    }
    return false;
}

// The next place where `lowerWord` (ASCII, starting with a letter) stands in any case.
std::size_t findCaseless(std::string_view text, std::size_t from, std::string_view lowerWord) {
    const char lower = lowerWord[0];
    const char upper = char(lower - 'a' + 'A');
    std::size_t nextLower = text.find(lower, from), nextUpper = text.find(upper, from);
    while (true) {
        std::size_t at = std::min(nextLower, nextUpper);
        if (at == std::string_view::npos || text.size() - at < lowerWord.size())
            return std::string_view::npos;
        if (equalsCaseless(text.substr(at, lowerWord.size()), lowerWord)) return at;
        if (at == nextLower)
            nextLower = text.find(lower, at + 1);
        else
            nextUpper = text.find(upper, at + 1);
    }
}

// ---- Rules ------------------------------------------------------------------------------------
//
// Each rule finds where a match can start from a literal it must contain (an '=', "://", "--",
// a quote, "Bearer" …), checks what RE2 cannot say (the word boundaries) and then matches its
// pattern anchored there. So a rule costs a scan for its literal plus work near real candidates,
// and a text is copied only by a rule that replaces something. The rules keep their order: each
// runs on what the one before left.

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
    char32_t c = decodeAt(text, at);
    bool space = c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                 c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    return space ? sequenceLength(text, at) : 0;
}

std::size_t skipSpaces(std::string_view text, std::size_t at) {
    while (std::size_t n = spaceLengthAt(text, at)) at += n;
    return at;
}

// 1. Private-key blocks, across lines, to the nearest END marker.
void privateKeys(std::string_view text, std::vector<Edit>& edits) {
    const auto& p = patterns();
    for (std::size_t at = text.find("-----BEGIN "); at != std::string_view::npos;) {
        if (matchEndAt(p.pemHead, text, at) == std::string_view::npos) {
            at = text.find("-----BEGIN ", at + 1);
            continue;
        }
        std::size_t end = matchEndAt(p.pem, text, at);
        if (end == std::string_view::npos)
            return;  // no END marker follows, so none follows a later BEGIN
        edits.push_back({at, end, {}, "-----REDACTED PRIVATE KEY-----"});
        at = text.find("-----BEGIN ", end);
    }
}

// 2. User information in URLs.
void userInfo(std::string_view text, std::vector<Edit>& edits) {
    for (std::size_t at = text.find("://"); at != std::string_view::npos;) {
        std::size_t next = at + 1;
        if (std::size_t end = matchEndAt(patterns().userInfo, text, at);
            end != std::string_view::npos) {
            edits.push_back({at, end, {}, "://***@"});
            next = end;
        }
        at = text.find("://", next);
    }
}

// 3. Secret-looking assignments. A match ends its name at the first '=' after it and starts where
// the run of name characters before that '=' starts (\b allows no other start).
void assignments(std::string_view text, std::vector<Edit>& edits) {
    std::size_t floor = 0;  // matches do not overlap: none starts before the last one ended
    for (std::size_t eq = text.find('='); eq != std::string_view::npos;) {
        std::size_t start = eq;
        while (std::size_t n = nameCharacterBefore(text, start, false)) start -= n;
        std::size_t next = eq + 1;
        if (start >= floor && start < eq && boundaryBefore(text, start) &&
            mayHold(text.substr(start, eq - start),
                    {"secret", "password", "passwd", "passphrase", "token", "access_key", "key_id",
                     "_pat", "credential"},
                    false)) {
            if (std::size_t end = matchEndAt(patterns().assignment, text, start);
                end != std::string_view::npos) {
                floor = next = end;
                edits.push_back({start, end, text.substr(start, eq - start), "=***"});
            }
        }
        eq = text.find('=', next);
    }
}

// 4. Signed-URL parameters. The name runs back from its '=' over letters and hyphens; it can start
// at the start of that run or after one of its hyphens, the leftmost that matches wins.
void signedUrlParameters(std::string_view text, std::vector<Edit>& edits) {
    std::size_t floor = 0;
    for (std::size_t eq = text.find('='); eq != std::string_view::npos;) {
        std::size_t next = eq + 1;
        // Every name ends in 'd', 'e', 'l' or 'n', letters nothing else folds into.
        char last = eq > 0 ? asciiLower(text[eq - 1]) : '=';
        if (last != 'd' && last != 'e' && last != 'l' && last != 'n') {
            eq = text.find('=', next);
            continue;
        }
        std::size_t run = eq;
        while (std::size_t n = nameCharacterBefore(text, run, true)) run -= n;
        if (run < eq && mayHold(text.substr(run, eq - run),
                                {"keyid", "signature", "credential", "token"}, true)) {
            for (std::size_t start = std::max(run, floor); start < eq; ++start) {
                if (start > run && text[start - 1] != '-') continue;
                if (!boundaryBefore(text, start)) continue;
                if (std::size_t end = matchEndAt(patterns().signedUrl, text, start);
                    end != std::string_view::npos) {
                    floor = next = end;
                    edits.push_back({start, end, text.substr(start, eq - start), "=***"});
                    break;
                }
            }
        }
        eq = text.find('=', next);
    }
}

// 5. Bearer credentials of eight or more characters. Only ASCII letters fold into "bearer"; the
// first group is the word as spelt.
void bearerCredentials(std::string_view text, std::vector<Edit>& edits) {
    constexpr std::string_view kWord = "bearer";
    for (std::size_t at = findCaseless(text, 0, kWord); at != std::string_view::npos;) {
        std::size_t next = at + 1;
        if (boundaryBefore(text, at)) {
            if (std::size_t end = matchEndAt(patterns().bearer, text, at);
                end != std::string_view::npos) {
                next = end;
                edits.push_back({at, end, text.substr(at, kWord.size()), " ***"});
            }
        }
        at = findCaseless(text, next, kWord);
    }
}

// 6. Basic credentials after an authorization header name, found from its colon (rarer than its
// first letter). The first group runs to the spaces after "Basic".
void basicCredentials(std::string_view text, std::vector<Edit>& edits) {
    constexpr std::string_view kName = "authorization";
    std::size_t from = 0;
    for (std::size_t colon = text.find(':', kName.size()); colon != std::string_view::npos;
         colon = text.find(':', std::max(colon + 1, from + kName.size()))) {
        std::size_t at = colon - kName.size();
        if (at < from || !equalsCaseless(text.substr(at, kName.size()), kName)) continue;
        std::size_t end = matchEndAt(patterns().basic, text, at);
        if (end == std::string_view::npos) continue;
        std::size_t keep = skipSpaces(text, colon + 1);
        for (int letter = 0; letter < 5; ++letter)
            keep += sequenceLength(text, keep);  // "Basic", any spelling
        keep = skipSpaces(text, keep);
        edits.push_back({at, end, text.substr(at, keep - at), "***"});
        from = end;
    }
}

// 7. Secret command-line options. The first group runs to the space or '=' after the name.
void commandLineOptions(std::string_view text, std::vector<Edit>& edits) {
    for (std::size_t at = text.find("--"); at != std::string_view::npos;) {
        std::size_t next = at + 1;
        if (std::size_t end = matchEndAt(patterns().option, text, at);
            end != std::string_view::npos) {
            std::size_t keep = text.find_first_of(" =", at + 2) + 1;
            edits.push_back({at, end, text.substr(at, keep - at), "***"});
            next = end;
        }
        at = text.find("--", next);
    }
}

// 8. Secret-looking JSON members with a string value: a quote, name characters up to the next
// quote, the name ending in a secret word. The first group runs to the value's opening quote.
void jsonMembers(std::string_view text, std::vector<Edit>& edits) {
    for (std::size_t at = text.find('"'); at != std::string_view::npos;) {
        std::size_t close = at + 1;
        while (std::size_t n = nameCharacterAt(text, close, true)) close += n;
        std::size_t next = at + 1;
        if (close < text.size() && text[close] == '"' &&
            mayHold(text.substr(at + 1, close - at - 1),
                    {"secret", "password", "passphrase", "token", "key", "id"}, true)) {
            if (std::size_t end = matchEndAt(patterns().jsonMember, text, at);
                end != std::string_view::npos) {
                std::size_t keep = text.rfind('"', end - 2);
                edits.push_back({at, end, text.substr(at, keep - at), "\"***\""});
                next = end;
            }
        }
        at = text.find('"', next);
    }
}

// 9. Access-key identifiers (long-term "AKIA", temporary "ASIA"), as whole words.
void accessKeyIds(std::string_view text, std::vector<Edit>& edits) {
    constexpr std::size_t kLength = 20;
    for (std::size_t at = text.find('A'); at != std::string_view::npos;) {
        std::size_t next = at + 1;
        if (text.size() - at >= kLength && (text[at + 1] == 'K' || text[at + 1] == 'S') &&
            text[at + 2] == 'I' && text[at + 3] == 'A') {
            auto body = text.substr(at + 4, kLength - 4);
            if (std::all_of(body.begin(), body.end(),
                            [](char c) { return isAsciiUpper(c) || isAsciiDigit(c); }) &&
                boundaryBefore(text, at) && boundaryAfter(text, at + kLength)) {
                edits.push_back({at, at + kLength, {}, "AKIA***"});
                next = at + kLength;
            }
        }
        at = text.find('A', next);
    }
}

using RuleFinder = void (*)(std::string_view, std::vector<Edit>&);
constexpr RuleFinder kRules[] = {privateKeys,         userInfo,          assignments,
                                 signedUrlParameters, bearerCredentials, basicCredentials,
                                 commandLineOptions,  jsonMembers,       accessKeyIds};

// Where an invalid byte was replaced by U+FFFD for the rules, and the byte itself.
struct InvalidByte {
    std::size_t at;
    char byte;
};

std::string replaceInvalidBytes(std::string_view text, std::size_t from,
                                std::vector<InvalidByte>& invalid) {
    std::string out(text.substr(0, from));
    out.reserve(text.size() + 16);
    for (std::size_t i = from; i < text.size();) {
        if (std::size_t n = sequenceLength(text, i)) {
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
void applyEdits(std::string_view text, const std::vector<Edit>& edits, std::string& out) {
    out.clear();
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const auto& e : edits) {
        out.append(text, copied, e.start - copied);
        out += e.keep;
        out += e.suffix;
        copied = e.end;
    }
    out.append(text, copied);
}

// Moves the recorded U+FFFD positions along with the edits; one inside a replaced match is gone
// (no rule keeps such a character in its first group).
void moveInvalidBytes(std::vector<InvalidByte>& invalid, const std::vector<Edit>& edits) {
    std::vector<InvalidByte> kept;
    kept.reserve(invalid.size());
    std::ptrdiff_t shift = 0;
    auto edit = edits.begin();
    for (const auto& b : invalid) {
        while (edit != edits.end() && edit->end <= b.at) {
            shift += std::ptrdiff_t(edit->keep.size() + edit->suffix.size()) -
                     std::ptrdiff_t(edit->end - edit->start);
            ++edit;
        }
        if (edit != edits.end() && edit->start <= b.at) continue;
        kept.push_back({std::size_t(std::ptrdiff_t(b.at) + shift), b.byte});
    }
    invalid.swap(kept);
}

std::string restoreInvalidBytes(const std::string& text, const std::vector<InvalidByte>& invalid) {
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
bool endMayContinue(std::string_view text) {
    auto skipSpacesBack = [&](std::size_t end) {
        while (end > 0) {
            std::size_t start = previousStart(text, end);
            if (spaceLengthAt(text, start) == 0) break;
            end = start;
        }
        return end;
    };
    std::string_view head = text.substr(0, skipSpacesBack(text.size()));
    auto endsWithCaseless = [&](std::string_view word) {
        return head.size() >= word.size() &&
               equalsCaseless(head.substr(head.size() - word.size()), word);
    };
    if (head.ends_with(':') || head.ends_with('"') || endsWithCaseless("bearer") ||
        endsWithCaseless("ic"))
        return true;
    // The last quote opens a value when '=' or ':' (and spaces) stands before it.
    auto lastOf = [&](char c) {
        const void* hit = ::memrchr(text.data(), c, text.size());
        return hit ? std::size_t(static_cast<const char*>(hit) - text.data())
                   : std::string_view::npos;
    };
    if (std::size_t quote = lastOf('"'); quote != std::string_view::npos) {
        std::size_t before = skipSpacesBack(quote);
        if (before > 0 && (text[before - 1] == '=' || text[before - 1] == ':')) return true;
    }
    std::size_t single = lastOf('\'');
    return single != std::string_view::npos && single > 0 && text[single - 1] == '=';
}

// Applies rules [from, to) in turn to `text`, which then views their result (held in `owned`, with
// `spare` as the second buffer). With `block`, stops and returns false when the text's end could
// leave a match open.
bool runRules(std::string_view& text, std::string& owned, std::string& spare, std::size_t from,
              std::size_t to, std::vector<InvalidByte>& invalid, bool block) {
    std::vector<Edit> edits;
    for (std::size_t r = from; r < to; ++r) {
        if (block && endMayContinue(text)) return false;
        edits.clear();
        kRules[r](text, edits);
        if (edits.empty()) continue;
        applyEdits(text, edits, spare);
        if (!invalid.empty()) moveInvalidBytes(invalid, edits);
        owned.swap(spare);
        text = owned;
    }
    return true;
}

// A long text goes through rules 2 to 9 a block of lines at a time, so each block stays in the
// cache for all of them. A block ends after a line feed that no match can cross; where one could,
// the block grows to the next line feed further on.
constexpr std::size_t kBlockSize = 64 * 1024;

std::string redactInBlocks(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    std::string owned, spare;
    std::vector<InvalidByte> none;
    std::size_t want = kBlockSize;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.size();
        if (text.size() - at > want) {
            std::size_t feed = text.find('\n', at + want);
            if (feed != std::string_view::npos) end = feed + 1;
        }
        std::string_view block = text.substr(at, end - at);
        if (!runRules(block, owned, spare, 1, std::size(kRules), none, end < text.size())) {
            want *= 2;
            continue;
        }
        out += block;
        at = end;
        want = kBlockSize;
    }
    return out;
}

}  // namespace

std::string LogRedactor::redact(std::string_view input) {
    std::vector<InvalidByte> invalid;
    std::string owned, spare;
    std::string_view text = input;
    if (std::size_t bad = firstInvalidByte(input); bad != std::string_view::npos) {
        owned = replaceInvalidBytes(input, bad, invalid);
        text = owned;
    }
    if (invalid.empty() && text.size() > 2 * kBlockSize) {
        runRules(text, owned, spare, 0, 1, invalid, false);
        return redactInBlocks(text);
    }
    runRules(text, owned, spare, 0, std::size(kRules), invalid, false);
    if (text.data() == input.data()) return std::string(input);
    if (!invalid.empty()) return restoreInvalidBytes(owned, invalid);
    return owned;
}

}  // namespace nimbrel
