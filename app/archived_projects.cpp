#include "app/archived_projects.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "core/helper_protocol.hpp"
#include "core/mount_log.hpp"
#include "core/paths.hpp"
#include "platform/file_util.hpp"
#include "platform/regular_file.hpp"
#include "platform/text_util.hpp"

namespace nimbrel {

bool isPlainProjectName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

ArchivedProjectsPaths ArchivedProjectsPaths::standard() {
    const char* envHome = std::getenv("HOME");
    std::string home = envHome && envHome[0] == '/' ? envHome : realHomeDirectory();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    ArchivedProjectsPaths paths;
    paths.listFile = home + "/.nimbrel-storage/archived.tsv";
    paths.sitesDirectory = home + "/Sites";
    // Without a bundle the script path cannot exist, and the shell's own message says so.
    paths.archiveScript = locateScriptsDirectory().value_or("/nonexistent") + "/sites-archive.sh";
    return paths;
}

std::string restorePath(const char* currentPath) {
    std::string rest = currentPath && *currentPath ? currentPath : kScriptSearchPath;
    return "/opt/homebrew/bin:" + rest;
}

ArchivedProjectsViewModel::ArchivedProjectsViewModel(MainExecutor& executor,
                                                     ArchivedProjectsPaths paths,
                                                     ArchivedProjectsPorts ports)
    : executor_(executor), paths_(std::move(paths)), ports_(std::move(ports)) {}

ArchivedProjectsViewModel::~ArchivedProjectsViewModel() {
    restoreWork_.cancel();
    for (auto& work : revealWork_) work.cancel();
}

void ArchivedProjectsViewModel::reload() {
    // Written by other tools into the user's home: a FIFO, a device or a huge file there must
    // neither block nor swamp the main queue.
    auto read = readRegularFile(paths_.listFile);
    if (!read.ok() && read.status != RegularFileRead::Status::missing)
        MountLog::write("archived: " + paths_.listFile + " " + read.reason() + "; showing none");
    if (!read.ok() || !isValidUtf8(read.data)) {
        projects_.set({});
        return;
    }
    std::vector<ArchivedProject> entries;
    for (auto line : splitNonEmpty(read.data, '\n')) {
        if (auto entry = parseArchivedLine(line)) entries.push_back(std::move(*entry));
    }
    projects_.set(std::move(entries));
}

std::optional<ArchivedProject> ArchivedProjectsViewModel::parseArchivedLine(
    std::string_view line) const {
    auto fields = splitView(line, '\t');
    if (fields.size() < 3) return std::nullopt;
    ArchivedProject project{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                            false};
    if (isPlainProjectName(project.name)) {
        struct stat info {};
        project.isLocal = ::stat((paths_.sitesDirectory + "/" + project.name).c_str(), &info) == 0;
    }
    return project;
}

void ArchivedProjectsViewModel::restore(const ArchivedProject& project) {
    if (restoringProject_.get()) return;
    lastRestore_ = project.name;
    if (!isPlainProjectName(project.name)) {
        restoreErrorMessage_.set(std::string(restoreFailedText));
        return;
    }
    restoringProject_.set(project.name);
    restoreErrorMessage_.set(std::nullopt);
    restoreWork_ = runOnWorker(
        executor_,
        [paths = paths_, name = project.name](std::stop_token) { return runPull(paths, name); },
        [this](WorkResult<std::pair<bool, std::string>> result) {
            if (!result.ok()) {
                finishRestore(false, errorDescription(result.error()));
                return;
            }
            finishRestore(result.value().first, result.value().second);
        });
}

std::pair<bool, std::string> ArchivedProjectsViewModel::runPull(const ArchivedProjectsPaths& paths,
                                                                const std::string& name) {
    auto environment = processEnvironment({{"PATH", restorePath(std::getenv("PATH"))}});
    // A restore copies a whole project back and may take long: it has no time limit, and it is
    // never stopped half-way. In a session of its own it runs to its end also when the
    // application quits meanwhile; its output file then goes at the next start.
    auto result = ProcessRunner::run(paths.shell, {paths.archiveScript, "pull", name}, environment,
                                     kLongestWait, {}, ChildScope::ownSession);
    return {result.status == 0, std::move(result.output)};
}

void ArchivedProjectsViewModel::finishRestore(bool success, const std::string& output) {
    restoringProject_.set(std::nullopt);
    if (success) {
        reload();
        return;
    }
    restoreErrorMessage_.set(output.empty() ? std::string(restoreFailedText) : output);
}

std::optional<std::size_t> ArchivedProjectsViewModel::restoreErrorRow() const {
    if (!restoreErrorMessage_.get() || !lastRestore_) return std::nullopt;
    const auto& projects = projects_.get();
    for (std::size_t i = 0; i < projects.size(); ++i) {
        if (projects[i].name == *lastRestore_) return i;
    }
    return std::nullopt;
}

void ArchivedProjectsViewModel::revealInDrive(const std::string& name) {
    if (!isPlainProjectName(name) || !ports_.activeMounter) return;
    auto mounter = ports_.activeMounter();
    if (!mounter) return;
    std::erase_if(revealWork_, [](const WorkHandle& work) { return !work.pending(); });
    revealMessage_.set(std::nullopt);
    revealWork_.push_back(runOnWorker(
        executor_, [mounter](std::stop_token) { return mounter->mountedURL(); },
        [this, name](WorkResult<std::optional<std::string>> result) {
            if (!result.ok() || !result.value()) {
                revealMessage_.set(std::string(notMountedText));
                return;
            }
            if (!ports_.revealer) return;
            std::string url = *result.value();
            while (url.size() > 1 && url.back() == '/') url.pop_back();
            ports_.revealer->reveal(url + "/" + name);
        }));
}

}  // namespace nimbrel
