// The helper agent's entry: started by the systemd socket unit (or by hand), it serves the
// application's requests until it has been idle long enough, then exits.

#include <optional>
#include <string>

#include "core/mount_log.hpp"
#include "core/process_runner.hpp"
#include "helper/helper_agent.hpp"
#include "platform/unix_socket.hpp"

int main() {
    using namespace nimbrel;
    // Each connection costs a descriptor: take all the system allows this user, not the
    // customary soft limit of 1024 (the scripts get that back); SIGCHLD as it should be.
    ProcessRunner::prepareProgram();
    // Before any thread starts: adopting the socket clears LISTEN_* from our environment.
    std::optional<UnixListener> adopted = UnixListener::fromSystemd();

    HelperAgentOptions options = HelperAgentOptions::fromProcess();

    UnixListener listener;
    if (adopted) {
        listener = std::move(*adopted);
    } else {
        auto path = helperSocketPath();
        if (!path) {
            MountLog::write("helper: can't listen: XDG_RUNTIME_DIR is not set");
            MountLog::flush();
            return 1;
        }
        auto bound = UnixListener::bind(*path, listener);
        if (!bound.ok()) {
            MountLog::write("helper: can't listen: " + bound.description());
            MountLog::flush();
            return 1;
        }
    }

    HelperAgent agent(std::move(listener), std::move(options));
    agent.start();
    // Output files of runs that ended with an earlier helper; live runs hold theirs locked.
    ProcessRunner::removeStaleOutputFiles();
    agent.waitForever();
}
