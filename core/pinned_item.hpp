#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel {

// Instants as the platform's date type counts them: seconds since 2001-01-01 00:00:00 UTC, kept
// as a double so a stored instant reads back bit for bit.
struct DateClock {
    using rep = double;
    using period = std::ratio<1>;
    using duration = std::chrono::duration<double>;
    using time_point = std::chrono::time_point<DateClock>;
    static constexpr bool is_steady = false;
    // 2001-01-01 00:00:00 UTC in Unix seconds.
    static constexpr double referenceDateUnixSeconds = 978307200.0;

    static time_point now() { return fromSystem(std::chrono::system_clock::now()); }
    static time_point fromSystem(std::chrono::system_clock::time_point t);
    static std::chrono::system_clock::time_point toSystem(time_point t);
};
using Date = DateClock::time_point;

// Seconds since the reference date, as stored.
inline Date dateFromReferenceSeconds(double seconds) {
    return Date(DateClock::duration(seconds));
}
inline double referenceSeconds(Date date) {
    return date.time_since_epoch().count();
}

// One pinned file or folder. Its id is its path.
struct PinnedItem {
    std::string path;
    Date pinnedAt;
    std::optional<std::uint64_t> bytes;

    const std::string& id() const { return path; }
    bool operator==(const PinnedItem&) const = default;
};

// The stored form of the pinned list: the text of a JSON array of {"bytes", "path", "pinnedAt"}
// objects, "bytes" left out when there is no size. None when an instant is not finite or a path
// is not valid UTF-8 (nothing can be stored then).
std::optional<std::string> encodePinnedItems(const std::vector<PinnedItem>& items);
// The whole array or nothing: a non-array, an element that is not an object, a missing "path" or
// "pinnedAt", or a member of the wrong type gives none. A missing or null "bytes" is no size.
std::optional<std::vector<PinnedItem>> decodePinnedItems(const nlohmann::json& value);
// The same, from the stored text.
std::optional<std::vector<PinnedItem>> parsePinnedItems(std::string_view jsonText);

}  // namespace nimbrel
