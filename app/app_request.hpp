#pragma once

// What one start of the program asks for, from its command line: a launch (a reopen when an
// instance already runs), the Dock menu's two actions, or a pin or evict of files the file
// manager selected. A second start forwards its request to the running instance over its socket.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbrel {

struct AppRequest {
    enum class Kind { launch, openDrive, restartTour, pin, evict };
    Kind kind = Kind::launch;
    // pin and evict: absolute paths or file:// URIs, as given (relative paths made absolute).
    std::vector<std::string> paths;
    bool operator==(const AppRequest&) const = default;
};

struct CommandLineError {
    std::string message;
};

// The usage text printed with a command-line error.
extern const char* const appUsage;

// Parses the arguments after the program name. Relative paths after --pin/--evict are made
// absolute against `workingDirectory`, since the running instance has a folder of its own; a
// name with a control character is an error.
std::variant<AppRequest, CommandLineError> parseCommandLine(const std::vector<std::string>& args,
                                                            const std::string& workingDirectory);

// The wire form: the kind's word, then each path, separated by NUL (paths may hold any byte but
// a control character, including text that is not UTF-8). None for anything else.
std::string encodeAppRequest(const AppRequest& request);
std::optional<AppRequest> decodeAppRequest(std::string_view payload);

}  // namespace nimbrel
