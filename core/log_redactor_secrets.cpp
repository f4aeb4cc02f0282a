// The secret values a process holds, masked by value in what it logs or shows.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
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

struct HeldSecrets {
    // Serialises changes to the sets and the matchers.
    std::mutex changing;
    // Values compared in lower case: values that differ only in ASCII case are one value.
    std::unordered_set<std::string> keyring;
    // Never let go: a matcher grown a value at a time, so that holding one costs about its size
    // however many are held.
    SecretMatcher keyringMatcher;
    // Held until mostHeldSecrets newer ones came, oldest first; few, so built whole when one
    // goes.
    std::deque<std::string> others;
    std::unordered_set<std::string> otherLowered;
    SecretMatcher othersMatcher;
    // Guards only the pointer and its generation: a change swaps in a matcher built
    // beforehand. A thread keeps its own copy of the pointer and takes the lock only when the
    // generation has moved on since it did.
    std::mutex swapping;
    std::shared_ptr<const SecretMatcher> matcher = std::make_shared<const SecretMatcher>();
    std::atomic<std::uint64_t> generation{0};  // 0: nothing held yet

    void dropOther(const std::string& key) {
        std::erase_if(others, [&](const std::string& v) { return lowered(v) == key; });
        otherLowered.erase(key);
        othersMatcher = SecretMatcher(std::vector<std::string>(others.begin(), others.end()));
    }

    // Adds `value` under the holding rules; false when nothing changed.
    bool add(std::string_view value, bool fromKeyring) {
        std::string key = lowered(value);
        if (keyring.contains(key)) return false;
        if (fromKeyring) {
            // Known now to be the keyring's, if it was held as another value: never let go.
            if (otherLowered.contains(key)) dropOther(key);
            keyringMatcher = keyringMatcher.with(value);
            keyring.insert(std::move(key));
            return true;
        }
        if (otherLowered.contains(key)) return false;
        if (others.size() >= LogRedactor::mostHeldSecrets) dropOther(lowered(others.front()));
        othersMatcher = othersMatcher.with(value);
        others.emplace_back(value);
        otherLowered.insert(std::move(key));
        return true;
    }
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

}  // namespace

void LogRedactor::holdSecret(std::string_view value, SecretSource source) {
    const bool keyring = source == SecretSource::keyring;
    if (value.empty() || (!keyring && value.size() < shortestHeldSecret)) return;
    auto& h = held();
    std::lock_guard changing(h.changing);
    if (!h.add(value, keyring)) return;
    std::shared_ptr<const SecretMatcher> next = std::make_shared<const SecretMatcher>(
        SecretMatcher::joined(h.keyringMatcher, h.othersMatcher));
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
