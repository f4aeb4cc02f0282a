#pragma once

#include <chrono>

namespace nimbrel {

// Sleeps until `until`, until the child's pidfd turns readable (it ended) or until `wakeFd`, an
// eventfd, is written (when `watchWake`). A descriptor of -1 is not watched; without both a pidfd
// and an eventfd (an old kernel), it sleeps at most 20 ms so that the caller looks again soon.
void waitForChildOrWake(int pidfd, int wakeFd, bool watchWake,
                        std::chrono::steady_clock::time_point until);

}  // namespace nimbrel
