#include "pinning/panel_ipc_request.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "core/helper_protocol.hpp"
#include "platform/text_util.hpp"

namespace nimbrel {

namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

void asciiUpper(std::string& text) {
    for (char& c : text)
        if (isAsciiLower(c)) c = static_cast<char>(c - 'a' + 'A');
}

void asciiLower(std::string& text) {
    for (char& c : text)
        if (isAsciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
}

int hexValue(char c) {
    if (isAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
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

// The head's text (before the terminator) parsed into a request without its body, and the body
// length it announces.
std::pair<PanelIPCRequest, std::size_t> parseHead(std::string_view head) {
    if (!isValidUtf8(head)) throw PanelIPCParser::ParseError(PanelIPCParser::headersNotUtf8);

    std::size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    auto pieces = splitNonEmpty(requestLine, ' ');
    if (pieces.size() < 2) throw PanelIPCParser::ParseError(PanelIPCParser::malformedRequestLine);

    PanelIPCRequest request;
    request.method.assign(pieces[0]);
    asciiUpper(request.method);
    auto [path, query] = splitRequestTarget(pieces[1]);
    request.path = std::move(path);
    request.query = std::move(query);

    while (lineEnd != std::string_view::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line = head.substr(start, lineEnd == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : lineEnd - start);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(trimmed(line.substr(0, colon)));
        asciiLower(name);
        request.headers.insert_or_assign(std::move(name),
                                         std::string(trimmed(line.substr(colon + 1))));
    }

    std::int64_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end())
        length = decimalInteger(it->second).value_or(0);
    if (length < 0) throw PanelIPCParser::ParseError(PanelIPCParser::negativeContentLength);
    // A length past what memory can address is never complete; the server's cap ends it.
    std::size_t contentLength = static_cast<std::uint64_t>(length) >
                                        std::numeric_limits<std::size_t>::max()
                                    ? std::numeric_limits<std::size_t>::max()
                                    : static_cast<std::size_t>(length);
    return {std::move(request), contentLength};
}

}  // namespace

namespace PanelIPCParser {

std::optional<PanelIPCRequest> parseRequest(std::string_view buffer) {
    return IncrementalParser().parse(buffer);
}

std::optional<PanelIPCRequest> IncrementalParser::parse(std::string_view buffer) {
    if (!head_) {
        // The terminator may straddle the end of what was searched before.
        std::size_t from = searched_ >= kTerminator.size() - 1 ? searched_ - (kTerminator.size() - 1)
                                                              : 0;
        std::size_t at = buffer.find(kTerminator, from);
        if (at == std::string_view::npos) {
            searched_ = buffer.size();
            if (buffer.size() > maxHeadBytes) throw ParseError(headersTooLarge);
            return std::nullopt;
        }
        auto [request, length] = parseHead(buffer.substr(0, at));
        head_ = std::move(request);
        contentLength_ = length;
        bodyStart_ = at + kTerminator.size();
    }
    if (buffer.size() - bodyStart_ < contentLength_) return std::nullopt;
    PanelIPCRequest request = *head_;
    request.body.assign(buffer.substr(bodyStart_, contentLength_));
    return request;
}

}  // namespace PanelIPCParser

std::pair<std::string, std::map<std::string, std::string>> splitRequestTarget(
    std::string_view target) {
    std::map<std::string, std::string> query;
    std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return {percentDecoded(target), std::move(query)};
    for (std::string_view piece : splitNonEmpty(target.substr(mark + 1), '&')) {
        std::size_t equals = piece.find('=');
        std::string key = percentDecoded(piece.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string() : percentDecoded(piece.substr(equals + 1));
        query.insert_or_assign(std::move(key), std::move(value));
    }
    return {percentDecoded(target.substr(0, mark)), std::move(query)};
}

std::string percentDecoded(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low < 0) return std::string(text);
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!isValidUtf8(out)) return std::string(text);
    return out;
}

}  // namespace nimbrel
