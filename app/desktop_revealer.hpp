#pragma once

// Shows a file or folder in the desktop's file manager: the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems) selects it; when no file manager answers, xdg-open
// opens it. The D-Bus call is a short run of gdbus through the process runner, with a time limit;
// xdg-open starts the program the user gets to see, so it is launched detached and never ended by
// us (see core/detached_launch.hpp). When neither works the user is told where the folder is, so
// they can open it themselves.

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
    // How long the file manager has to answer (gdbus's own --timeout): when none runs yet, the bus
    // starts one first, and a first start can take many seconds.
    std::chrono::seconds showItemsTimeout{25};
    // How long xdg-open has to fail. One still running then has found the program that opens
    // folders, which it may keep in the foreground for as long as its window is open: the folder
    // is being shown.
    std::chrono::milliseconds openerGrace{5000};
};

class DesktopRevealer final : public DriveRevealer {
public:
    // gdbus ends its call at its --timeout; this much later the run ends gdbus itself. The file
    // manager the bus started is the bus's child, not gdbus's, and stays.
    static constexpr std::chrono::seconds showItemsLimitMargin{5};
    static constexpr const char* revealFailedTitle = "Couldn't show Nimbrel Drive";

    // `presenter` (optional) shows a reveal that failed.
    explicit DesktopRevealer(MainExecutor& executor, DesktopPrograms programs = {},
                             std::shared_ptr<ErrorPresenter> presenter = nullptr);
    // `url`: a path (the drive's URLs are carried as paths).
    void reveal(const std::string& url) override;
    // The blocking part, for a worker: none when one of the two programs succeeded (or a stop was
    // requested), else why xdg-open failed, in one line (its own output goes to the mount log).
    // An xdg-open that outlives its grace is left running, also after this returns.
    static std::optional<std::string> revealNow(const DesktopPrograms& programs,
                                                const std::string& path, std::stop_token stop);
    // The dialog's text for a failed reveal of `path`.
    static std::string revealFailedDetail(const std::string& path, const std::string& reason);
    // xdg-open's exit status as a sentence: its output lists every opener it tried and missed
    // ("/usr/bin/xdg-open: 882: lynx: not found"), which tells a user nothing.
    // None: xdg-open could not be started at all.
    static std::string xdgOpenFailure(const std::optional<int>& status);
    // xdg-open ended by a signal within its grace.
    static std::string xdgOpenKilled(int signal);

private:
    MainExecutor& executor_;
    DesktopPrograms programs_;
    std::shared_ptr<ErrorPresenter> presenter_;
};

}  // namespace nimbrel
