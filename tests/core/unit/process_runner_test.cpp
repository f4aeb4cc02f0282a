#include "core/process_runner.hpp"

#include "tests/support/test_support.hpp"

namespace nimbrel {
namespace {

TEST(DecodeUtf8Lossy, ReplacesEachBrokenSequenceOnce) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string what;
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"valid text passes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
        {"stray byte",
         "a\xFF"
         "b",
         "a" + r + "b"},
        {"lone continuation", "\x80", r},
        {"truncated at the end", "x\xE2\x82", "x" + r},
        {"truncated before ascii",
         "\xF0\x9F\x98"
         "A",
         r + "A"},
        {"overlong form", "\xC0\xAF", r + r},
        {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.text);
    }
}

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
