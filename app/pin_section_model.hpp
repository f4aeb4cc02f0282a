#pragma once

// The pin section of the menu-bar window: pin and evict buttons and the pinned items with their
// cached percentage and warming progress, offered only while the JuiceFS drive is active and
// healthy. All work is the pin manager's; this decides what is offered and forwards the clicks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/drive_mounter.hpp"
#include "core/observable.hpp"
#include "core/pinned_item.hpp"
#include "pinning/pin_services_provider.hpp"
#include "pinning/warmup_records.hpp"

namespace nimbrel {

struct PinnedRowState {
    std::string path;
    // The path's last component.
    std::string name;
    // "<percent>% cached", while a cached percentage is known for the path.
    std::optional<std::string> cachedText;
    // "Warming... <done>/<total>" while the path's job runs; "Cancel" shows with it and
    // "Check..." whenever it does not.
    std::optional<std::string> warmingText;
    bool operator==(const PinnedRowState&) const = default;
};

struct PinSectionState {
    // "Available with the JuiceFS mount (Settings > Mount)" unless JuiceFS is active and healthy;
    // then nothing else shows.
    std::optional<std::string> unavailableReason;
    // "Pinned (<n>)" while the pinned list is not empty.
    std::optional<std::string> pinnedMenuTitle;
    bool operator==(const PinSectionState&) const = default;
};

using CachedRatios = std::map<std::string, double>;
using PathJobs = std::map<std::string, std::string>;
using JobProgress = std::map<std::string, WarmupProgress>;

// The section's state from the coordinator's and the pin manager's published values.
PinSectionState pinSectionState(MountBackend backend, const MountHealth& health,
                                const std::vector<PinnedItem>& pinned);

// One pinned item's row.
PinnedRowState pinnedRowState(const std::string& path, const CachedRatios& ratios,
                              const PathJobs& pathJobs, const JobProgress& progress);

// "%.0f%% cached".
std::string cachedText(double percent);

// "Warming... <done>/<total>" while the job's progress is running; none otherwise.
std::optional<std::string> warmingText(const JobProgress& progress, const std::string& jobId);

// juicefs's virtual files at the root of its mount (".control", ".stats", ".config",
// ".accesslog", ".trash"): nothing there can be pinned or evicted, so the pickers hide them. The
// same names further down are ordinary files.
bool isDriveVirtualEntry(std::string_view path, std::string_view mountPoint);

// Whether a picker's Pin or Evict button can be pressed for the chosen paths: at least one, and
// none of them a virtual entry.
bool pickerCanAccept(const std::vector<std::string>& paths, std::string_view mountPoint);

// Which pinned rows changed: all of them (`reset`), or the rows at the positions listed, in
// increasing order; a position at or past the former number of rows is a row added at the end.
struct PinnedRowsChange {
    bool reset = false;
    std::vector<std::size_t> changed;
    bool operator==(const PinnedRowsChange&) const = default;
};

struct PinSectionSources {
    const Observable<MountBackend>& activeBackend;
    const Observable<MountHealth>& health;
    const Observable<std::vector<PinnedItem>>& pinned;
    const Observable<CachedRatios>& cachedRatioByPath;
    const Observable<PathJobs>& pathJobs;
    const Observable<JobProgress>& progressByJob;
};

struct PinSectionActions {
    // PinManager::choosePathsAndPin / choosePathsAndEvict with a panel title and a prompt.
    std::function<void(const std::string& title, const std::string& prompt)> choosePathsAndPin;
    std::function<void(const std::string& title, const std::string& prompt)> choosePathsAndEvict;
    // Cancels the job's task; nothing when the job has no running task.
    std::function<void(const std::string& jobId)> cancelJob;
    // PinManager::refreshCachedRatio, started in its own task.
    std::function<void(const std::string& path)> refreshCachedRatio;
    std::function<void(const std::string& path)> removePinned;
};

class PinSectionModel {
public:
    static constexpr const char* unavailableText = PinServicesProvider::juiceFSOnlyText;
    static constexpr const char* notMountedText = "Available once Nimbrel Drive is mounted";
    static constexpr const char* pinTitle = "Pin Folder or File...";
    static constexpr const char* evictTitle = "Evict...";

    PinSectionModel(PinSectionSources sources, PinSectionActions actions);
    PinSectionModel(const PinSectionModel&) = delete;
    PinSectionModel& operator=(const PinSectionModel&) = delete;

    const Observable<PinSectionState>& state() const { return state_; }
    // One row per pinned item in the list's order while pinning is offered, else none.
    const std::vector<PinnedRowState>& rows() const { return rows_; }
    // Calls `callback` after every change of the rows, with what changed. A change of the
    // sources that touches no row calls nothing, and the cost of a change is that of the rows it
    // touches (a job's progress reaches only the rows of the job's paths), however many items
    // are pinned.
    [[nodiscard]] Subscription watchRows(std::function<void(const PinnedRowsChange&)> callback);

    void pin();
    void evict();
    // Cancels the job the path is in now; nothing when it has none.
    void cancel(const std::string& path);
    void check(const std::string& path);
    void remove(const std::string& path);

private:
    bool offered() const;
    void updateHeader();
    void rebuildRows();
    void pinnedChanged();
    void ratiosChanged();
    void pathJobsChanged();
    void refreshAfterJobs(const PathJobs& before, const PathJobs& now);
    void progressChanged();
    // Sets row `index`'s cached or warming text; true when it changed.
    bool setCached(std::size_t index, std::optional<double> percent);
    bool setWarming(std::size_t index, std::optional<std::string> text);
    void publish(PinnedRowsChange change);

    PinSectionSources sources_;
    PinSectionActions actions_;
    Observable<PinSectionState> state_;
    std::vector<PinnedRowState> rows_;
    // Per row: the percent its cached text shows.
    std::vector<std::optional<double>> shownPercent_;
    // A list read from an edited settings file may name a path twice.
    std::unordered_multimap<std::string, std::size_t> rowOfPath_;
    // The jobs of pinned paths, with the rows of their paths and the warming text they show.
    struct JobRows {
        std::vector<std::size_t> rows;
        std::optional<std::string> warming;
    };
    std::unordered_map<std::string, JobRows> jobRows_;
    // pathJobs as last seen, to tell the paths whose job ended.
    PathJobs lastPathJobs_;
    std::map<std::uint64_t, std::function<void(const PinnedRowsChange&)>> watchers_;
    std::uint64_t nextWatcher_ = 1;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
    std::vector<Subscription> subscriptions_;
};

}  // namespace nimbrel
