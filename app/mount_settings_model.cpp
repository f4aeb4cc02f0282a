#include "app/mount_settings_model.hpp"

#include <memory>
#include <utility>

namespace nimbrel {

std::string backendLabel(MountBackend backend) {
    switch (backend) {
        case MountBackend::webdavBridge:
            return "WebDAV bridge";
        case MountBackend::juicefsFSKit:
            // The kernel's FUSE here, not macFUSE with FSKit.
            return "JuiceFS via FUSE";
        case MountBackend::nativeFSKit:
            // Our own file system in place of the FSKit module.
            return std::string("Native file system") + " (coming)";
    }
    return {};
}

MountSettingsModel::MountSettingsModel(MainExecutor& executor, MountCoordinator& coordinator,
                                       AvailabilityCheck availability)
    : executor_(executor), coordinator_(coordinator), availability_(std::move(availability)) {
    if (!availability_) {
        availability_ = [](std::stop_token stop) { return MountAvailability::current(stop); };
    }
    backendWatch_ = coordinator_.activeBackend().subscribe([this](const MountBackend&) { changed(); });
    availabilityWatch_ = coordinator_.availability().subscribe(
        [this](const std::optional<MountAvailability>&) { changed(); });
}

MountSettingsModel::~MountSettingsModel() {
    check_.cancel();
}

std::vector<MountBackendRow> MountSettingsModel::rows() const {
    std::vector<MountBackendRow> result;
    const auto& availability = coordinator_.availability().get();
    auto active = coordinator_.activeBackend().get();
    for (auto backend : allMountBackends) {
        MountBackendRow row;
        row.row = rowState(backend, availability);
        row.label = backendLabel(backend);
        row.isSelected = backend == active;
        row.isClickable = row.row.isEnabled && !row.isSelected && !switching_;
        result.push_back(std::move(row));
    }
    return result;
}

std::string MountSettingsModel::remountMessage() const {
    std::string target = pending_ ? backendLabel(*pending_) : "the new option";
    return "Switching mount options unmounts Nimbrel Drive and remounts it with " + target +
           ". Close any open files on the drive first.";
}

void MountSettingsModel::select(MountBackend backend) {
    for (const auto& row : rows()) {
        if (row.row.backend != backend) continue;
        if (!row.isClickable) return;
        pending_ = backend;
        changed();
        return;
    }
}

void MountSettingsModel::confirmRemount() {
    auto target = std::exchange(pending_, std::nullopt);
    if (!target || switching_) {
        changed();
        return;
    }
    switching_ = true;
    changed();
    std::weak_ptr<char> alive = alive_;
    coordinator_.switchBackend(*target, true, [this, alive] {
        if (alive.expired()) return;
        // The coordinator logs a failure and keeps it in lastError; nothing more to show here.
        coordinator_.mountActive([this, alive](WorkResult<std::string>) {
            if (alive.expired()) return;
            switching_ = false;
            changed();
        });
    });
}

void MountSettingsModel::cancelRemount() {
    if (!pending_) return;
    pending_.reset();
    changed();
}

void MountSettingsModel::shown() {
    check_.cancel();
    check_ = runOnWorker(
        executor_, [check = availability_](std::stop_token stop) { return check(stop); },
        [this](WorkResult<MountAvailability> result) {
            if (result.ok()) coordinator_.setAvailability(std::move(result.value()));
            changed();
        });
}

void MountSettingsModel::hidden() {
    check_.cancel();
}

}  // namespace nimbrel
