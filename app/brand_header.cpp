#include "app/brand_header.hpp"

#include <utility>

#include "accounts/storage_settings_view_model.hpp"

namespace nimbrel {

std::optional<std::string> buildVersion() {
#ifdef NB_APP_VERSION
    std::string version = NB_APP_VERSION;
    if (!version.empty()) return version;
#endif
    return std::nullopt;
}

std::string providerInSentence(StorageProvider provider) {
    if (provider == StorageProvider::s3Compatible) return "your S3-compatible storage";
    return std::string(providerDisplayName(provider));
}

std::string missionText(StorageProvider provider) {
    const std::string storage = provider == StorageProvider::s3Compatible
                                    ? "your own S3-compatible storage"
                                    : "your own " + providerInSentence(provider);
    return "Nimbrel Storage puts your files on " + storage +
           " — encrypted, no egress fees, pennies per GB — and brings them back to this computer "
           "through your file manager, so your disk only holds what you're working on.";
}

BrandHeaderTexts brandHeaderTexts(const std::optional<std::string>& version,
                                  std::optional<std::string> mission) {
    std::string shown = version && !version->empty() ? *version : "1.0";
    return {"Nimbrel Storage", "Version " + shown,
            "Nimbrel storage. Faster and cheaper than anything out there.", std::move(mission)};
}

}  // namespace nimbrel
