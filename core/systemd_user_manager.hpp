#pragma once

// The user's systemd manager, org.freedesktop.systemd1 on the user bus, reached through GIO
// (in the desktop module, loaded by the first question that has a bus to go to).
// Asking it costs one message on a connection that is made on first use and kept, instead of a
// systemctl process per question.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace nimbrel {

struct SystemdReply {
    enum class Kind {
        answered,     // `value` holds the answer (a state word, a job path, or nothing)
        failed,       // the manager (or the bus on its behalf) refused: see errorName, message
        unreachable,  // no user bus answers, or no manager is on it
    };
    Kind kind = Kind::unreachable;
    std::string value;
    std::string errorName;  // the D-Bus error name, "org.freedesktop.DBus.Error.FileNotFound"
    std::string message;    // the manager's own description of the failure
};

// The user bus: $DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in $XDG_RUNTIME_DIR when there
// is one. None otherwise (never an autolaunched bus).
std::optional<std::string> userBusAddress();

class SystemdUserManager {
public:
    static SystemdUserManager& shared();

    SystemdUserManager();
    ~SystemdUserManager();
    SystemdUserManager(const SystemdUserManager&) = delete;
    SystemdUserManager& operator=(const SystemdUserManager&) = delete;

    // Each call waits at most `limit` for its answer; calls from several threads may overlap.
    // The state word of a unit file ("enabled", "disabled", "masked", ...).
    SystemdReply unitFileState(const std::string& unit, std::chrono::milliseconds limit);
    // Rereads the unit files (daemon-reload).
    SystemdReply reload(std::chrono::milliseconds limit);
    // Enables the unit file as its [Install] section says.
    SystemdReply enableUnitFile(const std::string& unit, std::chrono::milliseconds limit);
    // Starts the unit and waits for its job to end; failed unless the job's result is "done".
    SystemdReply startUnit(const std::string& unit, std::chrono::milliseconds limit);
    // Restarts the unit (starts it when it is not running) and waits for its job the same way.
    SystemdReply restartUnit(const std::string& unit, std::chrono::milliseconds limit);

private:
    // StartUnit or RestartUnit in "replace" mode, then the wait for the job's end.
    SystemdReply unitJob(const char* method, const std::string& unit,
                         std::chrono::milliseconds limit);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel
