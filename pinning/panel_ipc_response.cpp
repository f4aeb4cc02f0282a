/*
 * Builds JSON answers as plain values and turns a finished answer into HTTP/1.1 bytes.
 * errorResponse goes through jsonResponse, so both share the slash escaping, the fallback body and
 * the content type. serializeResponse is the separate last step and also takes a response that was
 * put together by hand. The only thing kept between calls is the constant CORS map, built on first
 * use.
 */
#include "pinning/panel_ipc_response.hpp"

#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

namespace nimbrel {

const PanelIPCHeaders& corsHeaders() {
    static const PanelIPCHeaders headers{
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    };
    return headers;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

PanelIPCResponse jsonResponse(int status, const nlohmann::json& payload, PanelIPCHeaders headers) {
    std::string body;
    try {
        std::string compact = payload.dump();
        // A "/" only ever occurs inside a string here, and no byte of a multi-byte UTF-8
        // character equals it, so escaping every one escapes exactly those in strings.
        body.reserve(compact.size() + 8);
        for (char c : compact) {
            if (c == '/') body += '\\';
            body += c;
        }
    } catch (const nlohmann::json::exception&) {
        // dump() throws before the loop has appended anything; the status and headers are still
        // sent as given.
        body = "{}";
    }
    headers.insert_or_assign("Content-Type", "application/json; charset=utf-8");
    return PanelIPCResponse{status, std::move(headers), std::move(body)};
}

PanelIPCResponse errorResponse(int status, std::string_view message, PanelIPCHeaders headers) {
    return jsonResponse(status, nlohmann::json{{"error", message}}, std::move(headers));
}

std::string serializeResponse(const PanelIPCResponse& response) {
    // The given headers merged in name order with our own two, which replace any given ones.
    const std::string length = std::to_string(response.body.size());
    // These must stay in ascending byte order, because the merge below walks them alongside the
    // sorted header map. They hold views, so the length text needs its own named string.
    const std::pair<std::string_view, std::string_view> own[] = {{"Connection", "close"},
                                                                 {"Content-Length", length}};
    std::string out;
    out.reserve(160 + response.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reasonPhrase(response.status);
    out += "\r\n";
    auto line = [&out](std::string_view name, std::string_view value) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    };
    std::size_t next = 0;
    for (const auto& [name, value] : response.headers) {
        // Emits our own lines that sort before this name: none before
        // "Access-Control-Allow-Origin", but both before "Content-Type", as "Connection" <
        // "Content-Length" < "Content-Type".
        while (next < std::size(own) && own[next].first < name) {
            line(own[next].first, own[next].second);
            ++next;
        }
        if (name == own[0].first || name == own[1].first) continue;
        line(name, value);
    }
    // Writes whichever of our two sort after the last given header; with no headers given, that is
    // both.
    for (; next < std::size(own); ++next) line(own[next].first, own[next].second);
    out += "\r\n";
    out += response.body;
    return out;
}

}  // namespace nimbrel
