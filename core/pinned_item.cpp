#include "core/pinned_item.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace nimbrel {

using nlohmann::json;

DateClock::time_point DateClock::fromSystem(std::chrono::system_clock::time_point t) {
    const double unixSeconds = std::chrono::duration<double>(t.time_since_epoch()).count();
    return time_point(duration(unixSeconds - referenceDateUnixSeconds));
}

std::chrono::system_clock::time_point DateClock::toSystem(time_point t) {
    const double unixSeconds = t.time_since_epoch().count() + referenceDateUnixSeconds;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(unixSeconds)));
}

std::optional<std::string> encodePinnedItems(const std::vector<PinnedItem>& items) {
    // Written element by element, the way the document's own encoding would write the array
    // ("bytes", "path", "pinnedAt", in key order): the list is the largest value in the settings,
    // and a tree of it costs several times its text.
    std::size_t size = 2;
    for (const auto& item : items) size += item.path.size() + 64;
    std::string text;
    text.reserve(size);
    text += '[';
    try {
        for (const auto& item : items) {
            const double seconds = referenceSeconds(item.pinnedAt);
            // JSON has no form for NaN or infinity.
            if (!std::isfinite(seconds)) return std::nullopt;
            if (text.size() > 1) text += ',';
            text += '{';
            if (item.bytes) {
                text += "\"bytes\":";
                text += std::to_string(*item.bytes);
                text += ',';
            }
            text += "\"path\":";
            // Throws on a path that is not UTF-8.
            text += json(item.path).dump();
            text += ",\"pinnedAt\":";
            text += json(seconds).dump();
            text += '}';
        }
    } catch (const json::exception&) {
        return std::nullopt;
    }
    text += ']';
    return text;
}

std::optional<std::vector<PinnedItem>> decodePinnedItems(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<PinnedItem> items;
    items.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_object()) return std::nullopt;
        auto path = element.find("path");
        auto pinnedAt = element.find("pinnedAt");
        if (path == element.end() || !path->is_string()) return std::nullopt;
        if (pinnedAt == element.end() || !pinnedAt->is_number()) return std::nullopt;
        PinnedItem item;
        item.path = path->get<std::string>();
        const double seconds = pinnedAt->get<double>();
        if (!std::isfinite(seconds)) return std::nullopt;
        item.pinnedAt = dateFromReferenceSeconds(seconds);
        if (auto bytes = element.find("bytes"); bytes != element.end() && !bytes->is_null()) {
            // Negative and fractional numbers are not sizes.
            if (bytes->is_number_unsigned()) {
                item.bytes = bytes->get<std::uint64_t>();
            } else if (bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0) {
                item.bytes = static_cast<std::uint64_t>(bytes->get<std::int64_t>());
            } else {
                return std::nullopt;
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<std::vector<PinnedItem>> parsePinnedItems(std::string_view jsonText) {
    json value = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return decodePinnedItems(value);
}

}  // namespace nimbrel
