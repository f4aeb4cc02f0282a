#include "core/secret_matcher.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <utility>

#include "core/log_redactor.hpp"

namespace nimbrel {

namespace {

unsigned char lowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool isAsciiWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A character of base64 text before its padding, in either alphabet.
bool isBase64Char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '-' || c == '_';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Go's %x and %X: two hex digits a byte. Lower case here; the automaton ignores case.
std::string hexOf(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// The length of the log prefix a Go program's log line starts with at `at`, 0 if none: the
// standard logger's "2026/12/17 10:00:00.123456 " (fraction optional), and after it juicefs's
// "juicefs[4242] <INFO>: ", rclone's "ERROR : " or a "file.go:12: " when one follows. A value
// that a program logs over two lines has such a prefix inside it.
std::size_t logPrefixLength(std::string_view text, std::size_t at) {
    static constexpr std::string_view shape = "0000/00/00 00:00:00";
    if (text.size() - at < shape.size() + 1) return 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        const char c = text[at + k];
        if (shape[k] == '0' ? !isDigit(c) : c != shape[k]) return 0;
    }
    std::size_t i = at + shape.size();
    if (text[i] == '.' && i + 1 < text.size() && isDigit(text[i + 1])) {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i;
    }
    if (i >= text.size() || text[i] != ' ') return 0;
    ++i;
    const std::size_t stamped = i;
    auto endsWord = [&](std::size_t from, auto accepted) {
        while (from < text.size() && accepted(text[from])) ++from;
        return from;
    };
    // juicefs: NAME[PID] <LEVEL>:
    std::size_t j = endsWord(i, [](char c) { return c != ' ' && c != '[' && c != ']'; });
    if (j > i && j < text.size() && text[j] == '[') {
        const std::size_t pid = endsWord(j + 1, isDigit);
        if (pid > j + 1 && text.substr(pid).starts_with("] <")) {
            const std::size_t level =
                endsWord(pid + 3, [](char c) { return c >= 'A' && c <= 'Z'; });
            if (level > pid + 3 && text.substr(level).starts_with(">: ")) return level + 3 - at;
        }
    }
    // rclone: LEVEL, padding, ": "
    j = endsWord(i, [](char c) { return c >= 'A' && c <= 'Z'; });
    if (j > i) {
        const std::size_t padded = endsWord(j, [](char c) { return c == ' '; });
        if (text.substr(padded).starts_with(": ")) return padded + 2 - at;
    }
    // Go's log with a file name: file.go:LINE:
    j = endsWord(i, [](char c) { return isAsciiWordChar(c) || c == '.' || c == '-'; });
    if (j >= i + 3 && text.substr(i, j - i).ends_with(".go") && j < text.size() &&
        text[j] == ':') {
        const std::size_t line = endsWord(j + 1, isDigit);
        if (line > j + 1 && text.substr(line).starts_with(": ")) return line + 2 - at;
    }
    return stamped - at;
}

// The length of the caller juicefs ends a log line with, " [mount@mount.go:598]", when `text`
// ends with one at `end`; 0 otherwise.
std::size_t callerTagLength(std::string_view text, std::size_t end) {
    if (end == 0 || text[end - 1] != ']') return 0;
    std::size_t i = end - 1;
    const std::size_t lineEnd = i;
    while (i > 0 && isDigit(text[i - 1])) --i;
    if (i == lineEnd || i == 0 || text[i - 1] != ':') return 0;
    --i;
    bool at = false;
    while (i > 0) {
        const char c = text[i - 1];
        if (c == '[') break;
        if (c == ' ' || c == ']' || c == '%' || c == '\\' || c == '\n' || c == '\r') return 0;
        at = at || c == '@';
        --i;
    }
    if (!at || i < 2 || text[i - 1] != '[' || text[i - 2] != ' ') return 0;
    return end - (i - 2);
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

// A value cut in two by separate writes: the end of one message holds its first part, the
// start of the next its rest. Parts shorter than this stay (they match by chance too often).
std::size_t shortestPart(std::size_t valueSize) {
    return std::max<std::size_t>(4, std::min<std::size_t>(6, valueSize / 2));
}

// Aho–Corasick over a set of byte strings: one step per text byte finds every string ending
// there. The root's moves are a full table (most text never leaves it); the other nodes keep
// their few edges sorted and fall back along their failure links.
class Automaton {
public:
    using Node = std::int32_t;
    static constexpr Node root = 0;

    explicit Automaton(bool foldCase) {
        for (unsigned c = 0; c < 256; ++c)
            fold_[c] = foldCase ? lowerAscii(static_cast<unsigned char>(c))
                                : static_cast<unsigned char>(c);
        nodes_.push_back({});
        building_.emplace_back();
    }

    // Adds `pattern`, returning the node it ends at. `terminal` patterns are reported by
    // matches(); the others only shape the trie (for prefix questions).
    Node add(std::string_view pattern, bool terminal) {
        Node at = root;
        for (char ch : pattern) {
            const unsigned char c = fold_[static_cast<unsigned char>(ch)];
            Node next = childWhileBuilding(at, c);
            if (next == root) {
                next = static_cast<Node>(nodes_.size());
                nodes_.push_back({});
                nodes_.back().depth = nodes_[static_cast<std::size_t>(at)].depth + 1;
                building_.emplace_back();
                building_[static_cast<std::size_t>(at)].emplace_back(c, next);
            }
            at = next;
        }
        if (terminal) node(at).terminal = true;
        maxDepth_ = std::max(maxDepth_, static_cast<std::size_t>(node(at).depth));
        return at;
    }

    // The node `depth` bytes along `pattern` (which was added).
    Node prefixNode(std::string_view pattern, std::size_t depth) const {
        Node at = root;
        for (std::size_t i = 0; i < depth; ++i)
            at = childWhileBuilding(at, fold_[static_cast<unsigned char>(pattern[i])]);
        return at;
    }

    void flag(Node n) { node(n).flagged = true; }

    // Failure and output links, breadth first, and the final edge arrays.
    void finish() {
        rootMoves_.fill(root);
        for (auto [c, child] : building_[root]) rootMoves_[c] = child;
        std::deque<Node> queue;
        for (auto [c, child] : building_[root]) {
            node(child).fail = root;
            queue.push_back(child);
        }
        while (!queue.empty()) {
            const Node u = queue.front();
            queue.pop_front();
            for (auto [c, child] : building_[static_cast<std::size_t>(u)]) {
                Node f = node(u).fail;
                Node target = root;
                for (;;) {
                    target = f == root ? rootMoves_[c] : childWhileBuilding(f, c);
                    if (target != root || f == root) break;
                    f = node(f).fail;
                }
                node(child).fail = target;
                const Node failNode = target;
                node(child).output = node(failNode).terminal ? failNode : node(failNode).output;
                queue.push_back(child);
            }
        }
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            auto& edges = building_[i];
            std::sort(edges.begin(), edges.end());
            nodes_[i].firstEdge = static_cast<std::uint32_t>(edgeBytes_.size());
            nodes_[i].edgeCount = static_cast<std::uint32_t>(edges.size());
            for (auto [c, child] : edges) {
                edgeBytes_.push_back(c);
                edgeTargets_.push_back(child);
            }
        }
        building_.clear();
        building_.shrink_to_fit();
    }

    bool empty() const { return nodes_.size() == 1; }
    std::size_t maxDepth() const { return maxDepth_; }

    Node step(Node state, char ch) const {
        const unsigned char c = fold_[static_cast<unsigned char>(ch)];
        for (;;) {
            if (state == root) return rootMoves_[c];
            const NodeData& n = nodes_[static_cast<std::size_t>(state)];
            const unsigned char* bytes = edgeBytes_.data() + n.firstEdge;
            for (std::uint32_t e = 0; e < n.edgeCount && bytes[e] <= c; ++e) {
                if (bytes[e] == c) return edgeTargets_[n.firstEdge + e];
            }
            state = n.fail;
        }
    }

    // The trie alone: the node one byte below `n`, or root if none.
    Node child(Node n, char ch) const {
        const unsigned char c = fold_[static_cast<unsigned char>(ch)];
        if (n == root) return rootMoves_[c];
        const NodeData& data = nodes_[static_cast<std::size_t>(n)];
        const unsigned char* bytes = edgeBytes_.data() + data.firstEdge;
        for (std::uint32_t e = 0; e < data.edgeCount && bytes[e] <= c; ++e) {
            if (bytes[e] == c) return edgeTargets_[data.firstEdge + e];
        }
        return root;
    }
    bool terminal(Node n) const { return nodes_[static_cast<std::size_t>(n)].terminal; }

    // The longest terminal string ending at `state` (root if none); then the next shorter one.
    Node firstMatch(Node state) const {
        const NodeData& n = nodes_[static_cast<std::size_t>(state)];
        return n.terminal ? state : n.output;
    }
    Node nextMatch(Node match) const { return nodes_[static_cast<std::size_t>(match)].output; }

    // The strings the trie holds that end the text read so far, longest first: `state`, then
    // its failure links.
    Node fail(Node n) const { return nodes_[static_cast<std::size_t>(n)].fail; }
    std::size_t depth(Node n) const {
        return static_cast<std::size_t>(nodes_[static_cast<std::size_t>(n)].depth);
    }
    bool flagged(Node n) const { return nodes_[static_cast<std::size_t>(n)].flagged; }

private:
    struct NodeData {
        Node fail = root;
        Node output = root;  // the nearest terminal node along the failure links, or root
        std::int32_t depth = 0;
        std::uint32_t firstEdge = 0;
        std::uint32_t edgeCount = 0;
        bool terminal = false;
        bool flagged = false;
    };

    NodeData& node(Node n) { return nodes_[static_cast<std::size_t>(n)]; }

    Node childWhileBuilding(Node at, unsigned char c) const {
        for (auto [byte, child] : building_[static_cast<std::size_t>(at)])
            if (byte == c) return child;
        return root;
    }

    std::array<unsigned char, 256> fold_{};
    std::array<Node, 256> rootMoves_{};
    std::vector<NodeData> nodes_;
    std::vector<unsigned char> edgeBytes_;
    std::vector<Node> edgeTargets_;
    std::vector<std::vector<std::pair<unsigned char, Node>>> building_;
    std::size_t maxDepth_ = 0;
};

// The text as programs spell it around a value: percent-escapes and JSON escapes decoded, line
// breaks (and the indentation after them) taken out; and where each of its characters stands in
// the original text.
struct DecodedView {
    std::string text;
    // Where the plain copying stops: the character at `at` stands at `from` and is `width`
    // bytes there (an escape, or the first character after a line break), and those after it,
    // up to the next anchor, follow one byte each.
    struct Anchor {
        std::size_t at, from, width;
    };
    std::vector<Anchor> anchors;

    // The bytes of the original text that characters [start, end) come from.
    std::pair<std::size_t, std::size_t> original(std::size_t start, std::size_t end) const {
        return {begin(start), begin(end - 1) + width(end - 1)};
    }

private:
    const Anchor* anchorOf(std::size_t at) const {
        auto after =
            std::upper_bound(anchors.begin(), anchors.end(), at,
                             [](std::size_t a, const Anchor& anchor) { return a < anchor.at; });
        return after == anchors.begin() ? nullptr : &*(after - 1);
    }
    std::size_t begin(std::size_t at) const {
        const Anchor* anchor = anchorOf(at);
        if (!anchor) return at;
        return at == anchor->at ? anchor->from
                                : anchor->from + anchor->width + (at - anchor->at - 1);
    }
    std::size_t width(std::size_t at) const {
        const Anchor* anchor = anchorOf(at);
        return anchor && anchor->at == at ? anchor->width : 1;
    }
};

// The length of the escape at `i` that decodes to one character (0 if none there), and that
// character.
std::size_t escapeAt(std::string_view text, std::size_t i, char& decoded) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
        decoded = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        return 3;
    }
    if (c != '\\') return 0;
    if (i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '\\' || text[i + 1] == '"')) {
        decoded = text[i + 1];
        return 2;
    }
    if (i + 5 < text.size() && text[i + 1] == 'u' && hexValue(text[i + 2]) == 0 &&
        hexValue(text[i + 3]) == 0 && hexValue(text[i + 4]) >= 0 && hexValue(text[i + 4]) < 8 &&
        hexValue(text[i + 5]) >= 0) {
        decoded = static_cast<char>(hexValue(text[i + 4]) * 16 + hexValue(text[i + 5]));
        return 6;
    }
    return 0;
}

// Whether decoding changes `text` at all: most messages hold no escape and no line break, and
// decoded they are the text itself, where every value was found already.
bool decodingChanges(std::string_view text) {
    // Eight bytes at a time, looking for the four that can start a change.
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto holds = [](std::uint64_t word, char c) {
        const std::uint64_t x = word ^ (ones * static_cast<unsigned char>(c));
        return (x - ones) & ~x & highs;
    };
    char decoded = 0;
    auto changesAt = [&](std::size_t i) {
        const char c = text[i];
        return c == '\n' || c == '\r' ||
               ((c == '%' || c == '\\') && escapeAt(text, i, decoded) > 0);
    };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        if (!(holds(word, '%') | holds(word, '\\') | holds(word, '\n') | holds(word, '\r')))
            continue;
        for (std::size_t k = i; k < i + 8; ++k)
            if (changesAt(k)) return true;
    }
    for (; i < text.size(); ++i)
        if (changesAt(i)) return true;
    return false;
}

void decode(std::string_view text, DecodedView& view) {
    view.text.clear();
    view.anchors.clear();
    view.text.reserve(text.size());
    std::size_t i = 0;
    char decoded = 0;
    bool afterBreak = false;
    std::size_t lineStart = 0;  // where the current line's own text starts
    while (i < text.size()) {
        // Plain bytes, copied as they are.
        std::size_t plain = i;
        while (plain < text.size() && text[plain] != '%' && text[plain] != '\\' &&
               text[plain] != '\n' && text[plain] != '\r')
            ++plain;
        if (plain > i) {
            if (afterBreak) view.anchors.push_back({view.text.size(), i, 1});
            afterBreak = false;
            view.text.append(text, i, plain - i);
            i = plain;
            continue;
        }
        const char c = text[i];
        if (const std::size_t length = escapeAt(text, i, decoded); length > 0) {
            view.anchors.push_back({view.text.size(), i, length});
            view.text += decoded;
            i += length;
            afterBreak = false;
        } else if (c == '\n' || c == '\r') {
            // A line a program logged ends with its caller and the next starts with its log
            // prefix: neither stands between the parts of a value it wrapped.
            if (const std::size_t tag = callerTagLength(text, i); tag > 0 && i - tag >= lineStart) {
                view.text.resize(view.text.size() - tag);
                while (!view.anchors.empty() && view.anchors.back().at >= view.text.size())
                    view.anchors.pop_back();
            }
            ++i;
            while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            i += logPrefixLength(text, i);
            lineStart = i;
            afterBreak = true;
        } else {
            // A '%' or a backslash that starts no escape.
            if (afterBreak) view.anchors.push_back({view.text.size(), i, 1});
            afterBreak = false;
            view.text += c;
            ++i;
        }
    }
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Four bytes of text as one key, ASCII letters folded together with a few other pairs of
// characters (a coarser sameness than the automata's, so a set of keys only ever says "maybe").
constexpr std::size_t kGram = 4;
std::uint32_t gramAt(const char* at) {
    std::uint32_t key = 0;
    std::memcpy(&key, at, kGram);
    return key | 0x20202020u;
}

// A set of grams as a bit table: false answers are certain, true ones are checked.
class GramSet {
public:
    void add(std::uint32_t key) { keys_.push_back(key); }
    // Sizes the table for the keys added: each key sets two bits, about one in 64 is set, so a
    // gram not in the set passes both in about one case in 4,000.
    void finish() {
        unsigned bits = 12;
        while (bits < 24 && (std::size_t(1) << bits) < keys_.size() * 128) ++bits;
        shift_ = 32 - bits;
        table_.assign((std::size_t(1) << bits) / 64, 0);
        for (auto key : keys_) {
            for (const std::uint32_t h : {first(key), second(key)})
                table_[h / 64] |= std::uint64_t(1) << (h % 64);
        }
        empty_ = keys_.empty();
        keys_.clear();
        keys_.shrink_to_fit();
    }
    bool empty() const { return empty_; }
    bool mayHold(std::uint32_t key) const { return has(first(key)) && has(second(key)); }
    // The first of the grams at `at`, `at` + `step`, … (up to the last that `size` bytes hold)
    // that may be in the set; `size` if none.
    std::size_t firstMayHold(const char* text, std::size_t size, std::size_t at,
                             std::size_t step) const {
        for (; at + kGram <= size; at += step) {
            if (mayHold(gramAt(text + at))) return at;
        }
        return size;
    }

private:
    std::uint32_t first(std::uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }
    std::uint32_t second(std::uint32_t key) const { return (key * 0x85EBCA77u) >> shift_; }
    bool has(std::uint32_t h) const { return (table_[h / 64] >> (h % 64)) & 1; }

    std::vector<std::uint32_t> keys_;
    std::vector<std::uint64_t> table_;
    unsigned shift_ = 20;
    bool empty_ = true;
};

}  // namespace

struct SecretMatcher::Compiled {
    // The values this part was built from, for building a larger part from it and others.
    std::vector<std::string> sources;
    // The values themselves, compared without regard to ASCII case. Flagged: the prefixes a
    // text may end with when a value is cut in two there.
    Automaton values{true};
    // Every value's base64 pieces, compared as they are.
    Automaton pieces{false};
    // The values reversed: flagged are the reversed suffixes a text may start with when a value
    // was cut in two before it.
    Automaton reversedValues{true};

    // Every value and piece is at least `shortest` bytes long, so every occurrence holds one of
    // the text's grams at positions 0, step, 2 step, …, at one of its own first `step` offsets
    // (step = shortest - 3). The grams at those offsets are in `grams`; only where the text's
    // gram may be one of them are the `step` places an occurrence could start there tried.
    // Values too short for that leave step at 0: then the automata read the whole text.
    GramSet grams;
    std::size_t step = 0;
    std::size_t longest = 0;  // of the values and pieces
    // The grams a cut value's last part starts with, and its first part ends with.
    GramSet cutStarts;
    GramSet cutEnds;

    explicit Compiled(const std::vector<std::string>& all) {
        std::vector<std::string> patterns;
        for (const auto& value : all) {
            if (value.empty()) continue;
            sources.push_back(value);
            values.add(value, true);
            patterns.push_back(value);
            std::string hex = hexOf(value);
            values.add(hex, true);
            patterns.push_back(std::move(hex));
            for (auto& piece : base64Pieces(value)) {
                pieces.add(piece, true);
                patterns.push_back(std::move(piece));
            }
            if (value.size() < LogRedactor::shortestHeldSecret) continue;
            std::string reversed(value.rbegin(), value.rend());
            reversedValues.add(reversed, false);
        }
        std::size_t shortest = patterns.empty() ? 0 : patterns.front().size();
        for (const auto& pattern : patterns) {
            shortest = std::min(shortest, pattern.size());
            longest = std::max(longest, pattern.size());
        }
        if (shortest > kGram) {
            step = shortest - kGram + 1;
            for (const auto& pattern : patterns)
                for (std::size_t offset = 0; offset < step; ++offset)
                    grams.add(gramAt(pattern.data() + offset));
        }
        // Flags go on once every value is in: a node another value shares keeps them.
        for (const auto& value : all) {
            if (value.size() < LogRedactor::shortestHeldSecret) continue;
            const std::string reversed(value.rbegin(), value.rend());
            for (std::size_t k = shortestPart(value.size()); k < value.size(); ++k) {
                values.flag(values.prefixNode(value, k));
                reversedValues.flag(reversedValues.prefixNode(reversed, k));
                cutStarts.add(gramAt(value.data() + value.size() - k));
                cutEnds.add(gramAt(value.data() + k - kGram));
            }
        }
        values.finish();
        pieces.finish();
        reversedValues.finish();
        grams.finish();
        cutStarts.finish();
        cutEnds.finish();
    }

    bool countsAsWord(std::string_view text, std::size_t start, std::size_t end) const {
        // Values shorter than the floor count only where they stand as a whole word: a short
        // passphrase would otherwise mask pieces of ordinary words.
        return end - start >= LogRedactor::shortestHeldSecret ||
               !((isAsciiWordChar(text[start]) && start > 0 && isAsciiWordChar(text[start - 1])) ||
                 (isAsciiWordChar(text[end - 1]) && end < text.size() &&
                  isAsciiWordChar(text[end])));
    }

    // The values and pieces that start at `start`.
    void matchAt(std::string_view text, std::size_t start, std::size_t& maskedUntil,
                 Spans& spans) const {
        const std::size_t n = text.size();
        std::size_t end = 0;
        for (auto [i, node] = std::pair{start, values.child(Automaton::root, text[start])};
             node != Automaton::root;
             node = ++i < n ? values.child(node, text[i]) : Automaton::root) {
            if (values.terminal(node) && countsAsWord(text, start, i + 1)) end = i + 1;
        }
        // The longest value here that counts covers every shorter one.
        if (end > 0) spans.emplace_back(start, end);
        // Inside a base64 run masked already, every piece is.
        if (start < maskedUntil || pieces.empty()) return;
        for (auto [i, node] = std::pair{start, pieces.child(Automaton::root, text[start])};
             node != Automaton::root;
             node = ++i < n ? pieces.child(node, text[i]) : Automaton::root) {
            if (pieces.terminal(node)) {
                maskRun(text, start, i + 1, maskedUntil, spans);
                break;
            }
        }
    }

    // Inside base64: the whole encoded run goes, whatever else it holds (an access key beside
    // the secret).
    static void maskRun(std::string_view text, std::size_t start, std::size_t end,
                        std::size_t& maskedUntil, Spans& spans) {
        while (start > 0 && isBase64Char(text[start - 1])) --start;
        while (end < text.size() && isBase64Char(text[end])) ++end;
        while (end < text.size() && text[end] == '=') ++end;
        spans.emplace_back(start, end);
        maskedUntil = end;
    }

    // The automata over the whole text.
    void read(std::string_view text, Spans& spans) const {
        const std::size_t n = text.size();
        Automaton::Node state = Automaton::root;
        Automaton::Node pieceState = Automaton::root;
        std::size_t maskedUntil = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text[i];
            state = values.step(state, c);
            for (auto m = values.firstMatch(state); m != Automaton::root; m = values.nextMatch(m)) {
                if (countsAsWord(text, i + 1 - values.depth(m), i + 1)) {
                    spans.emplace_back(i + 1 - values.depth(m), i + 1);
                    break;
                }
            }
            if (pieces.empty()) continue;
            pieceState = pieces.step(pieceState, c);
            if (const auto m = pieces.firstMatch(pieceState);
                m != Automaton::root && i >= maskedUntil)
                maskRun(text, i + 1 - pieces.depth(m), i + 1, maskedUntil, spans);
        }
    }

    // Where the values stand in `text`: whole values, base64 runs that hold a piece of one, and
    // the parts of a value cut in two at the text's two ends.
    void find(std::string_view text, Spans& spans) const {
        const std::size_t n = text.size();
        if (step == 0) {
            read(text, spans);
        } else {
            std::size_t maskedUntil = 0;
            for (std::size_t at = grams.firstMayHold(text.data(), n, 0, step); at < n;
                 at = grams.firstMayHold(text.data(), n, at + step, step)) {
                for (std::size_t start = at + 1 >= step ? at + 1 - step : 0; start <= at; ++start)
                    matchAt(text, start, maskedUntil, spans);
            }
        }
        findCut(text, spans);
    }

    void findCut(std::string_view text, Spans& spans) const {
        if (reversedValues.empty()) return;
        // A line a program logged: its log prefix and its caller are not part of what it says.
        std::size_t first = 0;
        while (first < text.size() && isBlank(text[first])) ++first;
        first += logPrefixLength(text, first);
        std::size_t last = text.size();
        while (last > first && isBlank(text[last - 1])) --last;
        if (const std::size_t tag = callerTagLength(text, last); tag > 0 && last - tag >= first) {
            last -= tag;
            while (last > first && isBlank(text[last - 1])) --last;
        }
        const std::size_t bodySize = last - first;
        // Every part is a gram long at least.
        if (bodySize < kGram) return;
        // The text ends with a value's first part: the longest that does, found among the
        // strings the automaton holds that end the text.
        if (cutEnds.mayHold(gramAt(text.data() + last - kGram))) {
            Automaton::Node state = Automaton::root;
            for (std::size_t i = last - std::min(bodySize, longest); i < last; ++i)
                state = values.step(state, text[i]);
            for (auto s = state; s != Automaton::root; s = values.fail(s)) {
                if (values.flagged(s)) {
                    spans.emplace_back(last - values.depth(s), last);
                    break;
                }
            }
        }
        // The text starts with a value's last part: its first bytes read backwards.
        if (cutStarts.mayHold(gramAt(text.data() + first))) {
            const std::size_t reach = std::min(bodySize, reversedValues.maxDepth());
            Automaton::Node back = Automaton::root;
            for (std::size_t j = first + reach; j > first; --j)
                back = reversedValues.step(back, text[j - 1]);
            for (auto s = back; s != Automaton::root; s = reversedValues.fail(s)) {
                if (reversedValues.flagged(s)) {
                    spans.emplace_back(first, first + reversedValues.depth(s));
                    break;
                }
            }
        }
    }
};

namespace {

// A set smaller than this is one part, built again whole at each value added: cheap at that size,
// and a small set (the usual one) is then read once per text rather than once per part.
constexpr std::size_t kWholePart = 16;

}  // namespace

SecretMatcher::SecretMatcher() = default;
SecretMatcher::SecretMatcher(const std::vector<std::string>& values) {
    auto part = std::make_shared<const Compiled>(values);
    if (!part->sources.empty()) parts_.push_back(std::move(part));
}
SecretMatcher::~SecretMatcher() = default;
SecretMatcher::SecretMatcher(const SecretMatcher&) = default;
SecretMatcher& SecretMatcher::operator=(const SecretMatcher&) = default;
SecretMatcher::SecretMatcher(SecretMatcher&&) noexcept = default;
SecretMatcher& SecretMatcher::operator=(SecretMatcher&&) noexcept = default;

SecretMatcher SecretMatcher::with(std::string_view value) const {
    SecretMatcher next(*this);
    if (value.empty()) return next;
    // The parts, largest first, work as the digits of a binary counter: the new value is a part
    // of its own, and a part no larger than the one after it is merged with it, so that a value
    // is built into O(log n) parts over its life and there are O(log n) parts to read.
    std::vector<std::string> sources{std::string(value)};
    while (!next.parts_.empty() && (next.parts_.back()->sources.size() <= sources.size() ||
                                    next.parts_.back()->sources.size() < kWholePart)) {
        const auto& merged = next.parts_.back()->sources;
        sources.insert(sources.begin(), merged.begin(), merged.end());
        next.parts_.pop_back();
    }
    next.parts_.push_back(std::make_shared<const Compiled>(sources));
    return next;
}

SecretMatcher SecretMatcher::joined(const SecretMatcher& a, const SecretMatcher& b) {
    SecretMatcher both(a);
    both.parts_.insert(both.parts_.end(), b.parts_.begin(), b.parts_.end());
    return both;
}

std::size_t SecretMatcher::parts() const {
    return parts_.size();
}

bool SecretMatcher::empty() const {
    return parts_.empty();
}

bool SecretMatcher::mask(std::string_view text, std::string& masked) const {
    if (empty()) return false;
    Spans spans;
    for (const auto& part : parts_) part->find(text, spans);
    // A line feed that ends the message joins nothing.
    std::string_view body = text;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (decodingChanges(body)) {
        // The same values once more in the text as decoded, mapped back onto its bytes.
        DecodedView view;
        decode(body, view);
        Spans decoded;
        for (const auto& part : parts_) part->find(view.text, decoded);
        for (auto [start, end] : decoded) spans.push_back(view.original(start, end));
    }
    if (spans.empty()) return false;
    // Every occurrence, overlapping ones joined: each run becomes one mask.
    std::sort(spans.begin(), spans.end());
    masked.clear();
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
    return true;
}

std::string SecretMatcher::mask(std::string_view text) const {
    std::string masked;
    if (!mask(text, masked)) return std::string(text);
    return masked;
}

}  // namespace nimbrel
