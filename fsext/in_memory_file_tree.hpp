#pragma once

// The stub volume's fixed tree: a root holding "hello.txt" and "docs", and "readme.txt" inside
// "docs". It is built once and never changed, so every lookup may run on any thread at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace nimbrel {

// Whether two names are the same text under canonical equivalence (a precomposed and a
// decomposed form are equal). Names that are not UTF-8 are equal only byte for byte.
bool namesCanonicallyEqual(std::string_view a, std::string_view b);

struct InMemoryFile {
    std::string contents;  // the file's bytes
    bool operator==(const InMemoryFile&) const = default;
};
struct InMemoryDirectory {
    std::vector<std::string> children;  // entry names in listing order
    bool operator==(const InMemoryDirectory&) const = default;
};
// A file with its contents or a directory with its entry names; a file never equals a directory.
using InMemoryNodeKind = std::variant<InMemoryFile, InMemoryDirectory>;

struct InMemoryNode {
    std::uint64_t id = 0;        // unique in the tree; also the item identifier reported
    std::string name;            // empty for the root
    std::uint64_t parentID = 0;  // the root is its own parent
    InMemoryNodeKind kind;

    bool isDirectory() const { return std::holds_alternative<InMemoryDirectory>(kind); }
    // The contents of a file; none at all for a directory.
    std::optional<std::string> fileContents() const;
    bool operator==(const InMemoryNode& other) const;
};

class InMemoryFileTree {
public:
    static constexpr std::uint64_t rootID = 2;

    // The four fixed nodes.
    InMemoryFileTree();

    std::optional<InMemoryNode> node(std::uint64_t id) const;
    // The node called `name` inside directory `directoryID`; none when the directory is missing,
    // is a file, or holds no such entry.
    std::optional<InMemoryNode> child(std::string_view name, std::uint64_t directoryID) const;
    // The nodes of directory `directoryID` in listing order; empty for a file or a missing node.
    std::vector<InMemoryNode> children(std::uint64_t directoryID) const;

    bool operator==(const InMemoryFileTree&) const = default;

private:
    void insert(InMemoryNode node);
    std::optional<InMemoryNode> findChild(std::string_view name, std::uint64_t directoryID) const;

    std::unordered_map<std::uint64_t, InMemoryNode> nodesByID;
};

}  // namespace nimbrel
