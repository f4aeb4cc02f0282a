#pragma once

// Fixtures shared by the pinning suites.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/drive_mounter.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel::test {

// The drive folder of these fixtures is a plain folder standing for a mounted drive.
inline bool plainFolderStandsForMount(const std::string&) {
    return true;
}

// A temp folder holding a drive folder and a copy of the fixture pin script, which records its
// runs in "calls" beside itself (see tests/fixtures/pinning/drive-pin.sh).
class PinScriptFolder {
public:
    PinScriptFolder() {
        std::filesystem::create_directories(mountPoint);
        std::filesystem::copy_file(std::string(NB_TEST_FIXTURES) + "/pinning/drive-pin.sh", script);
        ::chmod(script.c_str(), 0755);
    }

    // The arguments of every run so far, one entry per run.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& line : splitLines(readFile(root / "calls")))
            out.push_back(line.substr(0, line.find(" | ")));
        return out;
    }
    // The search path the last run saw.
    std::string lastSearchPath() const {
        auto lines = splitLines(readFile(root / "calls"));
        if (lines.empty()) return {};
        auto at = lines.back().find(" | PATH=");
        return at == std::string::npos ? std::string() : lines.back().substr(at + 8);
    }
    std::string path(const std::string& name) const { return mountPoint + "/" + name; }
    // Ends the wait of a "hold-" run.
    void release(const std::string& name) const { writeFile(root / ("release-" + name), ""); }
    // The worker child of a "hold-" run, once it has started.
    std::optional<int> workerPid(const std::string& name) const {
        auto text = readFile(root / ("worker-" + name));
        if (text.empty()) return std::nullopt;
        return std::stoi(text);
    }

    TempDir root;
    const std::string mountPoint = root / "NimbrelDrive";
    const std::string script = root / "drive-pin.sh";
};

// A mounter that reports a fixed mount, or none. Its drive's place is `mountPoint`, else the
// mount's.
class FixedMounter final : public DriveMounter {
public:
    explicit FixedMounter(std::optional<std::string> url,
                          MountBackend backend = MountBackend::juicefsFSKit,
                          std::optional<std::string> mountPoint = std::nullopt)
        : url_(std::move(url)), backend_(backend), mountPoint_(mountPoint ? mountPoint : url_) {}
    MountBackend backend() const override { return backend_; }
    std::optional<std::string> mountedURL() override { return url_; }
    bool isMounted() override { return url_.has_value(); }
    std::optional<std::string> mountPoint() const override { return mountPoint_; }
    std::string mount(std::stop_token) override { return url_.value_or(""); }
    void unmount(std::stop_token) override {}
    std::optional<std::string> lastError() const override { return std::nullopt; }

private:
    std::optional<std::string> url_;
    MountBackend backend_;
    std::optional<std::string> mountPoint_;
};

}  // namespace nimbrel::test
