#pragma once

// Tells the user of a pin or evict they started themselves (the popup's picker, the file
// manager's entries, --pin/--evict) that ended failed: once, with the job's failure text. Jobs of
// the panel API and the re-pin after a healthy mount are not watched; the panel client follows
// its own jobs.

#include <functional>
#include <map>
#include <string>

#include "core/observable.hpp"
#include "pinning/warmup_records.hpp"

namespace nimbrel {

class PinFailureNotice {
public:
    // `tell(title, text)` shows the failure (a tray message, or a dialog without a tray).
    using Tell = std::function<void(const std::string& title, const std::string& text)>;

    PinFailureNotice(const Observable<std::map<std::string, WarmupProgress>>& progressByJob,
                     Tell tell);

    // Watches the job until it ends; a failed end is told once.
    void watch(const std::string& jobId, WarmupVerb verb);

    static std::string titleFor(WarmupVerb verb);

private:
    void check(const std::map<std::string, WarmupProgress>& progress);

    Tell tell_;
    std::map<std::string, WarmupVerb> watched_;
    const Observable<std::map<std::string, WarmupProgress>>& progressByJob_;
    Subscription subscription_;
};

}  // namespace nimbrel
