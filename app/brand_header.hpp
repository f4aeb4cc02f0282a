#pragma once

// The product header at the top of the Settings window: icon, name, version, tagline and an
// optional mission text.

#include <optional>
#include <string>

namespace nimbrel {

struct BrandHeaderTexts {
    std::string name;
    std::string version;  // "Version <version>"
    std::string tagline;
    std::optional<std::string> mission;
    bool operator==(const BrandHeaderTexts&) const = default;
};

inline constexpr const char* settingsMissionText =
    "Nimbrel Storage puts your files on your own Cloudflare R2 — encrypted, no egress fees, "
    "pennies per GB — and brings them back to this computer through your file manager, so your "
    "disk only holds what you're working on.";

// The version the build was made with (the project's version), or none.
std::optional<std::string> buildVersion();

// `version` absent or empty reads "1.0".
BrandHeaderTexts brandHeaderTexts(const std::optional<std::string>& version,
                                  std::optional<std::string> mission);

}  // namespace nimbrel
