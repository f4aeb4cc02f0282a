// The program's answers to command lines it cannot serve; none of these mounts anything.

#include <gtest/gtest.h>

#include "core/process_runner.hpp"
#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

const std::string kProgram = std::string(NB_BUNDLE_DIR) + "/bin/nimbrel-storage-fs";

ProcessResult runProgram(const std::vector<std::string>& arguments) {
    return ProcessRunner::run(kProgram, arguments, std::nullopt, std::chrono::seconds(20));
}

TEST(StubFileSystemProgram, ABadCommandLinePrintsUsageAndExits2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-f"},
        {"-x", "/mnt"},
        {"--foreground", "/mnt"},
        {"-f", "-f", "/mnt"},
        {"/mnt", "/other"},
        {""},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        auto result = runProgram(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.output, "usage: nimbrel-storage-fs [-f] MOUNTPOINT\n");
    }
}

TEST(StubFileSystemProgram, AMountPointThatCannotBeMountedSaysWhyAndExits1) {
    test::TempDir dir;
    test::writeFile(dir / "file", "not a folder");
    struct Case {
        std::vector<std::string> arguments;
        std::string why;
    } cases[] = {
        {{"-f", dir / "missing"},
         "cannot mount " + (dir / "missing") + ": No such file or directory"},
        {{dir / "missing"}, "cannot mount " + (dir / "missing") + ": No such file or directory"},
        {{"-f", dir / "file"}, "cannot mount " + (dir / "file") + ": Not a directory"},
        {{"-f", "--", dir / "file"}, "cannot mount " + (dir / "file") + ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        auto result = runProgram(c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, "nimbrel-storage-fs: " + c.why + "\n");
    }
}

}  // namespace
}  // namespace nimbrel
