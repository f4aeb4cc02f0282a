/*
 * Checks how a helper request is validated and turned into a script invocation, and how long
 * output is cut to its tail. Requests with a valid default id go to makeInvocation with a scripts
 * folder and a base environment; it returns the executable, arguments, environment and time limit,
 * or throws an error whose text the tests compare word for word. Most tests walk a table and trace
 * each row, so a failure names the row it came from. The tests start no script and share only
 * constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helper/request_validation.hpp"

namespace nimbrel {
namespace {

using Error = HelperRequestError;

// Stands in for the helper's own environment. The first four entries must reach the script
// unchanged. The other three show up a leak: SECRET_KEY must vanish, and PATH and NB_BUCKET hold
// values that differ from the ones the script should get.
const Environment kBase = {
    {"HOME", "/home/real"}, {"USER", "ada"},       {"TMPDIR", "/tmp/ada"}, {"LANG", "C.UTF-8"},
    {"SECRET_KEY", "sk"},   {"PATH", "/evil/bin"}, {"NB_BUCKET", "base"},
};
const std::string kScripts = "/opt/bundle/Resources/scripts";

// An argument left out stays an empty optional, which means the request doesn't carry it. That
// differs from a zero: threads 0 is refused as out of range, while missing threads are accepted.
HelperRequest request(HelperCommand command, Environment environment = {},
                      std::optional<std::string> path = {},
                      std::optional<std::int64_t> threads = {},
                      std::optional<std::int64_t> timeout = {}) {
    return {"0B8C2E6A-1C2D-4E5F-8A9B-0C1D2E3F4A5B",
            command,
            std::move(environment),
            std::move(path),
            threads,
            timeout};
}

// Gives the error text, or nullopt when the request is accepted. Only the request error is caught;
// any other exception leaves the function and fails the test.
std::optional<std::string> refusal(const HelperRequest& r) {
    try {
        makeInvocation(r, kScripts, kBase);
        return std::nullopt;
    } catch (const Error& error) {
        return error.description();
    }
}

TEST(MakeInvocationTest, RequestIdsAreOneToSixtyFourLettersDigitsOrHyphens) {
    const std::string invalid = "request id must be 1-64 letters, digits or hyphens";
    struct Row {
        std::string id;
        bool accepted;
    };
    // The first row is 60 + 4 = 64 characters, the longest id allowed, and mixes both letter
    // cases, digits and a hyphen; 65 is one too many. The last row holds an accented letter as two
    // UTF-8 bytes, so only ASCII letters count.
    const Row rows[] = {
        {std::string(60, 'a') + "Z9-0", true},
        {"7F9A0C52-0E0B-4C39-9D3B-5A1D2E3F4A5B", true},
        {"", false},
        {std::string(65, 'a'), false},
        {"a_b", false},
        {"a.b", false},
        {"a b", false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        auto r = request(HelperCommand::status);
        r.id = row.id;
        EXPECT_EQ(refusal(r), row.accepted ? std::nullopt : std::optional(invalid));
    }
}

TEST(MakeInvocationTest, EnvironmentRefusalsNameTheKeyNeverTheValue) {
    struct Row {
        Environment environment;
        std::string text;
    };
    // HOME and PATH are refused here although the base environment has them too: a request can't
    // override either. Key names are case-sensitive, so nb_bucket isn't taken for NB_BUCKET. The
    // rejected bucket name must not show up in the message, which the full-text comparison
    // ensures.
    const Row rows[] = {
        {{{"HOME", "/tmp"}}, "environment key HOME is not on the helper's allowlist"},
        {{{"PATH", "/tmp"}}, "environment key PATH is not on the helper's allowlist"},
        {{{"nb_bucket", "a-bucket"}}, "environment key nb_bucket is not on the helper's allowlist"},
        {{{"NB_META", std::string(2049, 'x')}}, "environment value for NB_META was rejected"},
        {{{"NB_BUCKET", "Secret_Bucket"}}, "environment value for NB_BUCKET was rejected"},
        {{{"NB_CACHE_DIR", "/a\r\n"}}, "environment value for NB_CACHE_DIR was rejected"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(refusal(request(HelperCommand::status, row.environment)), row.text);
    }
}

TEST(MakeInvocationTest, ScriptEnvironmentIsPassThroughPlusRequestPlusFixedPath) {
    auto invocation =
        makeInvocation(request(HelperCommand::mount,
                               {{"NB_BUCKET", "my-bucket"}, {"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/Drive"}}),
                       kScripts, kBase);
    // Comparing the whole map also catches extra keys, so a SECRET_KEY passed on from the base
    // would fail here.
    EXPECT_EQ(
        invocation.environment,
        (Environment{{"HOME", "/home/real"},
                     {"USER", "ada"},
                     {"TMPDIR", "/tmp/ada"},
                     {"LANG", "C.UTF-8"},
                     {"NB_BUCKET", "my-bucket"},
                     {"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/Drive"},
                     {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}}));
    EXPECT_EQ(invocation.executable, "/bin/bash");
    EXPECT_EQ(invocation.scriptPath, kScripts + "/drive-mount-fskit.sh");
    // The script is bash's first argument, and the subcommand follows it.
    EXPECT_EQ(invocation.arguments,
              (std::vector<std::string>{kScripts + "/drive-mount-fskit.sh", "mount"}));
    // The request names no timeout, so this is the default for mount.
    EXPECT_EQ(invocation.timeoutSeconds, 120);
    // A trailing slash on the scripts folder must not end up doubled in the script's path.
    EXPECT_EQ(makeInvocation(request(HelperCommand::status), kScripts + "/", kBase).scriptPath,
              kScripts + "/drive-mount-fskit.sh");
}

TEST(MakeInvocationTest, CommandsTakeOnlyTheirOwnArguments) {
    const std::string root = NB_TEST_VOLUMES "/NimbrelDrive";
    // A row fills either arguments or refusal. An engaged but empty vector, as for pids, means
    // accepted with nothing after the subcommand, while {} means the request must be refused.
    struct Row {
        const char* name;
        HelperRequest request;
        std::optional<std::vector<std::string>> arguments;  // after script and subcommand
        std::optional<std::string> refusal;
    };
    // With both a path and threads on mount, the path is reported first. The NUL row gives its
    // length, 4, because the literal would otherwise end at the NUL. Paths are normalized before
    // the inside check: root/a/../b passes as root/b, while root/../Other is refused. The check
    // works on whole path components, so rootX/a isn't inside root. Without NB_FSKIT_MOUNT in the
    // request the mount point is root, and a pin without threads gets 50.
    const Row rows[] = {
        {"mount with path",
         request(HelperCommand::mount, {}, root + "/a"),
         {},
         "path isn't accepted for this command"},
        {"mount with threads",
         request(HelperCommand::mount, {}, {}, 4),
         {},
         "threads isn't accepted for this command"},
        {"mount with both",
         request(HelperCommand::mount, {}, root, 4),
         {},
         "path isn't accepted for this command"},
        {"pids", request(HelperCommand::pids), std::vector<std::string>{}, {}},
        {"pin without path", request(HelperCommand::pin), {}, "warmup needs an absolute path"},
        {"pin relative",
         request(HelperCommand::pin, {}, "Volumes/NimbrelDrive/a"),
         {},
         "warmup needs an absolute path"},
        {"pin LF",
         request(HelperCommand::pin, {}, root + "/a\nb"),
         {},
         "warmup needs an absolute path"},
        {"pin CR",
         request(HelperCommand::pin, {}, root + "/a\rb"),
         {},
         "warmup needs an absolute path"},
        {"pin CRLF",
         request(HelperCommand::pin, {}, root + "/a\r\nb"),
         {},
         "warmup needs an absolute path"},
        {"pin NUL",
         request(HelperCommand::pin, {}, root + std::string("/a\0b", 4)),
         {},
         "warmup needs an absolute path"},
        {"evict tab",
         request(HelperCommand::evict, {}, root + "/a\tb"),
         {},
         "warmup needs an absolute path"},
        {"check escape",
         request(HelperCommand::check, {}, root + "/\x1b[2J"),
         {},
         "warmup needs an absolute path"},
        {"pin DEL",
         request(HelperCommand::pin, {}, root + "/a\x7f"),
         {},
         "warmup needs an absolute path"},
        {"whole drive",
         request(HelperCommand::pin, {}, root),
         std::vector<std::string>{root, "50"},
         {}},
        {"dot-dot inside",
         request(HelperCommand::evict, {}, root + "/a/../b"),
         std::vector<std::string>{root + "/b"},
         {}},
        {"extra slashes and dots",
         request(HelperCommand::check, {}, root + "//a/./b/"),
         std::vector<std::string>{root + "/a/b"},
         {}},
        {"dot-dot out",
         request(HelperCommand::pin, {}, root + "/../Other"),
         {},
         "warmup path must be inside " NB_TEST_VOLUMES "/NimbrelDrive"},
        {"sibling with the same prefix",
         request(HelperCommand::pin, {}, root + "X/a"),
         {},
         "warmup path must be inside " NB_TEST_VOLUMES "/NimbrelDrive"},
        {"other mount point",
         request(HelperCommand::pin, {{"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/Other"}}, root + "/a"),
         {},
         "warmup path must be inside " NB_TEST_VOLUMES "/Other"},
        {"inside the request's mount point",
         request(HelperCommand::check, {{"NB_FSKIT_MOUNT", NB_TEST_VOLUMES "/Other"}}, NB_TEST_VOLUMES "/Other/a"),
         std::vector<std::string>{NB_TEST_VOLUMES "/Other/a"},
         {}},
        {"threads 1",
         request(HelperCommand::pin, {}, root + "/a", 1),
         std::vector<std::string>{root + "/a", "1"},
         {}},
        {"threads 256",
         request(HelperCommand::pin, {}, root + "/a", 256),
         std::vector<std::string>{root + "/a", "256"},
         {}},
        {"threads 0",
         request(HelperCommand::pin, {}, root + "/a", 0),
         {},
         "threads must be 1-256 (got 0)"},
        {"threads 257",
         request(HelperCommand::pin, {}, root + "/a", 257),
         {},
         "threads must be 1-256 (got 257)"},
        {"evict with threads",
         request(HelperCommand::evict, {}, root + "/a", 4),
         {},
         "threads isn't accepted for this command"},
        {"check with threads",
         request(HelperCommand::check, {}, root + "/a", 4),
         {},
         "threads isn't accepted for this command"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            auto invocation = makeInvocation(row.request, kScripts, kBase);
            // Reached only when nothing was thrown. If the row expected a refusal, this ends the
            // whole test, so the optional is never dereferenced while empty and later rows don't
            // run.
            ASSERT_TRUE(row.arguments) << "accepted";
            // Skips the script path and the subcommand, which come first in an accepted
            // invocation.
            std::vector<std::string> rest(invocation.arguments.begin() + 2,
                                          invocation.arguments.end());
            EXPECT_EQ(rest, *row.arguments);
            EXPECT_EQ(invocation.arguments[0], invocation.scriptPath);
        } catch (const Error& error) {
            // An unexpected refusal fails here as well: the row's refusal is then nullopt, which
            // never equals a description.
            EXPECT_EQ(std::optional(error.description()), row.refusal);
        }
    }
}

TEST(MakeInvocationTest, ErrorsCompareByCaseAndPayload) {
    try {
        makeInvocation(request(HelperCommand::pin, {}, NB_TEST_VOLUMES "/NimbrelDrive/a", 0), kScripts,
                       kBase);
        FAIL() << "accepted";
    } catch (const Error& error) {
        // Both errors are of the same kind and differ only in the number they carry, so equality
        // has to look at that number too.
        EXPECT_EQ(error, Error::invalidThreads(0));
        EXPECT_NE(error, Error::invalidThreads(257));
    }
}

TEST(MakeInvocationTest, TimeLimitsAreClampedPerCommand) {
    struct Row {
        HelperCommand command;
        std::optional<std::int64_t> timeout;
        std::int64_t expected;
    };
    // A missing timeout takes the command's default, 15 for status and 30 for stopDaemons. A given
    // one is moved into the range from 1 to the command's maximum: 0 and -5 become 1, and 100000
    // becomes 300 for mount but 21600 for pin. Zero therefore doesn't mean "no limit" or
    // "default", and 7 for evict lies in range and stays.
    const Row rows[] = {
        {HelperCommand::status, {}, 15},     {HelperCommand::status, 0, 1},
        {HelperCommand::status, 1, 1},       {HelperCommand::status, -5, 1},
        {HelperCommand::mount, 100000, 300}, {HelperCommand::check, 100000, 600},
        {HelperCommand::pin, 100000, 21600}, {HelperCommand::stopDaemons, {}, 30},
        {HelperCommand::evict, 7, 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.command)));
        auto r = request(row.command, {}, {}, {}, row.timeout);
        // Warmup commands are refused without a path and the others may be refused with one, so it
        // is set only where needed.
        if (isWarmup(row.command)) r.path = NB_TEST_VOLUMES "/NimbrelDrive/a";
        EXPECT_EQ(makeInvocation(r, kScripts, kBase).timeoutSeconds, row.expected);
    }
}

TEST(TailOutputTest, KeepsTheLastBytesFromACharacterBoundary) {
    const std::size_t limit = 65536;
    const std::string exact(limit, 'a');
    EXPECT_EQ(tailOutput(exact, limit), exact);

    const std::string oneOver = "b" + std::string(limit, 'a');
    // The limit covers the kept output only; the notice comes on top, so the result is longer than
    // the limit.
    EXPECT_EQ(tailOutput(oneOver, limit), "(1 bytes of earlier output dropped)\n" + exact);

    // The cut falls inside "é" (two bytes): the whole character goes and is counted.
    const std::string accent = "x\xC3\xA9" + std::string(limit - 1, 'a');
    // The input has 65538 bytes, so a plain cut would drop 2 and start at the second byte of the
    // accented letter. Dropping that byte as well makes 3 and leaves 65535.
    EXPECT_EQ(tailOutput(accent, limit),
              "(3 bytes of earlier output dropped)\n" + std::string(limit - 1, 'a'));

    // Eight bytes, the last three being one character. A limit of 3 keeps it whole and drops 5.
    EXPECT_EQ(tailOutput("12345\xE2\x82\xAC", 3),
              "(5 bytes of earlier output dropped)\n\xE2\x82\xAC");
    // With a limit of 2 the cut falls inside that character, so nothing can be kept: all 8 bytes
    // are counted and only the notice remains.
    EXPECT_EQ(tailOutput("12345\xE2\x82\xAC", 2), "(8 bytes of earlier output dropped)\n");
}

}  // namespace
}  // namespace nimbrel
