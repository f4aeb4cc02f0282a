#pragma once

// The tour's file-manager step opens the drive through the mount coordinator, which shows its own
// errors, and names the drive by the active mounter's mounted location.

#include <functional>
#include <vector>

#include "app/tour/tour_target_finder.hpp"
#include "mount/worker.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {

class MountCoordinator;

class CoordinatorTourDrive final : public TourDrive {
public:
    explicit CoordinatorTourDrive(MountCoordinator& coordinator) : coordinator_(coordinator) {}
    void openDrive(std::function<void()> done) override;
    std::optional<std::string> mountedURL() override;

private:
    MountCoordinator& coordinator_;
};

// Opens the drive for the tour only once the storage keys are saved: before that a mount can only
// fail, and the tour would greet a new user with an error about a drive not yet set up. The step
// still shows, with whatever target is found. `keysSaved` asks the keyring, so it runs on a
// worker; an answer that fails counts as "not saved".
class KeyGatedTourDrive final : public TourDrive {
public:
    KeyGatedTourDrive(MainExecutor& executor, TourDrive& drive, std::function<bool()> keysSaved)
        : executor_(executor), drive_(drive), keysSaved_(std::move(keysSaved)) {}
    ~KeyGatedTourDrive() override {
        for (auto& check : checks_) check.cancel();
    }
    KeyGatedTourDrive(const KeyGatedTourDrive&) = delete;
    KeyGatedTourDrive& operator=(const KeyGatedTourDrive&) = delete;

    void openDrive(std::function<void()> done) override;
    std::optional<std::string> mountedURL() override { return drive_.mountedURL(); }

private:
    MainExecutor& executor_;
    TourDrive& drive_;
    std::function<bool()> keysSaved_;
    // One per request: each request's completion is called (or dropped with this object).
    std::vector<WorkHandle> checks_;
};

}  // namespace nimbrel
