/*
 * Checks that the module gives a usable probe and a separate volume for each request, and that its
 * log lines come in a fixed order. Each test gets its own fixture, so the recorded events begin
 * with the line the module writes when it is made. The module answers through callbacks, which
 * awaitReply turns into return values. The last test leaves the module aside and checks the stream
 * log through a pipe.
 */
#include "fsext/nimbrel_storage_fs_module.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/fsext/fsext_test_support.hpp"

namespace nimbrel {
namespace {

// The upper-case 36-character form of a random (version 4) UUID.
bool isUUID(const std::string& text) {
    // The length check comes first so that index 14 is in range; after 8 digits, a dash, 4 digits
    // and another dash, that index holds the version digit.
    if (text.size() != 36 || text[14] != '4') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = text[i];
        // Fails both for a dash in a digit's place and for a digit in a dash's place.
        if (dash != (c == '-')) return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

class ModuleTest : public ::testing::Test {
protected:
    FSProbeResult probe(const FSResource& resource) {
        auto [result, error] = awaitReply<std::optional<FSProbeResult>, int>(
            [&](auto reply) { module.probeResource(resource, reply); });
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(result);
        // EXPECT_TRUE lets the test run on after a failure, so an empty result is replaced by a
        // default one instead of making value() throw.
        return result.value_or(FSProbeResult{});
    }
    std::shared_ptr<NimbrelStorageVolume> load(const FSResource& resource,
                                               FSTaskOptions options = {}) {
        auto [volume, error] = awaitReply<std::shared_ptr<NimbrelStorageVolume>, int>(
            [&](auto reply) { module.loadResource(resource, options, reply); });
        EXPECT_EQ(error, 0);
        return volume;
    }

    // Must stay above module, whose initializer uses recorded.runtime; members are built in the
    // order they are declared.
    test::RecordedRuntime recorded;
    NimbrelStorageFSModule module{recorded.runtime};
    // The spaces and the percent sign must reach the log unchanged; a log call that took the name
    // as a format string would garble them.
    FSResource disk{"/dev/disk4s1 (100% sure)"};
};

TEST_F(ModuleTest, LogsOnceWhenMade) {
    EXPECT_EQ(recorded.record->events(),
              (std::vector<std::string>{"module: NimbrelStorageFSModule initialized"}));
}

TEST_F(ModuleTest, EveryProbeIsUsableWithANewContainer) {
    auto first = probe(disk);
    auto second = probe(disk);
    auto other = probe(FSResource{"another"});
    for (const auto* result : {&first, &second, &other}) {
        EXPECT_EQ(result->result, FSProbeResult::Result::usable);
        EXPECT_EQ(result->name, "Nimbrel Storage");
        EXPECT_TRUE(isUUID(result->containerID.uuid)) << result->containerID.uuid;
    }
    // A second probe of the same resource must not repeat the first one's ID.
    EXPECT_NE(first.containerID, second.containerID);
    EXPECT_NE(second.containerID, other.containerID);
}

TEST_F(ModuleTest, EveryLoadGivesAnIndependentVolume) {
    auto a = load(disk);
    // The options hold an unknown setting and a byte that is not valid UTF-8, and the load must
    // succeed all the same.
    auto b = load(disk, FSTaskOptions{{"-o", "whatever=1", "\xff"}});
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a, b);
    EXPECT_NE(a->volumeID(), b->volumeID());
    EXPECT_TRUE(isUUID(a->volumeID().uuid));
    EXPECT_EQ(a->volumeName(), FSFileName("Nimbrel Storage"));
    EXPECT_EQ(b->volumeName(), FSFileName("Nimbrel Storage"));
    // Their items are their own.
    auto rootA = test::activate(*a);
    auto rootB = test::activate(*b);
    // Both volumes use the same node numbers, so only the identity of the item objects can show
    // that nothing is shared.
    EXPECT_NE(rootA, rootB);
    EXPECT_NE(test::lookup(*a, "docs", rootA), test::lookup(*b, "docs", rootB));
}

TEST_F(ModuleTest, UnloadAlwaysSucceeds) {
    auto [error] = awaitReply<int>(
        [&](auto reply) { module.unloadResource(FSResource{"never loaded"}, {}, reply); });
    EXPECT_EQ(error, 0);
}

TEST_F(ModuleTest, LogsEachOperationOnceBeforeItsReply) {
    auto record = recorded.record;
    awaitReply<>([&](auto done) {
        // The callback records its own line before done() releases the wait, so the list below
        // shows whether the module logged before or after it replied.
        module.probeResource(disk, [record, done](std::optional<FSProbeResult>, int) {
            record->add("reply probe");
            done();
        });
    });
    awaitReply<>([&](auto done) {
        module.loadResource(disk, {}, [record, done](std::shared_ptr<NimbrelStorageVolume>, int) {
            record->add("reply load");
            done();
        });
    });
    awaitReply<>([&](auto done) {
        module.unloadResource(disk, {}, [record, done](int) {
            record->add("reply unload");
            done();
        });
    });
    EXPECT_EQ(record->events(), (std::vector<std::string>{
                                    "module: NimbrelStorageFSModule initialized",
                                    "module: probeResource: /dev/disk4s1 (100% sure)",
                                    "reply probe",
                                    "module: loadResource: /dev/disk4s1 (100% sure)",
                                    "reply load",
                                    "module: unloadResource: /dev/disk4s1 (100% sure)",
                                    "reply unload",
                                }));
}

TEST(ExtensionLog, StreamLogWritesOneLinePerMessage) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        StreamExtensionLog log(fds[1]);
        log.info("module", "probeResource: /Volumes/x");
        log.info("volume", "activate");
    }
    ::close(fds[1]);
    // End of file is reported only once the write end is closed, so the close has to come before
    // the read loop. The 51 bytes written fit in the pipe, so writing them before anyone reads
    // does not block.
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(text, "module: probeResource: /Volumes/x\nvolume: activate\n");
}

}  // namespace
}  // namespace nimbrel
