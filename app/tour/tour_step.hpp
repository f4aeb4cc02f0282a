#pragma once

// The tour's cards: the eight built-in steps and what one card shows.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/drive_facts.hpp"
#include "app/tour/tour_geometry.hpp"
#include "app/tour/tour_task.hpp"

namespace nimbrel {

class TourTargetFinder;

using TargetCompletion = std::function<void(std::optional<TourRect>)>;
// Finds the thing a step talks about; completes on the main queue, possibly with none.
using TargetLookup = std::function<void(const std::shared_ptr<TourTask>&, TargetCompletion)>;

struct TourStep {
    std::string icon;  // symbol name, looked up among the bundled icons
    std::string title;
    std::string body;
    TargetLookup resolveTarget;  // empty for steps that point at nothing
    // Shown when the lookup found nothing: where the user finds the thing themselves.
    std::string whereToLook;
};

// The eight steps in order. What the cards say about the drive (where it is mounted, what happens
// to a file put on it) follows `facts`.
std::vector<TourStep> builtInTourSteps(TourTargetFinder& finder, const DriveFacts& facts);

// Shown under the body when a step's lookup found nothing and the step names no place to look.
// No permission stands between the tour and what it looks for here (our own widgets, the X
// server's window list), so the note gives no advice the user can't follow.
inline constexpr const char* kTourAccessibilityNote = "(Couldn't locate this on screen.)";

// What the card shows for one presentation.
struct TourCardContent {
    std::string icon;
    std::string title;
    std::string body;
    int index = 0;  // counted from 0; the highlighted dot
    int total = 0;  // number of dots
    bool showsNote = false;
    std::string note;  // the step's whereToLook (or kTourAccessibilityNote) while showsNote
    bool showsBack = false;
    std::string nextTitle;  // "Next", or "Done" on the last step; the default action
};
TourCardContent tourCardContent(const TourStep& step, int index, int total, bool isPointing);

}  // namespace nimbrel
