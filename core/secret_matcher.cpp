#include "core/secret_matcher.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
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

}  // namespace

struct SecretMatcher::Compiled {
    // The values themselves, compared without regard to ASCII case. Flagged: the prefixes a
    // text may end with when a value is cut in two there.
    Automaton values{true};
    // Every value's base64 pieces, compared as they are.
    Automaton pieces{false};
    // The values reversed: flagged are the reversed suffixes a text may start with when a value
    // was cut in two before it.
    Automaton reversedValues{true};

    explicit Compiled(const std::vector<std::string>& all) {
        for (const auto& value : all) {
            if (value.empty()) continue;
            values.add(value, true);
            for (const auto& piece : base64Pieces(value)) pieces.add(piece, true);
            if (value.size() < LogRedactor::shortestHeldSecret) continue;
            std::string reversed(value.rbegin(), value.rend());
            reversedValues.add(reversed, false);
        }
        // Flags go on once every value is in: a node another value shares keeps them.
        for (const auto& value : all) {
            if (value.size() < LogRedactor::shortestHeldSecret) continue;
            const std::string reversed(value.rbegin(), value.rend());
            for (std::size_t k = shortestPart(value.size()); k < value.size(); ++k) {
                values.flag(values.prefixNode(value, k));
                reversedValues.flag(reversedValues.prefixNode(reversed, k));
            }
        }
        values.finish();
        pieces.finish();
        reversedValues.finish();
    }

    // Where the values stand in `text`, in one pass: whole values, base64 runs that hold a
    // piece of one, and the parts of a value cut in two at the text's two ends.
    void find(std::string_view text, Spans& spans) const {
        const std::size_t n = text.size();
        std::size_t first = 0;
        while (first < n && isBlank(text[first])) ++first;
        std::size_t last = n;
        while (last > first && isBlank(text[last - 1])) --last;

        Automaton::Node state = Automaton::root;
        Automaton::Node stateAtLast = Automaton::root;
        Automaton::Node pieceState = Automaton::root;
        const bool anyPieces = !pieces.empty();
        std::size_t runStart = 0;     // where the current run of base64 characters starts
        std::size_t maskedUntil = 0;  // the end of the last run masked whole
        for (std::size_t i = 0; i < n; ++i) {
            const char c = text[i];
            state = values.step(state, c);
            // The longest value ending here that counts covers every shorter one.
            for (auto m = values.firstMatch(state); m != Automaton::root; m = values.nextMatch(m)) {
                const std::size_t end = i + 1;
                const std::size_t start = end - values.depth(m);
                // Values shorter than the floor count only where they stand as a whole word:
                // a short passphrase would otherwise mask pieces of ordinary words.
                if (end - start < LogRedactor::shortestHeldSecret &&
                    ((isAsciiWordChar(text[start]) && start > 0 &&
                      isAsciiWordChar(text[start - 1])) ||
                     (isAsciiWordChar(c) && end < n && isAsciiWordChar(text[end]))))
                    continue;
                spans.emplace_back(start, end);
                break;
            }
            if (i + 1 == last) stateAtLast = state;
            if (anyPieces) {
                if (!isBase64Char(c)) runStart = i + 1;
                pieceState = pieces.step(pieceState, c);
                // Inside base64: the whole encoded run goes, whatever else it holds (an access
                // key beside the secret).
                if (i >= maskedUntil && pieces.firstMatch(pieceState) != Automaton::root) {
                    std::size_t end = i + 1;
                    while (end < n && isBase64Char(text[end])) ++end;
                    while (end < n && text[end] == '=') ++end;
                    spans.emplace_back(runStart, end);
                    maskedUntil = end;
                }
            }
        }
        if (last == first) return;
        const std::size_t bodySize = last - first;
        // The text ends with a value's first part: the longest that does.
        for (auto s = stateAtLast; s != Automaton::root; s = values.fail(s)) {
            if (values.depth(s) <= bodySize && values.flagged(s)) {
                spans.emplace_back(last - values.depth(s), last);
                break;
            }
        }
        // The text starts with a value's last part: its first bytes read backwards.
        if (reversedValues.empty()) return;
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
};

SecretMatcher::SecretMatcher() = default;
SecretMatcher::SecretMatcher(const std::vector<std::string>& values)
    : compiled_(std::make_unique<const Compiled>(values)) {}
SecretMatcher::~SecretMatcher() = default;
SecretMatcher::SecretMatcher(SecretMatcher&&) noexcept = default;
SecretMatcher& SecretMatcher::operator=(SecretMatcher&&) noexcept = default;

bool SecretMatcher::empty() const {
    return !compiled_ || compiled_->values.empty();
}

std::string SecretMatcher::mask(std::string_view text) const {
    if (empty()) return std::string(text);
    Spans spans;
    compiled_->find(text, spans);
    // A line feed that ends the message joins nothing.
    std::string_view body = text;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (needsDecoding(body)) {
        // The same values once more in the text as decoded, mapped back onto its bytes.
        const DecodedView view = decode(body);
        Spans decoded;
        compiled_->find(view.text, decoded);
        for (auto [start, end] : decoded) spans.emplace_back(view.from[start], view.to[end - 1]);
    }
    if (spans.empty()) return std::string(text);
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
    return masked;
}

}  // namespace nimbrel
