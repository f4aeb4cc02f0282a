#include "app/brand_header.hpp"

#include <utility>

namespace nimbrel {

std::optional<std::string> buildVersion() {
#ifdef NB_APP_VERSION
    std::string version = NB_APP_VERSION;
    if (!version.empty()) return version;
#endif
    return std::nullopt;
}

BrandHeaderTexts brandHeaderTexts(const std::optional<std::string>& version,
                                  std::optional<std::string> mission) {
    std::string shown = version && !version->empty() ? *version : "1.0";
    return {"Nimbrel Storage", "Version " + shown,
            "Nimbrel storage. Faster and cheaper than anything out there.", std::move(mission)};
}

}  // namespace nimbrel
