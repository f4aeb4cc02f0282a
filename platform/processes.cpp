/*
 * Turns /proc entries into plain values and keeps nothing between calls. processFacts parses one
 * process's stat line, and processEnded and forEachOwnProcess build on it; processArguments and
 * openFilesOf read the command line and the descriptor folder on their own. A process may vanish
 * at any step, so a failed read gives none or an empty list rather than an error.
 */
#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/file_util.hpp"
#include "platform/text_util.hpp"
#include "platform/unique_fd.hpp"

namespace nimbrel {

std::optional<ProcessFacts> processFacts(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    auto text = readWholeFile(dir + "/stat");
    if (!text) return std::nullopt;
    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
    // stime cutime cstime priority nice threads itrealvalue starttime ...": the name may hold
    // anything, so read after its end.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "7 (a) b) S 1 7 7" the last ')' is the one after b, so the stream starts at " S 1 7 7".
    std::istringstream fields(text->substr(close + 1));
    ProcessFacts facts;
    long parent = 0, group = 0, session = 0;
    if (!(fields >> facts.state >> parent >> group >> session)) return std::nullopt;
    std::string skipped;
    // Fields 3 to 6 are read above; this drops the 15 fields from 7 (tty) to 21 (itrealvalue), so
    // that starttime, field 22, comes next.
    for (int field = 7; field < 22; ++field) {
        if (!(fields >> skipped)) return std::nullopt;
    }
    if (!(fields >> facts.startTime)) return std::nullopt;
    facts.uid = st.st_uid;
    facts.session = static_cast<pid_t>(session);
    return facts;
}

bool processEnded(pid_t pid) {
    auto facts = processFacts(pid);
    return !facts || facts->ended();
}

std::vector<std::string> processArguments(pid_t pid) {
    std::vector<std::string> args;
    UniqueFd fd(
        ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.get() < 0 || readToEnd(fd.get(), text, 1 << 20) != 0 || text.empty()) return args;
    // Arguments normally end in a NUL each; left in, the final one would make "ls\0-l\0" split
    // into three pieces, the last empty.
    if (text.back() == '\0') text.pop_back();
    for (auto arg : splitView(text, '\0')) args.emplace_back(arg);
    return args;
}

void forEachOwnProcess(const std::function<void(pid_t, const ProcessFacts&)>& visit) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    const uid_t self = ::geteuid();
    while (auto* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // At most nine digits means at most 999999999, so std::stol can't throw and the value fits
        // pid_t.
        if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), isAsciiDigit))
            continue;
        const auto pid = static_cast<pid_t>(std::stol(std::string(name)));
        auto facts = processFacts(pid);
        if (facts && facts->uid == self && !facts->ended()) visit(pid, *facts);
    }
    ::closedir(dir);
}

std::vector<OpenFile> openFilesOf(pid_t pid) {
    std::vector<OpenFile> files;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) return files;
    while (auto* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::error_code error;
        auto target = std::filesystem::read_symlink(fds + "/" + entry->d_name, error);
        // A descriptor closed since readdir named it gives an error here and is left out.
        if (!error) files.push_back({entry->d_name, target.string()});
    }
    ::closedir(dir);
    return files;
}

}  // namespace nimbrel
