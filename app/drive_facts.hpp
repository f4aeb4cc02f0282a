#pragma once

// What the texts about the drive depend on: the backend in use, the storage provider saved in
// Settings and the folder the backend mounts. The Settings header's mission text and the tour's
// cards are written from it and follow a change of either at once, not at the next start.

#include <string>

#include "core/drive_mounter.hpp"
#include "core/observable.hpp"
#include "core/storage_launch_settings.hpp"

namespace nimbrel {

class StorageSettingsViewModel;

struct DriveFacts {
    MountBackend backend = MountBackend::webdavBridge;
    StorageProvider provider = StorageProvider::r2;
    std::string drivePath;  // the folder the active backend mounts
    bool operator==(const DriveFacts&) const = default;
};

// What a text may say of the files the drive stores. Each claim is made only where it is known
// to hold.
struct StorageClaims {
    // The JuiceFS drive encrypts file data on this computer with the drive's key before upload;
    // the WebDAV bridge stores files as they are.
    bool encryptedByDrive = false;
    // The provider encrypts what it stores itself: Cloudflare R2 every object, Amazon S3 every new
    // object since January 2023. Nothing is known of another S3-compatible service.
    bool encryptedByProvider = false;
    // Only R2 charges nothing for data leaving it.
    bool noEgressFees = false;
    // Storage at a few cents per GB a month: R2 and S3 Standard; another service's price is
    // not known.
    bool penniesPerGB = false;

    bool encrypted() const { return encryptedByDrive || encryptedByProvider; }
    bool operator==(const StorageClaims&) const = default;
};

StorageClaims storageClaims(MountBackend backend, StorageProvider provider);

// The folder `backend` mounts: the bridge's host, or the JuiceFS volume, in the volumes folder.
std::string drivePathFor(MountBackend backend);

class DriveFactsModel {
public:
    // `backend`: the coordinator's active backend; `provider`: the provider stored in the settings.
    DriveFactsModel(const Observable<MountBackend>& backend, StorageProvider provider);
    DriveFactsModel(const DriveFactsModel&) = delete;
    DriveFactsModel& operator=(const DriveFactsModel&) = delete;

    // Follows the provider picked in this Storage section, which saves each pick at once.
    void follow(const StorageSettingsViewModel& storage);

    const Observable<DriveFacts>& facts() const { return facts_; }

private:
    void update(MountBackend backend, StorageProvider provider);

    Observable<DriveFacts> facts_;
    Subscription backendWatch_;
    Subscription providerWatch_;
};

}  // namespace nimbrel
