// Modules are found in the lib folder beside the program's bin folder, and only there: never in
// the current folder, a folder the environment names or the build folder the program came from.
// A failure says why and is logged once.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/process_runner.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kModule = "libnb-test-module.so";
// A module of this build, in the build's bundle but not in the probe's copy.
constexpr const char* kBuiltModule = "libnimbrel-storage-net.so";

TEST(ModuleLoader, LoadsFromTheLibFolderBesideTheProgramOnly) {
    struct Case {
        const char* name;
        const char* module;
        bool inBundleLib;           // a real module in <bundle>/lib
        bool decoys;                // a real module in the current folder and LD_LIBRARY_PATH
        const char* bundleLibText;  // instead of the module: a file with this text
        const char* interface;
        bool loaded;
        const char* says;  // in the probe's output
    };
    const std::string notElf(256, 'x');
    const Case cases[] = {
        {"beside the program", kModule, true, true, nullptr, "nimbrel.test/1", true,
         "loaded: the test module"},
        {"only in the current folder and the library path", kModule, false, true, nullptr,
         "nimbrel.test/1", false, "failed: libnb-test-module.so: not in the program's lib folder"},
        {"another interface", kModule, true, false, nullptr, "nimbrel.test/2", false,
         "/bundle/lib/libnb-test-module.so: does not provide nimbrel.test/2"},
        {"not a shared object", kModule, false, false, notElf.c_str(), "nimbrel.test/1", false,
         "invalid ELF header"},
        {"only in the build the program came from", kBuiltModule, false, false, nullptr,
         "nimbrel.test/1", false,
         "failed: libnimbrel-storage-net.so: not in the program's lib folder "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::create_directories(dir / "bundle/bin");
        fs::create_directories(dir / "bundle/lib");
        fs::create_directories(dir / "decoy");
        const std::string probe = dir / "bundle/bin/nb_module_probe";
        fs::copy_file(NB_MODULE_PROBE, probe);
        if (c.inBundleLib)
            fs::copy_file(NB_TEST_MODULE, dir / ("bundle/lib/" + std::string(c.module)));
        if (c.bundleLibText)
            test::writeFile(dir / ("bundle/lib/" + std::string(c.module)), c.bundleLibText);
        if (c.decoys) fs::copy_file(NB_TEST_MODULE, dir / ("decoy/" + std::string(c.module)));

        const std::string decoy = dir / "decoy";
        auto result = ProcessRunner::run(
            "/bin/sh",
            {"-c", "cd " + test::shellWord(decoy) +
                       " && LD_LIBRARY_PATH=" + test::shellWord(decoy) +
                       " NIMBREL_STORAGE_LOG_DIR=" + test::shellWord(dir / "log") + " exec " +
                       test::shellWord(probe) + " " + c.module + " " + c.interface},
            std::nullopt, 60s);
        EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
        EXPECT_EQ(result.status, c.loaded ? 0 : 1) << result.output;
        // Whatever is mapped comes from the probe's own bundle.
        const std::string ownLib = "mapped: " + dir / "bundle/lib/";
        for (auto at = result.output.find("mapped: "); at != std::string::npos;
             at = result.output.find("mapped: ", at + 1))
            EXPECT_EQ(result.output.compare(at, ownLib.size(), ownLib), 0) << result.output;
        EXPECT_EQ(result.output.find("mapped: ") != std::string::npos, c.loaded) << result.output;

        // The module logs through the program; a failure is logged once though asked twice.
        const auto log = test::readFile(dir / "log/mount.log");
        if (c.loaded) {
            EXPECT_NE(log.find("test module: loaded"), std::string::npos) << log;
        } else {
            const auto first = log.find("modules: ");
            ASSERT_NE(first, std::string::npos) << log;
            EXPECT_EQ(log.find("modules: ", first + 1), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace nimbrel
