#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/support/test_support.hpp"

namespace nimbrel::test {

// A settings file in a temp XDG_CONFIG_HOME, found the way the application finds its own.
class SettingsFileTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv xdg{"XDG_CONFIG_HOME", tmp / "config"};

    std::string folder() const { return tmp / "config/nimbrel-storage"; }
    std::string file() const { return folder() + "/settings.json"; }

    void storeDocument(const std::string& text) {
        std::filesystem::create_directories(folder());
        writeFile(file(), text, 0600);
    }

    // Names in the settings folder other than settings.json.
    std::vector<std::string> otherFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder())) {
            auto name = entry.path().filename().string();
            if (name != "settings.json") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace nimbrel::test

#include <fcntl.h>
#include <unistd.h>

#include <future>

namespace nimbrel::test {

// Runs `read` on a thread and waits up to `limit`. When it is still waiting then (stuck opening
// the FIFO at `fifo`), a writer opens and closes the FIFO to set it free, and the result is false.
template <typename F>
bool finishesWithin(F read, const std::string& fifo,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto done = std::async(std::launch::async, std::move(read));
    if (done.wait_for(limit) == std::future_status::ready) return true;
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    done.wait();
    return false;
}

}  // namespace nimbrel::test
