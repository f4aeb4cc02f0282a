#pragma once

// The response side of the panel's loopback HTTP interface: JSON responses and their bytes on the
// wire. Pure functions.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel {

using PanelIPCHeaders = std::map<std::string, std::string>;

struct PanelIPCResponse {
    int status = 200;
    // Names as written (case-sensitive).
    PanelIPCHeaders headers;
    std::string body;

    bool operator==(const PanelIPCResponse&) const = default;
};

// The three CORS headers every router response starts from.
const PanelIPCHeaders& corsHeaders();

// The phrase of the status line; "Error" for any code not in the table.
std::string_view reasonPhrase(int status);

// `payload` as compact JSON ("/" written "\/") with "Content-Type" added to `headers`. A payload
// that cannot be encoded (text that is not UTF-8) gives the body "{}".
PanelIPCResponse jsonResponse(int status, const nlohmann::json& payload,
                              PanelIPCHeaders headers = {});
// The body {"error": message}.
PanelIPCResponse errorResponse(int status, std::string_view message, PanelIPCHeaders headers = {});

// Status line, headers (with "Content-Length" and "Connection: close" set) and body.
std::string serializeResponse(const PanelIPCResponse& response);

}  // namespace nimbrel
