#include "fsext/in_memory_file_tree.hpp"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

std::vector<std::uint64_t> ids(const std::vector<InMemoryNode>& nodes) {
    std::vector<std::uint64_t> out;
    for (const auto& n : nodes) out.push_back(n.id);
    return out;
}

TEST(InMemoryFileTree, HoldsTheFourFixedNodesByteForByte) {
    const InMemoryFileTree tree;
    struct Case {
        std::uint64_t id;
        std::string name;
        std::uint64_t parentID;
        InMemoryNodeKind kind;
    };
    const std::vector<Case> cases = {
        {2, "", 2, InMemoryDirectory{{"hello.txt", "docs"}}},
        {3, "hello.txt", 2, InMemoryFile{"Nimbrel Storage stub\x0a"}},
        {4, "docs", 2, InMemoryDirectory{{"readme.txt"}}},
        {5, "readme.txt", 4, InMemoryFile{"Nimbrel Storage \xe2\x80\x94 docs stub\x0a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto node = tree.node(c.id);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->id, c.id);
        EXPECT_EQ(node->name, c.name);
        EXPECT_EQ(node->parentID, c.parentID);
        EXPECT_EQ(node->kind, c.kind);
        EXPECT_EQ(node->isDirectory(), std::holds_alternative<InMemoryDirectory>(c.kind));
    }
    EXPECT_EQ(tree.node(3)->fileContents()->size(), 21u);
    EXPECT_EQ(tree.node(3)->fileContents()->back(), '\n');
    EXPECT_EQ(tree.node(5)->fileContents()->size(), 30u);
    // A directory has no contents at all, not empty ones.
    EXPECT_EQ(tree.node(2)->fileContents(), std::nullopt);
    EXPECT_EQ(tree.node(4)->fileContents(), std::nullopt);
    for (std::uint64_t missing : {0, 1, 6, 9}) EXPECT_FALSE(tree.node(missing)) << missing;
    EXPECT_EQ(InMemoryFileTree::rootID, 2u);
}

TEST(InMemoryFileTree, ListsChildrenInListingOrder) {
    const InMemoryFileTree tree;
    EXPECT_EQ(ids(tree.children(2)), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(ids(tree.children(4)), (std::vector<std::uint64_t>{5}));
    EXPECT_TRUE(tree.children(3).empty());  // a file
    EXPECT_TRUE(tree.children(9).empty());  // no such node
}

TEST(InMemoryFileTree, FindsAChildOnlyInItsOwnDirectory) {
    const InMemoryFileTree tree;
    struct Case {
        std::string name;
        std::uint64_t directory;
        std::optional<std::uint64_t> found;
    } cases[] = {
        {"docs", 2, 4},
        {"hello.txt", 2, 3},
        {"readme.txt", 4, 5},
        {"readme.txt", 2, std::nullopt},  // lives in "docs"
        {"hello.txt", 3, std::nullopt},   // 3 is a file
        {"", 2, std::nullopt},            // the root's empty name is nobody's entry
        {"docs", 9, std::nullopt},        // no such directory
        {"DOCS", 2, std::nullopt},        // names are case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " in " + std::to_string(c.directory));
        auto node = tree.child(c.name, c.directory);
        ASSERT_EQ(node.has_value(), c.found.has_value());
        if (node) {
            EXPECT_EQ(node->id, *c.found);
        }
    }
}

TEST(InMemoryFileTree, ComparesNamesUnderCanonicalEquivalence) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"caf\xc3\xa9", "cafe\xcc\x81", true},  // precomposed and decomposed e-acute
        {"\xc3\x85", "A\xcc\x8a", true},        // A-ring
        {"K", "\xe2\x84\xaa", true},            // KELVIN SIGN decomposes to K
        {"docs", "docs", true},
        {"docs", "Docs", false},
        {"caf\xc3\xa9", "cafe", false},
        {"\xff", "\xff", true},  // not UTF-8: byte for byte
        {"\xff", "\xfe", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(namesCanonicallyEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(namesCanonicallyEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(InMemoryFileTree, ComparesNodesAndTreesByValue) {
    EXPECT_EQ(InMemoryFileTree(), InMemoryFileTree());
    const InMemoryNode composed{7, "caf\xc3\xa9", 2, InMemoryFile{"x"}};
    InMemoryNode decomposed = composed;
    decomposed.name = "cafe\xcc\x81";
    EXPECT_EQ(composed, decomposed);

    InMemoryNode otherKind = composed;
    otherKind.kind = InMemoryDirectory{};
    EXPECT_NE(composed, otherKind);  // a file never equals a directory
    EXPECT_NE(InMemoryFile{""}, InMemoryFile{"x"});
    EXPECT_NE((InMemoryDirectory{{"a", "b"}}), (InMemoryDirectory{{"b", "a"}}));  // order counts
}

}  // namespace
}  // namespace nimbrel
