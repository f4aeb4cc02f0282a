#pragma once

// A published value that views and services watch: subscribers are told of the current value when
// they subscribe and of every change after that (or, if they ask, of every value set, changed or
// not).
//
// Confined to the main queue like the state it publishes: set(), subscribe() and the end of a
// subscription all run there, and so do the callbacks. Nothing here takes a lock.

#include <cstddef>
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

    // Stores the value and tells the subscribers. A value equal to the current one is a delivery
    // too, but only those subscribed to every delivery hear of it.
    void set(T value) {
        const bool changed = !(value == state_->value);
        if (!changed && state_->everyDelivery == 0) return;
        if (changed) state_->value = std::move(value);
        deliver(changed, true);
    }

    // Changes the value where it is and tells the subscribers, for a large value of which each
    // change touches a small part: nothing is copied or compared, so the cost is the change's
    // own. `change(T&)` returns whether it changed anything. The subscribers are handed the stored
    // value itself, which a callback that changes it again changes under its own feet.
    template <class Change>
    void modify(Change&& change) {
        if (!change(state_->value)) return;
        deliver(true, false);
    }

    // Calls `callback` at once with the current value, then after every change.
    [[nodiscard]] Subscription subscribe(Callback callback) const { return add(callback, false); }

    // Like subscribe(), and also told of a value set again unchanged: for observers to whom each
    // delivery is an event of its own.
    [[nodiscard]] Subscription subscribeToEveryDelivery(Callback callback) const {
        return add(callback, true);
    }

private:
    struct Entry {
        Callback callback;
        bool everyDelivery = false;
    };
    struct State {
        State() = default;
        explicit State(T initial) : value(std::move(initial)) {}
        T value{};
        // How many times the value changed.
        std::uint64_t changes = 0;
        std::uint64_t nextId = 1;
        std::map<std::uint64_t, Entry> callbacks;
        // How many of the callbacks want every delivery.
        std::size_t everyDelivery = 0;
    };

    // Tells the subscribers of the stored value: all of them after a change, else only those
    // subscribed to every delivery. `copyForEach`: each is handed a copy of its own, which a
    // callback that sets again cannot change under another's feet. Callbacks may subscribe,
    // unsubscribe or set again: a snapshot of the ids is walked, the ones that left meanwhile are
    // skipped, and the walk stops once a newer value has been handed out (that walk tells
    // everyone). The same value set again from a callback is no newer value: the walk goes on,
    // or the subscribers after that callback would never hear of the change.
    void deliver(bool changed, bool copyForEach) {
        if (changed) ++state_->changes;
        const auto changes = state_->changes;
        std::vector<std::uint64_t> ids;
        ids.reserve(state_->callbacks.size());
        for (const auto& [id, entry] : state_->callbacks)
            if (changed || entry.everyDelivery) ids.push_back(id);
        auto keep = state_;
        for (auto id : ids) {
            if (keep->changes != changes) return;
            auto it = keep->callbacks.find(id);
            if (it == keep->callbacks.end()) continue;
            auto callback = it->second.callback;
            if (copyForEach) {
                auto current = keep->value;
                callback(current);
            } else {
                callback(keep->value);
            }
        }
    }

    Subscription add(const Callback& callback, bool everyDelivery) const {
        auto id = state_->nextId++;
        state_->callbacks.emplace(id, Entry{callback, everyDelivery});
        if (everyDelivery) ++state_->everyDelivery;
        auto current = state_->value;
        callback(current);
        return Subscription([weak = std::weak_ptr<State>(state_), id] {
            auto state = weak.lock();
            if (!state) return;
            auto it = state->callbacks.find(id);
            if (it == state->callbacks.end()) return;
            if (it->second.everyDelivery) --state->everyDelivery;
            state->callbacks.erase(it);
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace nimbrel
