/*
 * Feeds byte buffers to the request parser and payloads to the response builder, and compares the
 * results with tables of expected values. A buffer has three outcomes: a request, an empty result
 * while bytes are missing, or a thrown ParseError; outcome() folds these into one comparable
 * value. The parser cases go from the head to the body framed by Content-Length, then repeat the
 * work in pieces with IncrementalParser. The response cases build JSON replies and check the text
 * that serializeResponse writes.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "pinning/panel_ipc_request.hpp"
#include "pinning/panel_ipc_response.hpp"

namespace nimbrel {
namespace {

using Query = std::map<std::string, std::string>;
using PanelIPCParser::ParseError;
using PanelIPCParser::parseRequest;

// What parseRequest made of a buffer: a request, "incomplete", or the error's reason.
struct Outcome {
    // At most one of the two fields is set. With both empty the buffer was acceptable so far but
    // incomplete, so a test has to look at both to tell waiting from failing.
    std::optional<PanelIPCRequest> request;
    std::optional<std::string> error;
};

// Catches ParseError alone; another exception type would escape and make the running test fail
// instead of passing for a refused buffer.
Outcome outcome(const std::string& buffer) {
    try {
        return {parseRequest(buffer), std::nullopt};
    } catch (const ParseError& e) {
        return {std::nullopt, e.reason()};
    }
}

TEST(PanelIPCParserTest, HeadLimitAppliesOnlyWhileTheTerminatorIsMissing) {
    const std::string filler(32768, 'a');
    struct Row {
        const char* name;
        std::string buffer;
        bool complete;
        std::optional<std::string> error;
    };
    // 32768 bytes is the largest unterminated head that still counts as incomplete. The third row
    // is longer than that but parses, because its blank line has arrived. The fourth ends in
    // \r\n\r, three of the four terminator bytes, and must be reported as incomplete, not as
    // malformed.
    const Row rows[] = {
        {"32768 bytes, no terminator", filler, false, std::nullopt},
        {"32769 bytes, no terminator", filler + "a", false, "headers too large"},
        {"long head with its terminator", "GET /status HTTP/1.1\r\nX-Long: " + filler + "\r\n\r\n",
         true, std::nullopt},
        {"terminator not yet whole", "GET / HTTP/1.1\r\n\r", false, std::nullopt},
        {"empty buffer", "", false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = outcome(row.buffer);
        EXPECT_EQ(result.request.has_value(), row.complete);
        EXPECT_EQ(result.error, row.error);
    }
}

TEST(PanelIPCParserTest, RequestLineAndHeaders) {
    struct Row {
        const char* name;
        std::string head;
        std::optional<std::string> error;
        std::string method = {};
        std::string path = {};
        std::map<std::string, std::string> headers = {};
    };
    // Header names are stored in lower case, and blanks around names and values are removed. The
    // first colon separates the two, so X-Time keeps 12:30:00, and lines end at CRLF alone. In the
    // UTF-8 rows, C3 opens a two-byte sequence that 28 cannot continue, and C0 AF is a two-byte
    // form of the slash that UTF-8 forbids.
    const Row rows[] = {
        {"lower-case method, two spaces, version ignored", "get  /status HTTP/9.9", std::nullopt,
         "GET", "/status"},
        {"no version at all", "POST /pin", std::nullopt, "POST", "/pin"},
        {"method only", "GET", "malformed request line"},
        {"empty head", "", "malformed request line"},
        {"tab is no separator", "GET\t/status", "malformed request line"},
        {"invalid UTF-8 in a header", "GET / HTTP/1.1\r\nX-Name: \xC3\x28",
         "headers not valid UTF-8"},
        {"overlong UTF-8 in the target", "GET /\xC0\xAF HTTP/1.1", "headers not valid UTF-8"},
        {"valid UTF-8 passes", "GET /caf\xC3\xA9 HTTP/1.1", std::nullopt, "GET", "/caf\xC3\xA9"},
        {"header trimming, colons in values, lines without colon",
         "GET / HTTP/1.1\r\n  Host \t:  127.0.0.1:9568 \r\nno colon here\r\nX-Time: 12:30:00",
         std::nullopt,
         "GET",
         "/",
         {{"host", "127.0.0.1:9568"}, {"x-time", "12:30:00"}}},
        {"last of repeated names wins, whatever their case",
         "GET / HTTP/1.1\r\nAuthorization: Bearer one\r\nAUTHORIZATION: Bearer two",
         std::nullopt,
         "GET",
         "/",
         {{"authorization", "Bearer two"}}},
        {"empty name is stored",
         "GET / HTTP/1.1\r\n: value",
         std::nullopt,
         "GET",
         "/",
         {{"", "value"}}},
        {"a lone LF stays inside its line",
         "GET / HTTP/1.1\r\nA: 1\nB: 2",
         std::nullopt,
         "GET",
         "/",
         {{"a", "1\nB: 2"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = outcome(row.head + "\r\n\r\n");
        EXPECT_EQ(result.error, row.error);
        // After an expected error there is no request to read, and dereferencing the empty
        // optional would be undefined.
        if (row.error) continue;
        ASSERT_TRUE(result.request);
        EXPECT_EQ(result.request->method, row.method);
        EXPECT_EQ(result.request->path, row.path);
        EXPECT_EQ(result.request->headers, row.headers);
        EXPECT_EQ(result.request->body, "");
    }
}

TEST(PanelIPCParserTest, ContentLengthFramesTheBody) {
    struct Row {
        const char* name;
        std::string length;               // the header's value; "absent" leaves the header out
        std::string after;                // bytes after the terminator
        // Holds nullopt for the failing row as well, so fails is what separates an error from a
        // body still on its way.
        std::optional<std::string> body;  // none: incomplete
        bool fails = false;
    };
    // Text that is not a decimal number, or is too big, gives length 0 and no error: "5x" leaves
    // the body empty although five bytes follow. -1 is refused, while "-0" is plain zero. Bytes
    // after the declared length stay out of the body, as in "+2" with xyz, which yields xy. The
    // last row uses 2^63 - 1, where adding the body's offset would overflow a signed 64-bit sum.
    const Row rows[] = {
        {"5 with 3 bytes", "5", "abc", std::nullopt},
        {"5 with 5 bytes", "5", "abcde", "abcde"},
        {"5 with 7 bytes", "5", "abcdefg", "abcde"},
        {"leading plus", "+2", "xyz", "xy"},
        {"non-numeric counts as 0", "five", "abc", ""},
        {"digits then letters count as 0", "5x", "abcde", ""},
        {"sign only counts as 0", "+", "abc", ""},
        {"two signs count as 0", "+-5", "abc", ""},
        {"beyond 64 bits counts as 0", "99999999999999999999", "abc", ""},
        {"empty counts as 0", "", "abc", ""},
        {"absent counts as 0", "absent", "abc", ""},
        {"zero", "0", "", ""},
        {"negative", "-1", "abc", std::nullopt, true},
        {"minus zero is zero", "-0", "", ""},
        {"huge but valid is incomplete", "9223372036854775807", "abc", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string buffer = "POST /pin HTTP/1.1\r\n";
        if (row.length != "absent") buffer += "Content-Length: " + row.length + "\r\n";
        buffer += "\r\n" + row.after;
        auto result = outcome(buffer);
        EXPECT_EQ(result.error.has_value(), row.fails) << result.error.value_or("");
        // Keeps an incomplete request (nullopt) distinct from a complete one with an empty body
        // ("").
        EXPECT_EQ(result.request ? std::optional(result.request->body) : std::nullopt, row.body);
    }
}

TEST(PanelIPCParserTest, IncrementalParsingMatchesWholeBufferParsing) {
    // The body {"paths":1} is exactly the 11 bytes announced; the four bytes of "tail" lie beyond
    // it and must not change the result.
    const std::string request =
        "POST /pin?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n\r\n{\"paths\":1}tail";
    const auto whole = parseRequest(request);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, "{\"paths\":1}");

    // Byte by byte: incomplete until the last body byte, then the same request.
    PanelIPCParser::IncrementalParser parser;
    const std::size_t completeAt = request.size() - 4;
    // Runs up to and including the full buffer, so the parser is called again after it has first
    // delivered a request and must deliver an equal one each time.
    for (std::size_t n = 0; n <= request.size(); ++n) {
        // Each call passes everything received so far, not just the new byte. One parser serves
        // the whole loop, so whatever it remembers has to stay valid as the buffer grows.
        auto result = parser.parse(std::string_view(request).substr(0, n));
        EXPECT_EQ(result.has_value(), n >= completeAt) << n;
        if (result) {
            EXPECT_EQ(*result, *whole);
        }
    }

    // The size limit and errors hold when reached in pieces too.
    PanelIPCParser::IncrementalParser limited;
    // 32 pieces of 1024 bytes reach exactly 32768, still allowed without a terminator; the single
    // byte added after the loop goes over.
    std::string growing;
    for (int i = 0; i < 32; ++i) {
        growing += std::string(1024, 'a');
        EXPECT_FALSE(limited.parse(growing));
    }
    growing += "a";
    EXPECT_THROW(limited.parse(growing), ParseError);

    PanelIPCParser::IncrementalParser negative;
    // The negative length is already readable here, but the head is not terminated, so the answer
    // is incomplete; the error comes once the blank line has arrived.
    EXPECT_FALSE(negative.parse("GET / HTTP/1.1\r\nContent-Length: -5\r"));
    EXPECT_THROW(negative.parse("GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n"), ParseError);
}

TEST(PanelIPCParserTest, SplitRequestTarget) {
    struct Row {
        const char* target;
        std::string path;
        Query query;
    };
    // The target is cut at the question mark, and the query at & and the first =, before
    // percent-decoding, so %3F in /a%3Fb stays part of the path and %3D becomes the value "=".
    // Empty pairs are skipped, a name without = gets an empty value, and the last of repeated
    // names wins. A plus sign is not turned into a space, and malformed escapes such as %zz stay
    // in the text.
    const Row rows[] = {
        {"/progress?jobId=a%20b&x", "/progress", {{"jobId", "a b"}, {"x", ""}}},
        {"/progress?jobId=1&jobId=2", "/progress", {{"jobId", "2"}}},
        {"/p?=v", "/p", {{"", "v"}}},
        {"/p?&&a=1&", "/p", {{"a", "1"}}},
        {"/p?a=b=c", "/p", {{"a", "b=c"}}},
        {"/p?", "/p", {}},
        {"/pin%6Eed", "/pinned", {}},
        {"/%6Einned?x=%6E", "/ninned", {{"x", "n"}}},
        {"/a%zzb", "/a%zzb", {}},
        {"/a%2", "/a%2", {}},
        {"/50%", "/50%", {}},
        {"/a+b?q=c+d", "/a+b", {{"q", "c+d"}}},
        {"/%C3%A9", "/\xC3\xA9", {}},
        {"/bad%FF%6E", "/bad%FF%6E", {}},  // decodes to invalid UTF-8: kept undecoded, whole
        {"/a%3Fb?k=%3D", "/a?b", {{"k", "="}}},
        {"", "", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        auto [path, query] = splitRequestTarget(row.target);
        EXPECT_EQ(path, row.path);
        EXPECT_EQ(query, row.query);
    }
    auto request = parseRequest("GET /progress?jobId=a%20b&x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/progress");
    EXPECT_EQ(request->query, (Query{{"jobId", "a b"}, {"x", ""}}));
}

TEST(PanelIPCResponseTest, JsonBodies) {
    using Json = nlohmann::json;
    struct Row {
        const char* name;
        Json payload;
        std::string body;
    };
    // The bytes row holds 2^64 - 1, which neither a signed 64-bit integer nor a double can carry
    // exactly. In the last row a lone FF byte must lead to an empty object, not to an exception.
    const Row rows[] = {
        {"slash escaped, compact", Json{{"mountPoint", "/Volumes/NimbrelDrive"}},
         R"({"mountPoint":"\/Volumes\/NimbrelDrive"})"},
        {"non-ASCII kept as UTF-8", Json{{"path", "/caf\xC3\xA9"}},
         "{\"path\":\"\\/caf\xC3\xA9\"}"},
        {"unsigned 64-bit as plain digits", Json{{"bytes", std::uint64_t(18446744073709551615u)}},
         R"({"bytes":18446744073709551615})"},
        {"booleans", Json{{"mounted", false}}, R"({"mounted":false})"},
        {"empty array", Json::array(), "[]"},
        {"not UTF-8 falls back", Json{{"path", "\xFF"}}, "{}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto response = jsonResponse(200, row.payload, corsHeaders());
        EXPECT_EQ(response.body, row.body);
        EXPECT_EQ(response.headers.at("Content-Type"), "application/json; charset=utf-8");
        // Three CORS headers plus Content-Type; Content-Length is not among them because
        // serializeResponse adds it.
        EXPECT_EQ(response.headers.size(), 4u);
        auto wire = serializeResponse(response);
        // The length counts bytes, not characters: the é in the second row counts as two.
        EXPECT_NE(wire.find("\r\nContent-Length: " + std::to_string(row.body.size()) + "\r\n"),
                  std::string::npos);
    }
    auto error = errorResponse(401, "unauthorized");
    EXPECT_EQ(error.body, R"({"error":"unauthorized"})");
    EXPECT_EQ(error.headers,
              (PanelIPCHeaders{{"Content-Type", "application/json; charset=utf-8"}}));
}

TEST(PanelIPCResponseTest, SerializedForm) {
    EXPECT_EQ(serializeResponse(PanelIPCResponse{404, {}, "{}"}),
              "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
    // Our own Content-Length and Connection replace any given ones.
    EXPECT_EQ(serializeResponse(PanelIPCResponse{
                  204, {{"Connection", "keep-alive"}, {"Content-Length", "99"}}, ""}),
              "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    // The last two codes show the fallback: 500 and 201 both read "Error".
    const std::pair<int, const char*> phrases[] = {
        {200, "OK"},
        {202, "Accepted"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {503, "Service Unavailable"},
        {500, "Error"},
        {201, "Error"},
    };
    for (auto [status, phrase] : phrases) {
        EXPECT_EQ(reasonPhrase(status), phrase) << status;
        auto wire = serializeResponse(PanelIPCResponse{status, {}, ""});
        EXPECT_TRUE(wire.starts_with("HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n"))
            << wire;
    }
    EXPECT_EQ(corsHeaders(), (PanelIPCHeaders{
                                 {"Access-Control-Allow-Origin", "*"},
                                 {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                                 {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                             }));
}

}  // namespace
}  // namespace nimbrel
