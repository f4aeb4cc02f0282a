#pragma once

// The request side of the panel's loopback HTTP interface: one HTTP/1.1 request per connection,
// framed by its head terminator and an optional "Content-Length" body. Pure functions; nothing
// here touches the network or any server state.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel {

struct PanelIPCRequest {
    // Upper-cased (ASCII letters only).
    std::string method;
    // The target before the first "?", percent-decoded.
    std::string path;
    // One value per key, the last occurrence winning.
    std::map<std::string, std::string> query;
    // Names trimmed and lower-cased, values trimmed; the last occurrence of a name wins.
    std::map<std::string, std::string> headers;
    // Exactly "content-length" bytes.
    std::string body;

    bool operator==(const PanelIPCRequest&) const = default;
};

namespace PanelIPCParser {

// A buffer that can never become a valid request. The reason is for tests and never reaches the
// client, which always gets the same 400 answer.
class ParseError : public std::runtime_error {
public:
    explicit ParseError(std::string reason)
        : std::runtime_error(reason), reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }
    bool operator==(const ParseError& other) const { return reason_ == other.reason_; }

private:
    std::string reason_;
};

// While the terminator has not arrived, the head may grow to this many bytes.
inline constexpr std::size_t maxHeadBytes = 32768;

inline constexpr const char* headersTooLarge = "headers too large";
inline constexpr const char* headersNotUtf8 = "headers not valid UTF-8";
inline constexpr const char* malformedRequestLine = "malformed request line";
inline constexpr const char* negativeContentLength = "malformed request: negative content length";

// The request held by `buffer` (every byte received so far), or none while more bytes are needed.
// Throws ParseError when the bytes can never form a valid request.
std::optional<PanelIPCRequest> parseRequest(std::string_view buffer);

// Parsing the same growing buffer again and again: a connection keeps one and passes the buffer
// after every read. The terminator search resumes where the last call stopped and a parsed head is
// kept, so a request delivered a byte at a time costs linear time. The results are those of
// parseRequest on the whole buffer; the buffer must only ever grow at its end.
class IncrementalParser {
public:
    std::optional<PanelIPCRequest> parse(std::string_view buffer);
    // The parsed head, its body still empty, from the call that found the terminator until the
    // request is returned whole.
    const PanelIPCRequest* head() const { return head_ ? &*head_ : nullptr; }

private:
    // Bytes already searched for the terminator without finding it.
    std::size_t searched_ = 0;
    // Once the terminator is found: where the body starts, the parsed head and its body length.
    std::size_t bodyStart_ = 0;
    std::optional<PanelIPCRequest> head_;
    std::size_t contentLength_ = 0;
};

}  // namespace PanelIPCParser

// Path and query of a request target. Path, keys and values are each percent-decoded ("+" stays a
// plus sign); a part with a malformed escape, or whose bytes are not UTF-8 once decoded, is kept
// as it was written.
std::pair<std::string, std::map<std::string, std::string>> splitRequestTarget(
    std::string_view target);

}  // namespace nimbrel
