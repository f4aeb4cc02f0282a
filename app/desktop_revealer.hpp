#pragma once

// Shows a file or folder in the desktop's file manager: the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems) selects it; when no file manager answers, xdg-open
// opens it. Both run through the process runner on a worker, each with a time limit. When neither
// works the user is told where the folder is, so they can open it themselves.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mount/mount_coordinator.hpp"
#include "platform/main_executor.hpp"

namespace nimbrel {

// "file://" and the path, every byte outside the unreserved characters and "/" percent-encoded.
std::string fileURI(const std::string& path);

struct DesktopPrograms {
    std::string gdbus = "/usr/bin/gdbus";
    std::string xdgOpen = "/usr/bin/xdg-open";
};

class DesktopRevealer final : public DriveRevealer {
public:
    static constexpr std::chrono::seconds showItemsTimeLimit{10};
    static constexpr std::chrono::seconds openTimeLimit{30};
    static constexpr const char* revealFailedTitle = "Couldn't show Nimbrel Drive";

    // `presenter` (optional) shows a reveal that failed.
    explicit DesktopRevealer(MainExecutor& executor, DesktopPrograms programs = {},
                             std::shared_ptr<ErrorPresenter> presenter = nullptr);
    // `url`: a path (the drive's URLs are carried as paths).
    void reveal(const std::string& url) override;
    // The blocking part, for a worker: none when one of the two programs succeeded, else why
    // xdg-open failed, in one line (its own output goes to the mount log).
    static std::optional<std::string> revealNow(const DesktopPrograms& programs,
                                                const std::string& path, std::stop_token stop);
    // The dialog's text for a failed reveal of `path`.
    static std::string revealFailedDetail(const std::string& path, const std::string& reason);
    // xdg-open's exit status as a sentence: its output lists every opener it tried and missed
    // ("/usr/bin/xdg-open: 882: lynx: not found"), which tells a user nothing.
    static std::string xdgOpenFailure(const std::optional<int>& status);

private:
    MainExecutor& executor_;
    DesktopPrograms programs_;
    std::shared_ptr<ErrorPresenter> presenter_;
};

}  // namespace nimbrel
