#pragma once

// The application side of the panel's loopback HTTP interface: routes, the bearer-token check, the
// JSON records exchanged with the panel client and the interface through which the routes read
// the drive's status and drive the pin manager.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/pinned_item.hpp"
#include "pinning/panel_ipc_request.hpp"
#include "pinning/panel_ipc_response.hpp"
#include "pinning/warmup_records.hpp"

namespace nimbrel {

// The body of GET /status.
struct PanelStatusPayload {
    bool mounted = false;
    // "webdav", "fskit" or "native".
    std::string backend;
    // Left out of the JSON when the backend reports no mounted location.
    std::optional<std::string> mountPoint;
    // "archive", "live" or "media".
    std::string profile;

    bool operator==(const PanelStatusPayload&) const = default;
};

nlohmann::json toJson(const PanelStatusPayload& status);

// Where the routes get their data. Every operation answers through its reply, once, on any thread
// and possibly later; none fails, and none blocks its caller (the server may call from its io
// thread). The live implementation does its work on the main queue.
class PanelIPCDataSource {
public:
    virtual ~PanelIPCDataSource() = default;
    virtual void status(std::function<void(PanelStatusPayload)> reply) = 0;
    // The new job's identifier.
    virtual void pin(std::vector<std::string> paths, bool includeProxies,
                     std::function<void(std::string)> reply) = 0;
    virtual void evict(std::vector<std::string> paths, bool includeProxies,
                       std::function<void(std::string)> reply) = 0;
    // None when the pin manager has no progress for the identifier.
    virtual void progress(std::string jobId,
                          std::function<void(std::optional<WarmupProgress>)> reply) = 0;
    virtual void pinned(std::function<void(std::vector<PinnedItem>)> reply) = 0;
};

// Maps one request to its response and hands it to `respond` (once, on the thread the data
// source replied on, or the caller's when no data is needed). Never fails: every problem is a
// response. `token` is the server's current one.
void routeRequest(PanelIPCRequest request, const std::string& token,
                  const std::shared_ptr<PanelIPCDataSource>& dataSource,
                  std::function<void(PanelIPCResponse)> respond);

// Whether the route of a request with this head reads the body: only a POST to "/pin" or "/evict"
// that carries the token does. Every other route answers the same whatever body follows.
bool routeReadsBody(const PanelIPCRequest& head, const std::string& token);

// The token of an "authorization" header that starts with "Bearer " exactly, or none.
std::optional<std::string_view> bearerToken(const std::map<std::string, std::string>& headers);

// Equality in time that depends only on the lengths; false when either is empty.
bool constantTimeEquals(std::string_view a, std::string_view b);

// "2025-01-01T00:00:00Z": UTC, whole seconds (a fraction is dropped).
std::string formatPinnedAt(Date instant);

}  // namespace nimbrel
