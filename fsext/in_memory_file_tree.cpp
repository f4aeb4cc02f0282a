/*
 * Builds a small set of nodes in a hash map keyed by node number and answers lookups by number, by
 * name within a directory and as a listing. A directory's own list of names decides what exists
 * and in what order; the matching node is then found by scanning the map for that name and parent.
 * Lookups hand out copies, so callers hold nothing that points into the map.
 */
#include "fsext/in_memory_file_tree.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "platform/text_util.hpp"
#include "platform/utf8.hpp"

namespace nimbrel {

namespace {

// The canonical decomposition of UTF-8 text; none when the text is not UTF-8 or holds a NUL
// (where glib's normalization would stop).
std::optional<std::string> decomposed(std::string_view text) {
    if (!isValidUtf8(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
    // The length is passed because a string_view need not end in a NUL. The unique_ptr frees
    // glib's buffer on either return.
    std::unique_ptr<gchar, decltype(&g_free)> nfd(
        g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFD), g_free);
    if (!nfd) return std::nullopt;
    return std::string(nfd.get());
}

}  // namespace

bool namesCanonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two different ASCII texts stay different under any normalization.
    if (isAscii(a) && isAscii(b)) return false;
    // An e with acute accent stored as C3 A9 and one stored as 65 CC 81 both become 65 CC 81 and
    // match. A name that cannot be decomposed matches nothing here; identical bytes were already
    // accepted above.
    auto da = decomposed(a);
    auto db = decomposed(b);
    return da && db && *da == *db;
}

std::optional<std::string> InMemoryNode::fileContents() const {
    if (const auto* file = std::get_if<InMemoryFile>(&kind)) return file->contents;
    return std::nullopt;
}

bool InMemoryNode::operator==(const InMemoryNode& other) const {
    return id == other.id && namesCanonicallyEqual(name, other.name) &&
           parentID == other.parentID && kind == other.kind;
}

// Each name in a directory's list needs a node with that name and that directory as its parent;
// children() silently leaves out a name without one.
InMemoryFileTree::InMemoryFileTree() {
    insert({rootID, "", rootID, InMemoryDirectory{{"hello.txt", "docs"}}});
    insert({3, "hello.txt", rootID, InMemoryFile{"Nimbrel Storage stub\n"}});
    insert({4, "docs", rootID, InMemoryDirectory{{"readme.txt"}}});
    insert({5, "readme.txt", 4, InMemoryFile{"Nimbrel Storage \u2014 docs stub\n"}});
}

// A node whose id is already present replaces the earlier one.
void InMemoryFileTree::insert(InMemoryNode node) {
    auto id = node.id;
    nodesByID.insert_or_assign(id, std::move(node));
}

std::optional<InMemoryNode> InMemoryFileTree::node(std::uint64_t id) const {
    auto it = nodesByID.find(id);
    if (it == nodesByID.end()) return std::nullopt;
    return it->second;
}

std::optional<InMemoryNode> InMemoryFileTree::findChild(std::string_view name,
                                                        std::uint64_t directoryID) const {
    // The tree keeps no index by parent; it is small enough to scan.
    for (const auto& entry : nodesByID) {
        const auto& node = entry.second;
        if (node.parentID == directoryID && namesCanonicallyEqual(node.name, name)) return node;
    }
    return std::nullopt;
}

std::optional<InMemoryNode> InMemoryFileTree::child(std::string_view name,
                                                    std::uint64_t directoryID) const {
    auto it = nodesByID.find(directoryID);
    if (it == nodesByID.end()) return std::nullopt;
    const auto* directory = std::get_if<InMemoryDirectory>(&it->second.kind);
    if (!directory) return std::nullopt;
    bool listed =
        std::any_of(directory->children.begin(), directory->children.end(),
                    [&](const std::string& entry) { return namesCanonicallyEqual(entry, name); });
    // Without this check an empty name looked up in the root would find the root itself, whose
    // name is empty and whose parent is itself.
    if (!listed) return std::nullopt;
    return findChild(name, directoryID);
}

std::vector<InMemoryNode> InMemoryFileTree::children(std::uint64_t directoryID) const {
    std::vector<InMemoryNode> found;
    auto it = nodesByID.find(directoryID);
    if (it == nodesByID.end()) return found;
    const auto* directory = std::get_if<InMemoryDirectory>(&it->second.kind);
    if (!directory) return found;
    for (const auto& entry : directory->children) {
        if (auto node = findChild(entry, directoryID)) found.push_back(std::move(*node));
    }
    return found;
}

}  // namespace nimbrel
