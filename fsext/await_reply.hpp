#pragma once

#include <future>
#include <tuple>
#include <type_traits>
#include <utility>

namespace nimbrel {

// Starts an operation that answers through a reply block and blocks until that one reply has
// come; returns the reply's arguments. `start` receives the reply block to hand on. Never call it
// on the pool the operation replies from.
template <typename... Args, typename Start>
std::tuple<std::decay_t<Args>...> awaitReply(Start&& start) {
    std::promise<std::tuple<std::decay_t<Args>...>> promise;
    auto future = promise.get_future();
    std::forward<Start>(start)(
        [&promise](Args... args) { promise.set_value(std::make_tuple(std::move(args)...)); });
    return future.get();
}

}  // namespace nimbrel
