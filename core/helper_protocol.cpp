/*
 * Turns helper requests and responses into JSON objects and back, and holds the table of commands
 * with their wire names and time limits. Encoding checks texts for UTF-8 and throws
 * HelperEncodingError, whereas decoding reports unusable input by returning none. The name lookups
 * and the timeout functions all read the same table, from which the run time and then the reply
 * deadline are worked out.
 */
#include "core/helper_protocol.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

using Json = nlohmann::json;

// Both timeouts are in seconds: the default applies when a request names none, the maximum caps
// one that does.
struct CommandInfo {
    HelperCommand command;
    std::string_view raw;
    int defaultTimeout;
    int maximumTimeout;
};

// info() uses the enum's value as the index, so the rows must stand in the order of HelperCommand,
// counted from 0. A new command needs its row at the matching place and a larger array size.
constexpr std::array<CommandInfo, 9> kCommands = {{
    {HelperCommand::mount, "fskit.mount", 120, 300},
    {HelperCommand::unmount, "fskit.unmount", 60, 300},
    {HelperCommand::forceUnmount, "fskit.force-unmount", 60, 300},
    {HelperCommand::stopDaemons, "fskit.stop", 30, 300},
    {HelperCommand::status, "fskit.status", 15, 300},
    {HelperCommand::pids, "fskit.pids", 15, 300},
    {HelperCommand::pin, "warmup.pin", 21600, 21600},
    {HelperCommand::evict, "warmup.evict", 21600, 21600},
    {HelperCommand::check, "warmup.check", 120, 600},
}};

const CommandInfo& info(HelperCommand command) {
    return kCommands[static_cast<std::size_t>(command)];
}

// Checked member by member before dump(), so that the error can name the text at fault.
void requireUtf8(std::string_view text, std::string_view what) {
    if (!isValidUtf8(text)) throw HelperEncodingError(std::string(what) + " isn't valid UTF-8");
}

std::string dump(const Json& json) {
    try {
        return json.dump();
    } catch (const Json::exception& e) {
        // Reached only for a text the checks above let through; the library's own words then.
        throw HelperEncodingError(e.what());
    }
}

// A present member that is neither null nor of the expected type fails the whole decoding.
const Json* optionalMember(const Json& object, const char* name) {
    // Absent and null are treated alike. The pointer refers into `object` and is valid only while
    // that lives unchanged.
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Integers only, in range; the library would narrow silently.
template <typename Int>
bool readInteger(const Json& value, Int& out) {
    // Must be tested first, since is_number_integer() is true for unsigned values too, and one
    // above the int64 range would come out negative there. For a 32-bit target, 3000000000 is
    // refused here instead of wrapping to -1294967296.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return false;
        out = static_cast<Int>(v);
        return true;
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max())
            return false;
        out = static_cast<Int>(v);
        return true;
    }
    // Floating-point numbers end here, so 1.0 is refused even though its value is whole.
    return false;
}

std::optional<Json> parseObject(std::string_view text) {
    // The last argument turns exceptions off: malformed text gives a discarded value, tested
    // below.
    Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

}  // namespace

std::string_view rawValue(HelperCommand command) {
    return info(command).raw;
}

// The match is exact, including case. An unknown name gives none, which makes
// decodeHelperRequest() reject the request.
std::optional<HelperCommand> helperCommandFromRawValue(std::string_view raw) {
    for (const auto& c : kCommands)
        if (c.raw == raw) return c.command;
    return std::nullopt;
}

int defaultTimeoutSeconds(HelperCommand command) {
    return info(command).defaultTimeout;
}
int maximumTimeoutSeconds(HelperCommand command) {
    return info(command).maximumTimeout;
}

std::string encodeHelperRequest(const HelperRequest& request) {
    requireUtf8(request.id, "the request id");
    Json environment = Json::object();
    for (const auto& [key, value] : request.environment) {
        requireUtf8(key, "an environment key");
        requireUtf8(value, "the environment value of " + (isValidUtf8(key) ? key : "a key"));
        environment[key] = value;
    }
    Json json = Json::object();
    json["id"] = request.id;
    json["command"] = std::string(rawValue(request.command));
    json["environment"] = std::move(environment);
    // Members without a value are left out rather than written as null; the decoder reads both as
    // absent.
    if (request.path) {
        requireUtf8(*request.path, "the path");
        json["path"] = *request.path;
    }
    if (request.threads) json["threads"] = *request.threads;
    if (request.timeoutSeconds) json["timeoutSeconds"] = *request.timeoutSeconds;
    return dump(json);
}

std::string encodeHelperResponse(const HelperResponse& response) {
    requireUtf8(response.output, "the output");
    Json json = Json::object();
    // A response without a status is written without the member, so "no status" survives the trip
    // and doesn't turn into 0.
    if (response.status) json["status"] = *response.status;
    json["output"] = response.output;
    return dump(json);
}

// The id, command and environment are required, though the environment may be empty; the path,
// threads and timeout may be missing. Unknown members are ignored, but one known member of the
// wrong type rejects the whole request.
std::optional<HelperRequest> decodeHelperRequest(std::string_view text) {
    auto json = parseObject(text);
    if (!json) return std::nullopt;
    HelperRequest request;

    auto id = json->find("id");
    if (id == json->end() || !id->is_string()) return std::nullopt;
    request.id = id->get<std::string>();

    auto command = json->find("command");
    if (command == json->end() || !command->is_string()) return std::nullopt;
    auto parsed = helperCommandFromRawValue(command->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    request.command = *parsed;

    auto environment = json->find("environment");
    if (environment == json->end() || !environment->is_object()) return std::nullopt;
    for (const auto& [key, value] : environment->items()) {
        if (!value.is_string()) return std::nullopt;
        request.environment[key] = value.get<std::string>();
    }

    if (const Json* path = optionalMember(*json, "path")) {
        if (!path->is_string()) return std::nullopt;
        request.path = path->get<std::string>();
    }
    if (const Json* threads = optionalMember(*json, "threads")) {
        std::int64_t v = 0;
        if (!readInteger(*threads, v)) return std::nullopt;
        request.threads = v;
    }
    if (const Json* timeout = optionalMember(*json, "timeoutSeconds")) {
        // Only the type and the 64-bit range are checked here. Zero or a negative number passes
        // and is brought into range by effectiveTimeoutSeconds().
        std::int64_t v = 0;
        if (!readInteger(*timeout, v)) return std::nullopt;
        request.timeoutSeconds = v;
    }
    return request;
}

std::optional<HelperResponse> decodeHelperResponse(std::string_view text) {
    auto json = parseObject(text);
    if (!json) return std::nullopt;
    HelperResponse response;
    auto output = json->find("output");
    if (output == json->end() || !output->is_string()) return std::nullopt;
    response.output = output->get<std::string>();
    if (const Json* status = optionalMember(*json, "status")) {
        // Read as 32 bits, so a larger status rejects the response instead of being cut down to
        // another code.
        std::int32_t v = 0;
        if (!readInteger(*status, v)) return std::nullopt;
        response.status = v;
    }
    return response;
}

// For a mount, no timeout gives 120, 1000 is cut to 300, and 0 or -5 is raised to 1.
std::int64_t effectiveTimeoutSeconds(const HelperRequest& request) {
    std::int64_t t = request.timeoutSeconds.value_or(defaultTimeoutSeconds(request.command));
    return std::clamp<std::int64_t>(t, 1, maximumTimeoutSeconds(request.command));
}

double replyDeadlineSeconds(const HelperRequest& request, double graceSeconds) {
    return static_cast<double>(effectiveTimeoutSeconds(request)) + graceSeconds;
}

// The output matters only for status 2, where the phrase below tells a missing daemon from one
// that doesn't respond. An absent status or any other number is inconclusive.
HelperStatusVerdict classifyStatusReply(std::optional<std::int32_t> status,
                                        std::string_view output) {
    if (!status) return HelperStatusVerdict::inconclusive;
    switch (*status) {
        case 0:
            return HelperStatusVerdict::healthy;
        case 1:
            return HelperStatusVerdict::notMounted;
        case 2:
            return output.find("no juicefs daemon") != std::string_view::npos
                       ? HelperStatusVerdict::noDaemon
                       : HelperStatusVerdict::unresponsive;
        default:
            return HelperStatusVerdict::inconclusive;
    }
}

}  // namespace nimbrel
