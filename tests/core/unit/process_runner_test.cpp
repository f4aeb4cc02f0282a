/*
 * Checks the order of precedence in the environment built for a process: inherited variables come
 * first, the fixed search path replaces the inherited one, and the caller's entries win over both.
 */
#include "core/process_runner.hpp"

#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

TEST(ProcessEnvironment, FixesPathAndLetsExtraWin) {
    test::ScopedEnv inherited("NB_INHERITED", "kept");
    test::ScopedEnv overridden("NB_OVERRIDDEN", "old");

    auto env = processEnvironment({{"NB_OVERRIDDEN", "new"}, {"NB_EXTRA", "x"}});
    EXPECT_EQ(env.at("PATH"), kScriptSearchPath);
    EXPECT_EQ(env.at("NB_INHERITED"), "kept");
    EXPECT_EQ(env.at("NB_OVERRIDDEN"), "new");
    EXPECT_EQ(env.at("NB_EXTRA"), "x");

    EXPECT_EQ(processEnvironment({{"PATH", "/only"}}).at("PATH"), "/only");
}

}  // namespace
}  // namespace nimbrel
