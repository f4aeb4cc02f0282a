/*
 * Runs the sandbox check on made-up variables and files, so the answer comes from the table and
 * not from the machine running the test. One sign is enough, while a name that merely begins like
 * a known one, such as SNAP_NAME_OTHER, is none.
 */
#include "core/sandbox.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace nimbrel {
namespace {

TEST(RunsSandboxed, FlatpakSnapOrTheContainerVariable) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> variables;
        std::set<std::string> files;
        bool sandboxed;
    };
    const Case cases[] = {
        {"plain install", {{"HOME", "/home/u"}, {"SNAP_NAME_OTHER", "x"}}, {"/etc/os-release"},
         false},
        {"container variable, even empty", {{"APP_SANDBOX_CONTAINER_ID", ""}}, {}, true},
        {"flatpak info file", {}, {"/.flatpak-info"}, true},
        {"flatpak id", {{"FLATPAK_ID", "org.example.App"}}, {}, true},
        {"snap", {{"SNAP", "/snap/nimbrel-storage/12"}}, {}, true},
    };
    for (const auto& c : cases) {
        // A variable that is set but empty must come back as an empty string, not as nullopt: the
        // container row depends on that difference.
        SandboxSigns signs{[&](const char* name) -> std::optional<std::string> {
                               auto it = c.variables.find(name);
                               if (it == c.variables.end()) return std::nullopt;
                               return it->second;
                           },
                           [&](const char* path) { return c.files.count(path) > 0; }};
        EXPECT_EQ(runsSandboxed(signs), c.sandboxed) << c.what;
    }
}

}  // namespace
}  // namespace nimbrel
