#pragma once

// Runs the onboarding tour: eight cards the user moves through with Back and Next and leaves with
// Skip, Done or Esc. Steps that talk about something on screen look it up first; the card then
// floats next to it and the overlay rings it. However the tour ends, it is recorded as seen.
// Everything here runs on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/tour/tour_geometry.hpp"
#include "app/tour/tour_step.hpp"
#include "app/tour/tour_task.hpp"
#include "core/observable.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {

class TourTargetFinder;
class TourPlatform;

// The floating card panel.
class TourCardPanelPort {
public:
    virtual ~TourCardPanelPort() = default;
    struct Actions {
        std::function<void()> onBack;
        std::function<void()> onNext;
        std::function<void()> onSkip;
    };
    // Shows the card at `origin` (its bottom-left corner), 320 points wide and as high as the
    // larger of 150 and its content, in front without taking focus. Creates the panel if needed.
    virtual void present(const TourCardContent& content, const Actions& actions,
                         TourPoint origin) = 0;
    // Closes the panel; the next presentation creates a new one.
    virtual void close() = 0;
};

// The full-screen, click-through overlay that draws the ring and the connector.
class TourOverlayPort {
public:
    virtual ~TourOverlayPort() = default;
    virtual void show(const std::optional<TourRect>& target, const std::optional<TourRect>& card,
                      const TourScreen& screen) = 0;
    virtual void hide() = 0;
};

// Application-wide key-down monitoring. The handler returns true to swallow the event.
class TourKeyMonitorPort {
public:
    virtual ~TourKeyMonitorPort() = default;
    using Token = std::uint64_t;
    virtual std::optional<Token> install(std::function<bool(int keyCode)> handler) = 0;
    virtual void remove(Token token) = 0;
};

inline constexpr int kEscapeKeyCode = 53;

class TourController : public std::enable_shared_from_this<TourController> {
public:
    struct Ports {
        MainExecutor& executor;
        TourPlatform& platform;
        TourTargetFinder& finder;
        TourCardPanelPort& card;
        TourOverlayPort& overlay;
        TourKeyMonitorPort& keys;
        std::function<void()> recordTourSeen;  // stores hasSeenTour = true
        // What the cards say about the drive; a change rewrites the running tour's cards. None:
        // the defaults.
        const Observable<DriveFacts>* driveFacts = nullptr;
    };

    static std::shared_ptr<TourController> create(Ports ports);

    // The process-wide controller once the application has configured it; tests create their own.
    static void configureShared(Ports ports);
    static std::shared_ptr<TourController> shared();

    void start();
    void finish();
    void goBack();
    void goNext();
    void skip();

    bool isRunning() const { return isRunning_; }
    int index() const { return index_; }
    const std::vector<TourStep>& steps() const { return steps_; }

    // The card's frame and the screen for a target (exposed for the tests of the placement rules).
    std::optional<TourScreen> screenFor(const std::optional<TourRect>& target);

private:
    explicit TourController(Ports ports) : ports_(std::move(ports)) {}

    void showCurrentStep();
    void present(const TourStep& step, const std::optional<TourRect>& target);
    // Rewrites the steps from the current facts; the card on screen shows its new text at once.
    void driveFactsChanged();
    void installEscapeMonitor();
    void removeEscapeMonitor();

    Ports ports_;
    bool cardShown_ = false;
    // The step whose card is on screen and what it points at.
    struct Presented {
        int index = 0;
        std::optional<TourRect> target;
    };
    std::optional<Presented> presented_;
    Subscription factsWatch_;
    std::vector<TourStep> steps_;
    int index_ = 0;
    std::shared_ptr<TourTask> resolveTask_;
    std::optional<TourKeyMonitorPort::Token> escapeMonitor_;
    bool isRunning_ = false;
};

}  // namespace nimbrel
