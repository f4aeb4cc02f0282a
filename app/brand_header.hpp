#pragma once

// The product header at the top of the Settings window: icon, name, version, tagline and an
// optional mission text.

#include <optional>
#include <string>

#include "core/drive_mounter.hpp"
#include "core/storage_launch_settings.hpp"

namespace nimbrel {

struct BrandHeaderTexts {
    std::string name;
    std::string version;  // "Version <version>"
    std::string tagline;
    std::optional<std::string> mission;
    bool operator==(const BrandHeaderTexts&) const = default;
};

// The storage provider as a sentence names it: "Cloudflare R2", "Amazon S3", "your
// S3-compatible storage".
std::string providerInSentence(StorageProvider provider);

// The Settings header's and the tour's first words, naming the chosen provider's storage and
// claiming of it only what holds for that provider and the backend in use (storageClaims).
std::string missionText(StorageProvider provider, MountBackend backend);

// The version the build was made with (the project's version), or none.
std::optional<std::string> buildVersion();

// `version` absent or empty reads "1.0".
BrandHeaderTexts brandHeaderTexts(const std::optional<std::string>& version,
                                  std::optional<std::string> mission);

}  // namespace nimbrel
