#pragma once

// Who runs the drive's WebDAV bridge, and how it is started, restarted and asked about. The
// WebDAV drive holds one runner and asks only it: the production runner asks the user's service
// manager for the bridge's unit and, where no manager answers, runs the bridge's script itself
// (OwnDriveBridge). Tests hand the drive a runner of their own.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace nimbrel {

// The real bridge's port on 127.0.0.1.
inline constexpr int driveBridgePort = 9007;

// The processes that hold a listening socket taking connections to 127.0.0.1:`port` and are
// proven to be a bridge of ours: our uid, alive, the command line of `rclone serve webdav`, and
// the socket's inode (from /proc/net/tcp and tcp6) among their open descriptors.
std::vector<pid_t> provenBridgeListeners(int port);

// Ends the processes provenBridgeListeners finds: SIGTERM with SIGCONT (a stopped process acts
// on nothing else), SIGKILL after ProcessRunner's grace. Each is proven again through a pidfd
// right before it is signalled, so a pid given to another process meanwhile is left alone.
// Whether none is left. Blocking: call from a worker.
bool endProvenBridgeListeners(int port);

// drive-bridge.sh --check: the bridge's own look at the bucket with the saved keys (held while it
// runs, so that they are masked in what it prints), given `limit`. Blocking.
struct BridgeBucketCheck {
    bool passed = false;  // it ended with status 0
    std::string verdict;  // its last line without the script's prefix; empty when it said nothing
};
BridgeBucketCheck checkBucketThroughBridge(std::chrono::milliseconds limit, std::stop_token stop);

class BridgeRunner {
public:
    virtual ~BridgeRunner() = default;

    // Starts the bridge unless it runs. None when it runs now (or its start went through), else
    // one line saying why not. Blocking.
    virtual std::optional<std::string> start(std::stop_token stop) = 0;
    // Ends the bridge, and whatever bridge of ours listens on `port` (proven ours; nothing else
    // is touched), then starts it again. Same answer as start(). Blocking.
    virtual std::optional<std::string> restart(int port, std::stop_token stop) = 0;
    // Why the bridge the application runs itself has ended or couldn't be started, once it has,
    // as the text of a dialog; none while it runs, when a manager runs it, or when we ended it.
    virtual std::optional<std::string> failure() const { return std::nullopt; }
    // What to do about a bridge that stays silent; empty: a general line.
    virtual std::string silenceAdvice() const { return {}; }
    // Where the words of a bridge that answers but fails can be read; empty: nowhere to point.
    virtual std::string journalAdvice() const { return {}; }
    // The bucket's answer to the saved keys in one line, as the bridge would get it; none:
    // nothing to add. Blocking.
    virtual std::optional<std::string> checkBucket(std::stop_token) { return std::nullopt; }
    // Whether what listens on `port` is proven to be a bridge of ours.
    virtual bool holdsPort(int port) const { return !provenBridgeListeners(port).empty(); }
};

// The product's runner: the unit nimbrel-storage-drive.service where the user's service manager
// answers, else OwnDriveBridge::shared(). It remembers which of the two ran the last start, for
// the advice it gives.
class SystemBridgeRunner final : public BridgeRunner {
public:
    // `jobLimit`: how long the manager's job may take; `checkLimit`: the bucket check.
    explicit SystemBridgeRunner(std::chrono::milliseconds jobLimit = std::chrono::seconds(10),
                                std::chrono::milliseconds checkLimit = std::chrono::seconds(45));

    // The process-wide runner.
    static std::shared_ptr<SystemBridgeRunner> shared();

    std::optional<std::string> start(std::stop_token stop) override;
    std::optional<std::string> restart(int port, std::stop_token stop) override;
    std::optional<std::string> failure() const override;
    // The unit and where its words are where the service manager answered the last start; the
    // bridge being ours where none did; empty before any start.
    std::string silenceAdvice() const override;
    // The unit's journal where a service manager runs it; empty for our own (its words come with
    // its end).
    std::string journalAdvice() const override;
    // drive-bridge.sh --check: its last line without the script's prefix.
    std::optional<std::string> checkBucket(std::stop_token stop) override;

private:
    enum class Runner { none, manager, own };
    const std::chrono::milliseconds jobLimit_;
    const std::chrono::milliseconds checkLimit_;
    std::atomic<Runner> last_{Runner::none};
};

}  // namespace nimbrel
