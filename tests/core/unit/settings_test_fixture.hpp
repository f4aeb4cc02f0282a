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
