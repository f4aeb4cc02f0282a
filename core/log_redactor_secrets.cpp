// The secret values a process holds, masked by value in what it logs or shows.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log_redactor.hpp"
#include "core/secret_matcher.hpp"

namespace nimbrel {

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct HeldValue {
    std::string value;
    std::string lowered;  // values that differ only in ASCII case are one value
    bool keyring = false;
};

struct HeldSecrets {
    // Serialises changes to the list, and the rebuild of the matcher each change takes.
    std::mutex changing;
    std::vector<HeldValue> values;
    // Guards only the pointer and its generation: a change swaps in a matcher built
    // beforehand. A thread keeps its own copy of the pointer and takes the lock only when the
    // generation has moved on since it did.
    std::mutex swapping;
    std::shared_ptr<const SecretMatcher> matcher = std::make_shared<const SecretMatcher>();
    std::atomic<std::uint64_t> generation{0};  // 0: nothing held yet
};

struct ThreadsMatcher {
    std::uint64_t generation = 0;
    std::shared_ptr<const SecretMatcher> matcher;
};

HeldSecrets& held() {
    // Never destroyed: the log queue's thread may still write while statics go.
    static auto* secrets = new HeldSecrets;
    return *secrets;
}

// Adds `value` to the list under the holding rules; false when the list stays as it was.
bool addValue(std::vector<HeldValue>& values, std::string_view value, bool keyring) {
    HeldValue next{std::string(value), lowered(value), keyring};
    auto same = std::find_if(values.begin(), values.end(),
                             [&](const HeldValue& v) { return v.lowered == next.lowered; });
    if (same != values.end()) {
        if (!keyring || same->keyring) return false;
        // Known now to be the keyring's: it is never let go.
        same->keyring = true;
        return false;  // held already, in the same spellings
    }
    if (!keyring) {
        // Only values not known to be secret are let go for newer ones.
        const auto others = std::count_if(values.begin(), values.end(),
                                          [](const HeldValue& v) { return !v.keyring; });
        if (static_cast<std::size_t>(others) >= LogRedactor::mostHeldSecrets) {
            values.erase(std::find_if(values.begin(), values.end(),
                                      [](const HeldValue& v) { return !v.keyring; }));
        }
    }
    values.push_back(std::move(next));
    return true;
}

}  // namespace

void LogRedactor::holdSecret(std::string_view value, SecretSource source) {
    const bool keyring = source == SecretSource::keyring;
    if (value.empty() || (!keyring && value.size() < shortestHeldSecret)) return;
    auto& h = held();
    std::lock_guard changing(h.changing);
    if (!addValue(h.values, value, keyring)) return;
    std::vector<std::string> all;
    all.reserve(h.values.size());
    for (const auto& v : h.values) all.push_back(v.value);
    std::shared_ptr<const SecretMatcher> next = std::make_shared<const SecretMatcher>(all);
    {
        std::lock_guard swapping(h.swapping);
        h.matcher.swap(next);
        h.generation.fetch_add(1, std::memory_order_release);
    }
    // `next` now holds the old matcher: it goes here, outside the lock, unless a reader still
    // masks with it.
}

std::string LogRedactor::redactForLog(std::string_view text) {
    auto& h = held();
    const std::uint64_t generation = h.generation.load(std::memory_order_acquire);
    if (generation == 0) return redact(text);
    thread_local ThreadsMatcher mine;
    if (mine.generation != generation) {
        std::lock_guard lock(h.swapping);
        mine.matcher = h.matcher;
        mine.generation = h.generation.load(std::memory_order_relaxed);
    }
    std::string masked;
    return redact(mine.matcher->mask(text, masked) ? std::string_view(masked) : text);
}

}  // namespace nimbrel
