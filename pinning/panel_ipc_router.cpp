/*
 * Matches a request by method and path, checks the token where the route needs it, and turns what
 * the data source replies into JSON responses. routeRequest moves respond into the callback it
 * hands over, so a reply may arrive after the function has returned and the request is gone.
 * Refusals call respond directly and never reach the data source. routeReadsBody repeats the test
 * for the POST routes, so a caller that holds just the head can decide whether to wait for the
 * body. The only changing state is the last encoded status, one per thread.
 */
#include "pinning/panel_ipc_router.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/helper_request_rules.hpp"

namespace nimbrel {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kBearerPrefix = "Bearer ";

struct PathsRequestBody {
    std::vector<std::string> paths;
    bool includeProxies = false;
};

// An object with "paths" an array of strings and "includeProxies" absent, null or a boolean;
// other members ignored.
std::optional<PathsRequestBody> decodePathsBody(const std::string& body) {
    // With exceptions off, text that is not JSON, an empty body included, gives a discarded value,
    // which is not an object and so fails the next check.
    Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    auto paths = json.find("paths");
    if (paths == json.end() || !paths->is_array()) return std::nullopt;
    PathsRequestBody decoded;
    decoded.paths.reserve(paths->size());
    for (const auto& path : *paths) {
        // One element of another type rejects the whole request, so a job never runs on part of
        // its list.
        if (!path.is_string()) return std::nullopt;
        decoded.paths.push_back(path.get<std::string>());
    }
    if (auto flag = json.find("includeProxies"); flag != json.end() && !flag->is_null()) {
        if (!flag->is_boolean()) return std::nullopt;
        decoded.includeProxies = flag->get<bool>();
    }
    return decoded;
}

std::string_view panelState(const WarmupJobState& state) {
    switch (state.kind) {
        case WarmupJobState::Kind::queued:
            return "queued";
        case WarmupJobState::Kind::running:
            return "running";
        case WarmupJobState::Kind::done:
            return "done";
        // The panel is not told a cancelled job from a failed one: both read "error".
        case WarmupJobState::Kind::failed:
        case WarmupJobState::Kind::cancelled:
            return "error";
    }
    return "error";
}

PanelIPCResponse routeJson(int status, const Json& payload) {
    return jsonResponse(status, payload, corsHeaders());
}

// Errors carry the CORS headers too, since a browser would otherwise keep the answer from the page
// that asked.
PanelIPCResponse routeError(int status, std::string_view message) {
    return errorResponse(status, message, corsHeaders());
}

// An empty server token matches nothing, because constantTimeEquals refuses empty input.
bool authorized(const PanelIPCRequest& request, const std::string& token) {
    auto presented = bearerToken(request.headers);
    return presented && constantTimeEquals(*presented, token);
}

}  // namespace

nlohmann::json toJson(const PanelStatusPayload& status) {
    Json json{
        {"mounted", status.mounted}, {"backend", status.backend}, {"profile", status.profile}};
    if (status.mountPoint) json["mountPoint"] = *status.mountPoint;
    return json;
}

std::optional<std::string_view> bearerToken(const std::map<std::string, std::string>& headers) {
    auto it = headers.find("authorization");
    if (it == headers.end()) return std::nullopt;
    std::string_view value = it->second;
    if (!value.starts_with(kBearerPrefix) || value.size() == kBearerPrefix.size())
        return std::nullopt;
    // This is a view into the map's string, valid only while the headers live unchanged.
    return value.substr(kBearerPrefix.size());
}

// Differences are gathered with OR, so a later match can't clear an earlier mismatch. Positions
// past the shorter text count as 0: "ab" against "abc" still compares 0 with "c". Starting at 1
// for unequal lengths matters when the extra bytes are themselves 0, as XOR alone would then find
// no difference.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return false;
    // Every position up to the longer length is visited; the compiler must not end early.
    volatile unsigned char difference = a.size() == b.size() ? 0 : 1;
    const std::size_t length = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference = difference | static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

std::string formatPinnedAt(Date instant) {
    // floor always goes to the earlier second, also before 1970: -0.5 becomes -1, where a plain
    // cast would give 0.
    double seconds = std::floor(referenceSeconds(instant) + DateClock::referenceDateUnixSeconds);
    // Beyond what a calendar date can show (or not a number): no date.
    if (!(std::fabs(seconds) < 1e15)) return {};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char buffer[64];
    if (!gmtime_r(&t, &utc) ||
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        return {};
    return buffer;
}

// Keep this in step with the POST branch of routeRequest. When it is false the server may route
// the request with an empty body, so no other route may come to depend on one.
bool routeReadsBody(const PanelIPCRequest& head, const std::string& token) {
    return head.method == "POST" && (head.path == "/pin" || head.path == "/evict") &&
           authorized(head, token);
}

void routeRequest(PanelIPCRequest request, const std::string& token,
                  const std::shared_ptr<PanelIPCDataSource>& dataSource,
                  std::function<void(PanelIPCResponse)> respond) {
    const std::string& method = request.method;
    const std::string& path = request.path;

    // Answered for every path and without a token, because a browser's preflight request does not
    // carry the Authorization value.
    if (method == "OPTIONS") {
        respond(PanelIPCResponse{204, corsHeaders(), {}});
        return;
    }
    // The only route that reads data without asking for the token.
    if (method == "GET" && path == "/status") {
        dataSource->status([respond = std::move(respond)](PanelStatusPayload status) {
            // The requests of one status round are answered one after another on one thread
            // with the same status: it is encoded once.
            thread_local std::optional<std::pair<PanelStatusPayload, PanelIPCResponse>> last;
            // Compared by value, so a changed status is encoded anew; being per thread, the cached
            // pair needs no lock.
            if (!last || last->first != status)
                last.emplace(status, routeJson(200, toJson(status)));
            respond(last->second);
        });
        return;
    }
    if (method == "POST" && (path == "/pin" || path == "/evict")) {
        // The token comes before the body: a request without a valid one may arrive here with its
        // body unread, and must get 401 rather than 400 for the missing JSON.
        if (!authorized(request, token)) return respond(routeError(401, "unauthorized"));
        auto body = decodePathsBody(request.body);
        if (!body) return respond(routeError(400, "invalid request body"));
        // Nothing is stored or run for a path that a NUL would cut short or a line feed split.
        if (std::any_of(body->paths.begin(), body->paths.end(), containsControlCharacter))
            return respond(routeError(400, "control character in path"));
        // 202 says only that the job has an identifier; the client follows it with GET
        // /progress?jobId=.
        auto reply = [respond = std::move(respond)](std::string jobId) {
            respond(routeJson(202, Json{{"jobId", std::move(jobId)}}));
        };
        if (path == "/pin")
            dataSource->pin(std::move(body->paths), body->includeProxies, std::move(reply));
        else
            dataSource->evict(std::move(body->paths), body->includeProxies, std::move(reply));
        return;
    }
    if (method == "GET" && path == "/progress") {
        if (!authorized(request, token)) return respond(routeError(401, "unauthorized"));
        auto jobId = request.query.find("jobId");
        // A missing jobId gets the same answer as one the data source does not know.
        if (jobId == request.query.end()) return respond(routeError(404, "unknown jobId"));
        dataSource->progress(
            jobId->second, [respond = std::move(respond)](std::optional<WarmupProgress> progress) {
                if (!progress) return respond(routeError(404, "unknown jobId"));
                respond(routeJson(200, Json{{"done", progress->done},
                                            {"total", progress->total},
                                            {"bytes", progress->bytes},
                                            {"state", panelState(progress->state)}}));
            });
        return;
    }
    if (method == "GET" && path == "/pinned") {
        if (!authorized(request, token)) return respond(routeError(401, "unauthorized"));
        dataSource->pinned([respond = std::move(respond)](std::vector<PinnedItem> items) {
            // Starting from an explicit array makes an empty list encode as [] and not null.
            Json list = Json::array();
            for (const auto& item : items)
                list.push_back(
                    Json{{"path", item.path}, {"pinnedAt", formatPinnedAt(item.pinnedAt)}});
            respond(routeJson(200, list));
        });
        return;
    }
    // A known path with the wrong method ends here too: GET /pin gets 404.
    respond(routeError(404, "not found"));
}

}  // namespace nimbrel
