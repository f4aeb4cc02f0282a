#include "fsext/kernel_item_table.hpp"

#include <gtest/gtest.h>

#include "tests/fsext/fsext_test_support.hpp"

namespace nimbrel {
namespace {

TEST(KernelItemTable, TheKernelsRootIsTheTreesRoot) {
    struct Case {
        std::uint64_t inode;
        std::uint64_t node;
    } cases[] = {{1, 2}, {3, 3}, {4, 4}, {5, 5}};
    for (auto c : cases) {
        EXPECT_EQ(KernelItemTable::nodeIDForInode(c.inode), c.node);
        EXPECT_EQ(KernelItemTable::inodeForNodeID(c.node), c.inode);
    }
}

class KernelItemTableTest : public ::testing::Test {
protected:
    test::RecordedRuntime recorded;
    std::shared_ptr<NimbrelStorageVolume> volume = test::makeVolume(recorded.runtime);
    FSItemRef root = test::activate(*volume);
    KernelItemTable table{volume, root};
};

TEST_F(KernelItemTableTest, ReclaimsAnItemWhenTheKernelForgetsItsLastLookup) {
    auto docs = test::lookup(*volume, "docs", root);
    table.remember(4, docs);
    table.remember(4, docs);
    EXPECT_EQ(table.item(4), docs);
    EXPECT_EQ(table.item(3), nullptr);  // never looked up

    table.forget(4, 1);
    EXPECT_EQ(table.item(4), docs);
    EXPECT_EQ(test::lookup(*volume, "docs", root), docs);  // still cached by the volume

    table.forget(4, 1);
    EXPECT_EQ(table.item(4), nullptr);
    EXPECT_EQ(table.size(), 0u);
    // Reclaimed: the next lookup gets a new item. The reclaim runs on the pool, so wait for it.
    FSItemRef next;
    for (int i = 0; i < 500 && (!next || next == docs); ++i) {
        next = test::lookup(*volume, "docs", root);
        if (next == docs) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_NE(next, docs);
}

TEST_F(KernelItemTableTest, ForgettingMoreThanWasLookedUpDropsTheItemOnce) {
    auto hello = test::lookup(*volume, "hello.txt", root);
    table.remember(3, hello);
    table.forget(3, 5);
    EXPECT_EQ(table.item(3), nullptr);
    table.forget(3, 1);  // unknown by now: nothing happens
    table.forget(9, 1);
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(KernelItemTableTest, TheRootIsNeverForgotten) {
    EXPECT_EQ(table.item(1), root);
    table.remember(2, root);
    table.forget(1, 100);
    EXPECT_EQ(table.item(1), root);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(test::activate(*volume), root);
}

}  // namespace
}  // namespace nimbrel
