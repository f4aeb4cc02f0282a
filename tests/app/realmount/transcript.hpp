#pragma once

// What the ordinary-user step scripts report: one "key: value" line per observation, among the
// other lines of the run.

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace nimbrel::test {

// Every value of each key, in the order the run printed them.
class Transcript {
public:
    explicit Transcript(const std::string& output) {
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            auto colon = line.find(": ");
            if (colon != std::string::npos)
                values_[line.substr(0, colon)].push_back(line.substr(colon + 2));
        }
    }
    // The key's first value; empty when the run never printed it.
    std::string operator[](const std::string& key) const {
        auto it = values_.find(key);
        return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
    }
    std::vector<std::string> all(const std::string& key) const {
        auto it = values_.find(key);
        return it == values_.end() ? std::vector<std::string>() : it->second;
    }
    // The first value read as JSON; a discarded value when it isn't JSON.
    nlohmann::json json(const std::string& key) const {
        return nlohmann::json::parse((*this)[key], nullptr, /*allow_exceptions=*/false);
    }

private:
    std::map<std::string, std::vector<std::string>> values_;
};

}  // namespace nimbrel::test
