#pragma once

// The tour's file-manager step opens the drive through the mount coordinator, which shows its own
// errors, and names the drive by the active mounter's mounted location.

#include "app/tour/tour_target_finder.hpp"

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

}  // namespace nimbrel
