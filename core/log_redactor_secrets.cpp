// The secret values a process holds, masked by value in what it logs.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log_redactor.hpp"

namespace nimbrel {

namespace {

using Values = std::vector<std::string>;

struct HeldSecrets {
    std::mutex mutex;
    // Replaced whole on every change, so a reader copies one pointer under the lock and scans
    // without it.
    std::shared_ptr<const Values> values = std::make_shared<const Values>();
    std::atomic<bool> any{false};
};

HeldSecrets& held() {
    // Never destroyed: the log queue's thread may still write while statics go.
    static auto* secrets = new HeldSecrets;
    return *secrets;
}

}  // namespace

void LogRedactor::holdSecret(std::string_view value) {
    if (value.size() < shortestHeldSecret) return;
    auto& h = held();
    std::lock_guard lock(h.mutex);
    if (std::find(h.values->begin(), h.values->end(), value) != h.values->end()) return;
    auto next = std::make_shared<Values>(*h.values);
    if (next->size() >= mostHeldSecrets) next->erase(next->begin());
    next->emplace_back(value);
    h.values = std::move(next);
    h.any.store(true, std::memory_order_release);
}

std::string LogRedactor::redactForLog(std::string_view text) {
    auto& h = held();
    if (!h.any.load(std::memory_order_acquire)) return redact(text);
    std::shared_ptr<const Values> values;
    {
        std::lock_guard lock(h.mutex);
        values = h.values;
    }
    // Every occurrence of every value, overlapping ones joined, each run becomes one mask.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& value : *values) {
        std::size_t at = 0;
        while (at + value.size() <= text.size()) {
            const void* hit =
                ::memmem(text.data() + at, text.size() - at, value.data(), value.size());
            if (!hit) break;
            const auto start =
                static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
            spans.emplace_back(start, start + value.size());
            at = start + 1;
        }
    }
    if (spans.empty()) return redact(text);
    std::sort(spans.begin(), spans.end());
    std::string masked;
    masked.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < spans.size();) {
        auto [start, end] = spans[i];
        for (++i; i < spans.size() && spans[i].first <= end; ++i)
            end = std::max(end, spans[i].second);
        masked.append(text, copied, start - copied);
        masked += "***";
        copied = end;
    }
    masked.append(text, copied);
    return redact(masked);
}

}  // namespace nimbrel
