#include "app/pin_section_model.hpp"

#include <cstdio>
#include <utility>

#include "platform/file_util.hpp"

namespace nimbrel {

std::string cachedText(double percent) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f%% cached", percent);
    return buffer;
}

PinSectionState pinSectionState(MountBackend backend, const MountHealth& health,
                                const std::vector<PinnedItem>& pinned, const CachedRatios& ratios,
                                const PathJobs& pathJobs, const JobProgress& progress) {
    PinSectionState state;
    if (backend != MountBackend::juicefsFSKit) {
        state.unavailableReason = PinSectionModel::unavailableText;
        return state;
    }
    // JuiceFS is already the choice: pointing at Settings would send the user nowhere.
    if (health.kind != MountHealth::Kind::healthy) {
        state.unavailableReason = PinSectionModel::notMountedText;
        return state;
    }
    if (pinned.empty()) return state;
    state.pinnedMenuTitle = "Pinned (" + std::to_string(pinned.size()) + ")";
    for (const auto& item : pinned) {
        PinnedRowState row;
        row.path = item.path;
        row.name = std::string(lastPathComponent(item.path));
        if (auto ratio = ratios.find(item.path); ratio != ratios.end())
            row.cachedText = cachedText(ratio->second);
        if (auto job = pathJobs.find(item.path); job != pathJobs.end()) {
            auto entry = progress.find(job->second);
            if (entry != progress.end() &&
                entry->second.state.kind == WarmupJobState::Kind::running) {
                row.warmingText = "Warming... " + std::to_string(entry->second.done) + "/" +
                                  std::to_string(entry->second.total);
            }
        }
        state.rows.push_back(std::move(row));
    }
    return state;
}

PinSectionModel::PinSectionModel(PinSectionSources sources, PinSectionActions actions)
    : sources_(sources), actions_(std::move(actions)) {
    auto onChange = [this](const auto&) { update(); };
    subscriptions_.push_back(sources_.activeBackend.subscribe(onChange));
    subscriptions_.push_back(sources_.health.subscribe(onChange));
    subscriptions_.push_back(sources_.pinned.subscribe(onChange));
    subscriptions_.push_back(sources_.cachedRatioByPath.subscribe(onChange));
    subscriptions_.push_back(sources_.pathJobs.subscribe(onChange));
    subscriptions_.push_back(sources_.progressByJob.subscribe(onChange));
}

void PinSectionModel::update() {
    state_.set(pinSectionState(sources_.activeBackend.get(), sources_.health.get(),
                               sources_.pinned.get(), sources_.cachedRatioByPath.get(),
                               sources_.pathJobs.get(), sources_.progressByJob.get()));
}

void PinSectionModel::pin() {
    if (actions_.choosePathsAndPin) actions_.choosePathsAndPin("Pin Folder or File", "Pin");
}

void PinSectionModel::evict() {
    if (actions_.choosePathsAndEvict) actions_.choosePathsAndEvict("Evict Folder or File", "Evict");
}

void PinSectionModel::cancel(const std::string& path) {
    const auto& jobs = sources_.pathJobs.get();
    auto job = jobs.find(path);
    if (job == jobs.end() || !actions_.cancelJob) return;
    actions_.cancelJob(job->second);
}

void PinSectionModel::check(const std::string& path) {
    if (actions_.refreshCachedRatio) actions_.refreshCachedRatio(path);
}

void PinSectionModel::remove(const std::string& path) {
    if (actions_.removePinned) actions_.removePinned(path);
}

}  // namespace nimbrel
