#include "core/observable.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel {
namespace {

TEST(ObservableTest, TellsTheCurrentValueThenEachChange) {
    Observable<std::optional<std::string>> value;
    std::vector<std::optional<std::string>> seen;
    std::vector<std::optional<std::string>> delivered;
    auto subscription = value.subscribe([&](const auto& v) { seen.push_back(v); });
    auto every = value.subscribeToEveryDelivery([&](const auto& v) { delivered.push_back(v); });

    value.set("a");
    value.set("a");  // unchanged: only those that want every delivery are told
    value.set(std::nullopt);
    subscription.reset();
    value.set("b");
    every.reset();
    value.set("b");

    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, "a", std::nullopt}));
    EXPECT_EQ(delivered,
              (std::vector<std::optional<std::string>>{std::nullopt, "a", "a", std::nullopt, "b"}));
    EXPECT_EQ(value.get(), "b");
}

TEST(ObservableTest, SubscribersThatLeaveOrSetAgainDuringANotice) {
    Observable<int> value(0);
    std::vector<std::string> seen;
    Subscription third;
    // The first subscriber ends the third one's subscription and bumps 1 to 2.
    auto first = value.subscribe([&](int v) {
        seen.push_back("first " + std::to_string(v));
        if (v == 1) {
            third.reset();
            value.set(2);
        }
    });
    auto second = value.subscribe([&](int v) { seen.push_back("second " + std::to_string(v)); });
    third = value.subscribe([&](int v) { seen.push_back("third " + std::to_string(v)); });
    seen.clear();

    value.set(1);

    // Nobody hears the stale 1 after the newer 2, and the third hears nothing once it has left.
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1", "first 2", "second 2"}));
    EXPECT_EQ(value.get(), 2);
}

// A subscriber to every delivery that sets the value it was just told of again: the later
// subscribers still hear of the change, and each set reaches those that want every delivery.
TEST(ObservableTest, TheSameValueSetAgainDuringANoticeHidesNothing) {
    Observable<int> value(0);
    std::vector<std::string> seen;
    bool setAgain = false;
    auto echo = value.subscribeToEveryDelivery([&](int v) {
        seen.push_back("echo " + std::to_string(v));
        if (v == 1 && !std::exchange(setAgain, true)) value.set(1);
    });
    auto plain = value.subscribe([&](int v) { seen.push_back("plain " + std::to_string(v)); });
    auto every = value.subscribeToEveryDelivery(
        [&](int v) { seen.push_back("every " + std::to_string(v)); });
    seen.clear();

    value.set(1);

    EXPECT_EQ(seen, (std::vector<std::string>{"echo 1", "echo 1", "every 1", "plain 1",
                                              "every 1"}));
}

TEST(ObservableTest, SubscriptionMayOutliveTheValue) {
    Subscription subscription;
    {
        auto value = std::make_unique<Observable<int>>(1);
        subscription = value->subscribe([](int) {});
    }
    subscription.reset();  // no effect, no crash
    EXPECT_FALSE(subscription.active());
}

}  // namespace
}  // namespace nimbrel
