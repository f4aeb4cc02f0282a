#include "pinning/panel_ipc_request.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/text_util.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

// Where the first CR LF CR LF at or after `from` starts: every LF (found with memchr) is checked
// for the three bytes before it.
std::size_t findTerminator(std::string_view buffer, std::size_t from) {
    if (from + 3 >= buffer.size()) return std::string_view::npos;
    const char* p = buffer.data();
    const char* end = p + buffer.size();
    const char* at = p + from + 3;
    while (at < end) {
        auto* lf =
            static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (!lf) break;
        if (lf[-1] == '\r' && lf[-2] == '\n' && lf[-3] == '\r')
            return static_cast<std::size_t>(lf - 3 - p);
        at = lf + 1;
    }
    return std::string_view::npos;
}

// Where the first CR LF at or after `from` starts, or npos.
std::size_t findLineEnd(std::string_view text, std::size_t from) {
    const char* p = text.data();
    const std::size_t size = text.size();
    while (from + 1 < size) {
        // A CR in the last byte ends no line.
        auto* cr = static_cast<const char*>(std::memchr(p + from, '\r', size - 1 - from));
        if (!cr) break;
        std::size_t at = static_cast<std::size_t>(cr - p);
        if (p[at + 1] == '\n') return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// `text` without the spaces and tabs at either end.
std::string_view trimmedBlanks(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

void asciiUpper(std::string& text) {
    for (char& c : text)
        if (isAsciiLower(c)) c = static_cast<char>(c - 'a' + 'A');
}

// A decimal integer with an optional sign, digits only, within the signed 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && (text.front() == '-' || text.front() == '+'))) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The next piece of `text` between spaces (runs of spaces count as one), or an empty view when
// none is left; `text` is left after the piece.
std::string_view nextPiece(std::string_view& text) {
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    std::size_t end = text.find(' ', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return piece;
}

// One part of a target percent-decoded into `out`, or as written when that fails.
void assignDecoded(std::string& out, std::string_view text) {
    if (text.find('%') != std::string_view::npos) {
        auto decoded = decodePercentEscapes(text);
        if (decoded && isValidUtf8(*decoded)) {
            out = std::move(*decoded);
            return;
        }
    }
    out.assign(text);
}

// Path and query of a target, written straight into the request's members.
void splitTargetInto(std::string_view target, std::string& path,
                     std::map<std::string, std::string>& query) {
    std::size_t mark = target.find('?');
    assignDecoded(path, target.substr(0, mark));
    if (mark == std::string_view::npos) return;
    std::string_view rest = target.substr(mark + 1);
    std::string key;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
        if (piece.empty()) continue;
        std::size_t equals = piece.find('=');
        assignDecoded(key, piece.substr(0, equals));
        // The last occurrence of a key wins.
        std::string& value = query[std::move(key)];
        if (equals == std::string_view::npos)
            value.clear();
        else
            assignDecoded(value, piece.substr(equals + 1));
        key = std::string();
    }
}

// The head's text (before the terminator) parsed into a request without its body, and the body
// length it announces. One pass over the lines; header names are lower-cased as they are copied.
std::size_t parseHead(std::string_view head, PanelIPCRequest& request) {
    if (!isValidUtf8(head)) throw PanelIPCParser::ParseError(PanelIPCParser::headersNotUtf8);

    std::size_t lineEnd = findLineEnd(head, 0);
    std::string_view requestLine = head.substr(0, lineEnd);
    std::string_view method = nextPiece(requestLine);
    std::string_view target = nextPiece(requestLine);
    if (target.empty()) throw PanelIPCParser::ParseError(PanelIPCParser::malformedRequestLine);

    request.method.assign(method);
    asciiUpper(request.method);
    splitTargetInto(target, request.path, request.query);

    constexpr std::string_view kContentLength = "content-length";
    std::optional<std::string_view> contentLengthText;
    std::string name;
    while (lineEnd != std::string_view::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = findLineEnd(head, start);
        std::string_view line = head.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view rawName = trimmedBlanks(line.substr(0, colon));
        std::string_view value = trimmedBlanks(line.substr(colon + 1));
        name.assign(rawName);
        for (char& c : name)
            if (isAsciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
        if (name == kContentLength) contentLengthText = value;
        // The last occurrence of a name wins.
        auto [it, inserted] = request.headers.try_emplace(std::move(name), value);
        if (!inserted) it->second.assign(value);
        name = std::string();
    }

    std::int64_t length = 0;
    if (contentLengthText) length = decimalInteger(*contentLengthText).value_or(0);
    if (length < 0) throw PanelIPCParser::ParseError(PanelIPCParser::negativeContentLength);
    // A length past what memory can address is never complete; the server's cap ends it.
    std::size_t contentLength =
        static_cast<std::uint64_t>(length) > std::numeric_limits<std::size_t>::max()
            ? std::numeric_limits<std::size_t>::max()
            : static_cast<std::size_t>(length);
    return contentLength;
}

}  // namespace

namespace PanelIPCParser {

std::optional<PanelIPCRequest> parseRequest(std::string_view buffer) {
    std::size_t at = findTerminator(buffer, 0);
    if (at == std::string_view::npos) {
        if (buffer.size() > maxHeadBytes) throw ParseError(headersTooLarge);
        return std::nullopt;
    }
    std::optional<PanelIPCRequest> request;
    std::size_t length = parseHead(buffer.substr(0, at), request.emplace());
    std::size_t bodyStart = at + kTerminator.size();
    if (buffer.size() - bodyStart < length) return std::nullopt;
    request->body.assign(buffer.substr(bodyStart, length));
    return request;
}

std::optional<PanelIPCRequest> IncrementalParser::parse(std::string_view buffer) {
    if (!head_) {
        // The terminator may straddle the end of what was searched before.
        std::size_t from =
            searched_ >= kTerminator.size() - 1 ? searched_ - (kTerminator.size() - 1) : 0;
        std::size_t at = findTerminator(buffer, from);
        if (at == std::string_view::npos) {
            searched_ = buffer.size();
            if (buffer.size() > maxHeadBytes) throw ParseError(headersTooLarge);
            return std::nullopt;
        }
        try {
            contentLength_ = parseHead(buffer.substr(0, at), head_.emplace());
        } catch (const ParseError&) {
            head_.reset();
            throw;
        }
        bodyStart_ = at + kTerminator.size();
    }
    if (buffer.size() - bodyStart_ < contentLength_) return std::nullopt;
    // The request is whole: hand the head over instead of copying it. A later call (there is no
    // need for one) searches and parses from the start again.
    PanelIPCRequest request = std::move(*head_);
    request.body.assign(buffer.substr(bodyStart_, contentLength_));
    *this = IncrementalParser();
    return request;
}

}  // namespace PanelIPCParser

std::pair<std::string, std::map<std::string, std::string>> splitRequestTarget(
    std::string_view target) {
    std::pair<std::string, std::map<std::string, std::string>> split;
    splitTargetInto(target, split.first, split.second);
    return split;
}

}  // namespace nimbrel
