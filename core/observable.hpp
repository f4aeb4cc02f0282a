#pragma once

// A published value that views and services watch: subscribers are told of the current value when
// they subscribe and of every change after that.
//
// Confined to the main queue like the state it publishes: set(), subscribe() and the end of a
// subscription all run there, and so do the callbacks. Nothing here takes a lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace nimbrel {

// Ends its subscription when destroyed (or reset). Outliving the observable is harmless.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void reset() {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }
    bool active() const { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

template <class T>
class Observable {
public:
    using Callback = std::function<void(const T&)>;

    Observable() : state_(std::make_shared<State>()) {}
    explicit Observable(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const { return state_->value; }

    // Stores the value and tells the subscribers, unless it equals the current one.
    void set(T value) {
        if (value == state_->value) return;
        state_->value = std::move(value);
        auto version = ++state_->version;
        // Callbacks may subscribe, unsubscribe or set again: walk a snapshot of the ids, skip the
        // ones that left meanwhile, and stop once a newer value has been handed out.
        std::vector<std::uint64_t> ids;
        for (const auto& entry : state_->callbacks) ids.push_back(entry.first);
        auto keep = state_;
        for (auto id : ids) {
            if (keep->version != version) return;
            auto it = keep->callbacks.find(id);
            if (it == keep->callbacks.end()) continue;
            auto callback = it->second;
            auto current = keep->value;
            callback(current);
        }
    }

    // Calls `callback` at once with the current value, then after every change.
    [[nodiscard]] Subscription subscribe(Callback callback) const {
        auto id = state_->nextId++;
        state_->callbacks.emplace(id, callback);
        auto current = state_->value;
        callback(current);
        return Subscription([weak = std::weak_ptr<State>(state_), id] {
            if (auto state = weak.lock()) state->callbacks.erase(id);
        });
    }

private:
    struct State {
        State() = default;
        explicit State(T initial) : value(std::move(initial)) {}
        T value{};
        std::uint64_t version = 0;
        std::uint64_t nextId = 1;
        std::map<std::uint64_t, Callback> callbacks;
    };
    std::shared_ptr<State> state_;
};

}  // namespace nimbrel
