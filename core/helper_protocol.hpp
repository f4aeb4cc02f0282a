#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbrel {

// The commands the helper agent runs. The raw value is the wire form.
enum class HelperCommand {
    mount,
    unmount,
    forceUnmount,
    stopDaemons,
    status,
    pids,
    pin,
    evict,
    check,
};

// Every command, in declaration order.
inline constexpr std::array<HelperCommand, 9> allHelperCommands = {
    HelperCommand::mount,       HelperCommand::unmount, HelperCommand::forceUnmount,
    HelperCommand::stopDaemons, HelperCommand::status,  HelperCommand::pids,
    HelperCommand::pin,         HelperCommand::evict,   HelperCommand::check,
};

// "fskit.mount", "warmup.pin", ...
std::string_view rawValue(HelperCommand command);
// Exact, case-sensitive match against the nine raw values.
std::optional<HelperCommand> helperCommandFromRawValue(std::string_view raw);
int defaultTimeoutSeconds(HelperCommand command);
int maximumTimeoutSeconds(HelperCommand command);

// Frame types on the helper socket.
namespace helper_frame {
inline constexpr char run = 'R';          // app -> helper: HelperRequest JSON
inline constexpr char cancel = 'C';       // app -> helper: request id
inline constexpr char reply = 'r';        // helper -> app: HelperResponse JSON
inline constexpr char cancelReply = 'c';  // helper -> app: "1" cancelled, "0" not
}  // namespace helper_frame

// One run request.
struct HelperRequest {
    std::string id;
    HelperCommand command = HelperCommand::status;
    std::map<std::string, std::string> environment;
    std::optional<std::string> path;
    std::optional<std::int64_t> threads;
    std::optional<std::int64_t> timeoutSeconds;
    bool operator==(const HelperRequest&) const = default;
};

// The reply to one run request.
struct HelperResponse {
    std::optional<std::int32_t> status;
    std::string output;
    bool operator==(const HelperResponse&) const = default;
};

// An encoding failure; what() is the description shown after "couldn't encode ...: ".
class HelperEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Compact JSON. Absent optionals are left out, never written as null. Throws HelperEncodingError
// when a text is not valid UTF-8.
std::string encodeHelperRequest(const HelperRequest& request);
std::string encodeHelperResponse(const HelperResponse& response);

// None when the text is not JSON, a required member is missing or of the wrong type, the
// command is unknown, or a present optional member has the wrong type or is out of range.
// A null optional member reads as absent; unknown members are ignored.
std::optional<HelperRequest> decodeHelperRequest(std::string_view json);
std::optional<HelperResponse> decodeHelperResponse(std::string_view json);

// The run time the helper grants: timeoutSeconds (or the command's default) clamped to
// 1 ... maximumTimeoutSeconds.
std::int64_t effectiveTimeoutSeconds(const HelperRequest& request);
// How long the application waits for the reply: the effective run time plus `graceSeconds`
// (30 in production).
double replyDeadlineSeconds(const HelperRequest& request, double graceSeconds = 30.0);

// What a "fskit.status" reply says about the drive.
enum class HelperStatusVerdict { healthy, notMounted, noDaemon, unresponsive, inconclusive };

HelperStatusVerdict classifyStatusReply(std::optional<std::int32_t> status,
                                        std::string_view output);

}  // namespace nimbrel
