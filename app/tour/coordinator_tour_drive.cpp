#include "app/tour/coordinator_tour_drive.hpp"

#include "mount/mount_coordinator.hpp"

namespace nimbrel {

void CoordinatorTourDrive::openDrive(std::function<void()> done) {
    coordinator_.openDrive(std::move(done));
}

std::optional<std::string> CoordinatorTourDrive::mountedURL() {
    auto mounter = coordinator_.activeMounter();
    return mounter ? mounter->mountedURL() : std::nullopt;
}

}  // namespace nimbrel
