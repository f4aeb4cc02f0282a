/*
 * Exercises a read-only volume with a fixed tree: the root is node 2, hello.txt 3, docs 4, and
 * readme.txt, inside docs, 5. The fixture activates the volume and looks up three items, and its
 * helpers turn callback replies into plain values that the tables of cases can compare. Listings
 * go through a recording packer, whose capacity decides when it refuses an entry. Other tests
 * cover the reuse of item objects, the refusal of changes, the order of log lines and use from
 * several threads.
 */
#include "fsext/nimbrel_storage_volume.hpp"

#include <cerrno>
#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fsext/fsext_test_support.hpp"

namespace nimbrel {
namespace {

using test::ForeignItem;
using test::PackedEntry;
using test::RecordingPacker;

// Short names keep the tables of expected entries to one line per row.
constexpr auto D = FSItemType::directory;
constexpr auto F = FSItemType::file;

// The members build on each other in order: the volume needs the runtime, activating it gives the
// root, and the two lookups need that root. Moving one above what it uses would read an unbuilt
// member.
class VolumeTest : public ::testing::Test {
protected:
    // The packer's offered count includes an entry it refused, so it can be one more than the
    // number of entries. The error starts at -1, which is no errno value, so an unset result can't
    // pass for success.
    struct Listing {
        std::vector<PackedEntry> entries;
        std::size_t offered = 0;
        std::uint64_t verifier = 0;
        int error = -1;
    };
    // Lists one directory from a cookie and returns what the packer was given, with the echoed
    // verifier and the error. Leaving out the attributes asks for the plain listing, which has the
    // dot entries; passing a request gives the listing without them. The default capacity is so
    // large that the packer does not refuse.
    Listing list(FSItemRef directory, std::uint64_t cookie,
                 std::optional<FSItemGetAttributesRequest> attributes = std::nullopt,
                 std::size_t capacity = SIZE_MAX, std::uint64_t verifier = 0x5eed) {
        auto packer = std::make_shared<RecordingPacker>(capacity);
        auto [echoed, error] = awaitReply<std::uint64_t, int>([&](auto reply) {
            volume->enumerateDirectory(directory, cookie, verifier, attributes, packer, reply);
        });
        // The packer is looked at only after the reply has come, when the listing is over.
        return {packer->entries, packer->offered, echoed, error};
    }

    struct Read {
        std::string bytes;
        std::int64_t count = -1;
        int error = -1;
    };
    // The capacity is that of the buffer and is separate from the length asked for, so a test can
    // make either of them the limit.
    Read read(FSItemRef item, std::int64_t offset, std::int64_t length,
              std::size_t capacity = 4096) {
        auto buffer = std::make_shared<FSMutableFileDataBuffer>(capacity);
        auto [count, error] = awaitReply<std::int64_t, int>(
            [&](auto reply) { volume->readFromFile(item, offset, length, buffer, reply); });
        std::string bytes;
        // A count of zero or less leaves the string empty; a negative one cast to size_t would
        // become a huge length.
        if (count > 0) bytes.assign(buffer->bytes().data(), static_cast<std::size_t>(count));
        return {bytes, count, error};
    }

    // The second argument is a mask of FSItemAttribute bits; a mask with all bits set asks for
    // everything.
    std::pair<std::optional<FSItemAttributes>, int> attributes(FSItemRef item,
                                                               std::uint64_t wanted) {
        auto [attributes, error] = awaitReply<std::optional<FSItemAttributes>, int>(
            [&](auto reply) { volume->getAttributes({wanted}, item, reply); });
        return {attributes, error};
    }

    // Makes an item the volume never handed out. With an ID outside the tree, such as 9, it has
    // the right class but names no node, which is a different failure from an item of a foreign
    // class.
    FSItemRef node(std::uint64_t id) { return std::make_shared<NimbrelStorageItem>(id); }

    test::RecordedRuntime recorded;
    std::shared_ptr<NimbrelStorageVolume> volume = test::makeVolume(recorded.runtime);
    FSItemRef root = test::activate(*volume);
    FSItemRef hello = test::lookup(*volume, "hello.txt", root);
    FSItemRef docs = test::lookup(*volume, "docs", root);
};

// One row of an expected listing; nextCookie is the value that resumes just after this entry.
struct Expected {
    std::string name;
    std::uint64_t itemID;
    std::uint64_t nextCookie;
    FSItemType type;
};

void expectEntries(const std::vector<PackedEntry>& got, const std::vector<Expected>& want,
                   bool withAttributes) {
    // A wrong count ends this function only, before got is indexed past its end; the calling test
    // goes on to its next case.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Names the entry in failure messages, since the comparisons below would otherwise not
        // tell which row was wrong.
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].itemID, want[i].itemID);
        EXPECT_EQ(got[i].nextCookie, want[i].nextCookie);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].attributes.has_value(), withAttributes);
    }
}

// A cookie is the number of entries already passed, so resuming at 2 in the plain root listing
// skips the two dot entries and starts at hello.txt. The listing with attributes has no dot
// entries and counts without them: hello.txt gives cookie 3 in the plain form but 1 here. Cookies
// from one form therefore don't fit the other. A cookie at or past the end gives an empty listing
// and no error.
TEST_F(VolumeTest, ListsAndResumesFromEveryCookie) {
    const auto all = FSItemGetAttributesRequest::all();
    // Only the top bit is set, so the value turns negative if it is ever handled as a signed
    // 64-bit number. UINT64_MAX in the table does the same and also wraps to 0 when one is added.
    const std::uint64_t huge = std::uint64_t{1} << 63;
    struct Case {
        const char* directory;
        std::uint64_t cookie;
        bool withAttributes;
        std::vector<Expected> entries;
    } cases[] = {
        {"root",
         0,
         false,
         {{".", 2, 1, D}, {"..", 2, 2, D}, {"hello.txt", 3, 3, F}, {"docs", 4, 4, D}}},
        {"root", 1, false, {{"..", 2, 2, D}, {"hello.txt", 3, 3, F}, {"docs", 4, 4, D}}},
        {"root", 2, false, {{"hello.txt", 3, 3, F}, {"docs", 4, 4, D}}},
        {"root", 3, false, {{"docs", 4, 4, D}}},
        {"root", 4, false, {}},
        {"root", 5, false, {}},
        {"root", huge, false, {}},
        {"root", UINT64_MAX, false, {}},
        {"root", 0, true, {{"hello.txt", 3, 1, F}, {"docs", 4, 2, D}}},
        {"root", 1, true, {{"docs", 4, 2, D}}},
        {"root", 2, true, {}},
        {"root", 3, true, {}},
        {"root", huge, true, {}},
        {"docs", 0, false, {{".", 4, 1, D}, {"..", 2, 2, D}, {"readme.txt", 5, 3, F}}},
        {"docs", 0, true, {{"readme.txt", 5, 1, F}}},
    };
    // Raised before each listing, so the first case sends 101 and each later one a new value; an
    // echo left over from an earlier case would not match.
    std::uint64_t verifier = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " from " + std::to_string(c.cookie) +
                     (c.withAttributes ? " with attributes" : ""));
        auto directory = std::string(c.directory) == "root" ? root : docs;
        auto listing =
            list(directory, c.cookie, c.withAttributes ? std::optional(all) : std::nullopt,
                 SIZE_MAX, ++verifier);
        EXPECT_EQ(listing.error, 0);
        EXPECT_EQ(listing.verifier, verifier);
        expectEntries(listing.entries, c.entries, c.withAttributes);
    }
}

TEST_F(VolumeTest, AttributeListingCarriesEachChildsAttributes) {
    // Size and ID are asked for alone. The comparison below covers the whole struct, so an
    // attribute that was filled in without being asked for fails the test too.
    FSItemGetAttributesRequest sizeAndID{static_cast<std::uint64_t>(FSItemAttribute::size) |
                                         static_cast<std::uint64_t>(FSItemAttribute::fileID)};
    auto listing = list(root, 0, sizeAndID);
    // Stops the test before entries[0] and entries[1] are read from a shorter list.
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].attributes, (FSItemAttributes{.size = 21, .fileID = 3}));
    EXPECT_EQ(listing.entries[1].attributes, (FSItemAttributes{.size = 0, .fileID = 4}));
}

TEST_F(VolumeTest, APackerThatRefusesEndsTheListingAndItResumesThere) {
    // Refusing the very first entry: nothing packed, the verifier still comes back.
    auto refused = list(root, 0, std::nullopt, 0, 77);
    EXPECT_EQ(refused.error, 0);
    EXPECT_EQ(refused.verifier, 77u);
    EXPECT_TRUE(refused.entries.empty());
    // An offered count of 1 with no entries means the volume showed "." once, was refused and
    // stopped.
    EXPECT_EQ(refused.offered, 1u);  // stops at once, offers nothing more

    // One entry at a time, each time from the cookie of the last accepted entry.
    for (bool withAttributes : {false, true}) {
        SCOPED_TRACE(withAttributes ? "with attributes" : "without attributes");
        std::optional<FSItemGetAttributesRequest> request;
        if (withAttributes) request = FSItemGetAttributesRequest::all();
        std::vector<std::string> names;
        std::uint64_t cookie = 0;
        // The limit ends the test if a cookie fails to move forward. The plain listing needs five
        // calls, with cookies 0, 1, 2, 3 and 4, the last one empty; the listing with attributes
        // needs three.
        for (int round = 0; round < 10; ++round) {
            auto listing = list(root, cookie, request, 1);
            ASSERT_EQ(listing.error, 0);
            if (listing.entries.empty()) break;
            ASSERT_EQ(listing.entries.size(), 1u);
            names.push_back(listing.entries[0].name);
            // The cookie of the accepted entry is the only state carried from one call to the
            // next.
            cookie = listing.entries[0].nextCookie;
        }
        if (withAttributes) {
            EXPECT_EQ(names, (std::vector<std::string>{"hello.txt", "docs"}));
        } else {
            EXPECT_EQ(names, (std::vector<std::string>{".", "..", "hello.txt", "docs"}));
        }
    }
}

// The error depends on both the item and the operation. An item of another class is EINVAL
// throughout, but a node that isn't in the tree is ENOTDIR when listed, EISDIR when read and
// ENOENT when asked for its attributes.
TEST_F(VolumeTest, RefusesItemsOfTheWrongKindWithTheirErrors) {
    auto foreign = std::make_shared<ForeignItem>();
    auto missing = node(9);
    struct ListCase {
        const char* what;
        FSItemRef item;
        int error;
    } listCases[] = {
        {"a file", hello, ENOTDIR},
        {"a node not in the tree", missing, ENOTDIR},
        {"an item of another class", foreign, EINVAL},
        {"no item", nullptr, EINVAL},
    };
    for (const auto& c : listCases) {
        for (bool withAttributes : {false, true}) {
            SCOPED_TRACE(std::string("listing ") + c.what);
            std::optional<FSItemGetAttributesRequest> request;
            if (withAttributes) request = FSItemGetAttributesRequest::all();
            auto listing = list(c.item, 0, request);
            EXPECT_EQ(listing.error, c.error);
            // The helper sends a nonzero verifier, so a zero here shows that a failed listing does
            // not echo it.
            EXPECT_EQ(listing.verifier, 0u);
            // The item is checked before the packer is touched; a refused listing offers nothing.
            EXPECT_EQ(listing.offered, 0u);
        }
    }
    struct ReadCase {
        const char* what;
        FSItemRef item;
        int error;
    } readCases[] = {
        {"the root", root, EISDIR},
        {"docs", docs, EISDIR},
        {"a node not in the tree", missing, EISDIR},
        {"an item of another class", foreign, EINVAL},
    };
    for (const auto& c : readCases) {
        SCOPED_TRACE(std::string("reading ") + c.what);
        auto r = read(c.item, 0, 10);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.count, 0);
    }
    // The mask asks for everything, yet a failure must come with no attributes at all rather than
    // with a partly filled set.
    for (auto [item, error] : {std::pair<FSItemRef, int>{foreign, EINVAL}, {missing, ENOENT}}) {
        auto [got, e] = attributes(item, ~std::uint64_t{0});
        EXPECT_EQ(e, error);
        EXPECT_FALSE(got);
    }
}

TEST_F(VolumeTest, LooksUpNamesOnlyInTheirDirectory) {
    struct Case {
        const char* name;
        FSItemRef directory;
        int error;
    } cases[] = {
        {"readme.txt", root, ENOENT},  // lives in "docs"
        {"anything", hello, ENOENT},   // a file holds no names
        {"nothing", root, ENOENT},
        {"\xff\xfe", root, ENOENT},  // no text form
        {"docs", node(9), ENOENT},   // a directory node not in the tree
        {"docs", std::make_shared<ForeignItem>(), EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed lookup has to leave both the item and the name empty, not just set the error.
        auto [item, name, error] = awaitReply<FSItemRef, std::optional<FSFileName>, int>(
            [&](auto reply) { volume->lookupItemNamed(FSFileName(c.name), c.directory, reply); });
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(item);
        EXPECT_FALSE(name);
    }
    auto [readme, name, error] = awaitReply<FSItemRef, std::optional<FSFileName>, int>(
        [&](auto reply) { volume->lookupItemNamed(FSFileName("readme.txt"), docs, reply); });
    ASSERT_EQ(error, 0);
    EXPECT_EQ(name, FSFileName("readme.txt"));
    // The cast to a reference throws if the item is of another class, so this line checks the
    // class as well as the node.
    EXPECT_EQ(dynamic_cast<NimbrelStorageItem&>(*readme).nodeID, 5u);
}

// A read returns the smallest of the length, the buffer's capacity and the bytes left after the
// offset. For offset 0, length 100 and capacity 10 that is 10 of the 21 bytes. An offset at or
// past the end, or a negative offset or length, gives zero bytes and no error.
TEST_F(VolumeTest, ReadsWithinTheContentsOnly) {
    const std::string helloBytes = "Nimbrel Storage stub\n";
    // The rows with INT64_MAX guard against adding offset and length, which would overflow. From
    // offset 8 the answer is the 13 bytes that are left, whatever larger length is asked for.
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        std::size_t capacity;
        std::string bytes;
    } cases[] = {
        {0, 4096, 4096, helloBytes},
        {8, 7, 4096, "Storage"},
        {0, 100, 10, "Nimbrel St"},  // the buffer is full first
        {8, INT64_MAX, 4096, "Storage stub\n"},
        {20, 1, 4096, "\n"},
        {21, 10, 4096, ""},
        {100, 10, 4096, ""},
        {INT64_MAX, INT64_MAX, 4096, ""},
        {-1, 10, 4096, ""},
        {INT64_MIN, 10, 4096, ""},
        {0, 0, 4096, ""},
        {0, -5, 4096, ""},
        {0, 10, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length) +
                     " capacity " + std::to_string(c.capacity));
        auto r = read(hello, c.offset, c.length, c.capacity);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.count, static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_EQ(r.bytes, c.bytes);
    }
    auto readme = read(test::lookup(*volume, "readme.txt", docs), 0, 4096);
    // The dash takes three bytes in UTF-8, so the contents are 16 + 3 + 11 = 30 bytes long, the
    // size the attribute test expects for this file.
    EXPECT_EQ(readme.bytes, "Nimbrel Storage \xe2\x80\x94 docs stub\n");
}

TEST_F(VolumeTest, GivesOnlyTheWantedAttributes) {
    using A = FSItemAttribute;
    // Joins the attributes into one request mask; an empty list would give 0, which asks for
    // nothing.
    auto bits = [](std::initializer_list<A> wanted) {
        std::uint64_t b = 0;
        for (auto a : wanted) b |= static_cast<std::uint64_t>(a);
        return b;
    };
    auto readme = test::lookup(*volume, "readme.txt", docs);
    // Sets bits that belong to no known attribute as well, which must do no harm.
    const std::uint64_t every = ~std::uint64_t{0};
    // Expected values are compared as whole structs, so a field the row leaves out must be unset
    // in the reply. The root is its own parent, with 2 for both IDs. The last row asks for flags
    // and times and gets nothing, without an error: an attribute the volume doesn't have is left
    // out, not refused.
    struct Case {
        const char* what;
        FSItemRef item;
        std::uint64_t wanted;
        FSItemAttributes attributes;
    } cases[] = {
        {"readme.txt, everything", readme, every, {F, 0444, 1, 0, 0, 30, 30, 5, 4}},
        {"the root, everything", root, every, {D, 0755, 1, 0, 0, 0, 0, 2, 2}},
        {"docs, everything", docs, every, {D, 0755, 1, 0, 0, 0, 0, 4, 2}},
        {"hello.txt, size only", hello, bits({A::size}), {.size = 21}},
        {"hello.txt, allocated size only", hello, bits({A::allocSize}), {.allocSize = 21}},
        {"docs, type and parent", docs, bits({A::type, A::parentID}), {.type = D, .parentID = 2}},
        {"hello.txt, nothing", hello, 0, {}},
        {"hello.txt, flags and times",
         hello,
         bits({A::flags, A::accessTime, A::modifyTime, A::changeTime, A::birthTime}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [got, error] = attributes(c.item, c.wanted);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(got, c.attributes);
    }
}

// While an item is cached, each lookup of its node returns the same object, so callers can compare
// items by identity. Reclaiming drops the cached object, and the next lookup makes a new one for
// the same node, which is then reused in turn.
TEST_F(VolumeTest, HandsOutOneItemPerNodeUntilItIsReclaimed) {
    auto first = test::lookup(*volume, "docs", root);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, docs);  // the same object while cached
    EXPECT_EQ(dynamic_cast<NimbrelStorageItem&>(*first).nodeID, 4u);
    EXPECT_EQ(test::activate(*volume), root);  // a second activate: the same root

    auto [error] = awaitReply<int>([&](auto reply) { volume->reclaimItem(docs, reply); });
    EXPECT_EQ(error, 0);
    auto second = test::lookup(*volume, "docs", root);
    ASSERT_TRUE(second);
    // The first item is still held here, so the new object can't be given the same address and the
    // comparison is sound.
    EXPECT_NE(second, first);
    EXPECT_EQ(dynamic_cast<NimbrelStorageItem&>(*second).nodeID, 4u);
    EXPECT_EQ(test::lookup(*volume, "docs", root), second);

    // The old item still works: operations resolve the node, not the cache.
    EXPECT_EQ(list(first, 0).entries.size(), 3u);

    // Reclaiming an item of another class succeeds and changes nothing.
    for (FSItemRef item : {FSItemRef(std::make_shared<ForeignItem>()), FSItemRef()}) {
        auto [e] = awaitReply<int>([&](auto reply) { volume->reclaimItem(item, reply); });
        EXPECT_EQ(e, 0);
    }
    EXPECT_EQ(test::lookup(*volume, "docs", root), second);
}

// Each operation gets valid, foreign and null items in turn. Since even the null item gets EROFS
// and not EINVAL, the refusal must come before any check of the arguments. A change that validated
// the item first would break this test.
TEST_F(VolumeTest, RefusesEveryChangeWithoutLookingAtItsArguments) {
    auto foreign = std::make_shared<ForeignItem>();
    for (FSItemRef item : {root, hello, docs, FSItemRef(foreign), FSItemRef()}) {
        auto name = FSFileName("new");
        {
            auto [attrs, e] = awaitReply<std::optional<FSItemAttributes>, int>(
                [&](auto reply) { volume->setAttributes({}, item, reply); });
            EXPECT_EQ(e, EROFS);
            EXPECT_FALSE(attrs);
        }
        // The answer must not depend on the type of item asked for.
        for (auto type : {F, D}) {
            auto [made, madeName, e] = awaitReply<FSItemRef, std::optional<FSFileName>, int>(
                [&](auto reply) { volume->createItemNamed(name, type, item, {}, reply); });
            EXPECT_EQ(e, EROFS);
            EXPECT_FALSE(made);
            EXPECT_FALSE(madeName);
        }
        {
            auto [made, madeName, e] =
                awaitReply<FSItemRef, std::optional<FSFileName>, int>([&](auto reply) {
                    volume->createSymbolicLinkNamed(name, item, {}, FSFileName("hello.txt"), reply);
                });
            EXPECT_EQ(e, EROFS);
            EXPECT_FALSE(made);
        }
        {
            auto [linked, e] = awaitReply<std::optional<FSFileName>, int>(
                [&](auto reply) { volume->createLinkToItem(item, name, root, reply); });
            EXPECT_EQ(e, EROFS);
            EXPECT_FALSE(linked);
        }
        {
            auto [e] = awaitReply<int>([&](auto reply) {
                volume->removeItem(item, FSFileName("hello.txt"), root, reply);
            });
            EXPECT_EQ(e, EROFS);
        }
        {
            auto [renamed, e] = awaitReply<std::optional<FSFileName>, int>([&](auto reply) {
                volume->renameItem(item, root, FSFileName("hello.txt"), name, docs, nullptr, reply);
            });
            EXPECT_EQ(e, EROFS);
            EXPECT_FALSE(renamed);
        }
        {
            auto [written, e] = awaitReply<std::int64_t, int>(
                [&](auto reply) { volume->writeContents("bytes", item, 0, reply); });
            EXPECT_EQ(e, EROFS);
            // The count must be zero along with the error, so a caller that looks only at the
            // count doesn't take the bytes as written.
            EXPECT_EQ(written, 0);
        }
        {
            auto [target, e] = awaitReply<std::optional<FSFileName>, int>(
                [&](auto reply) { volume->readSymbolicLink(item, reply); });
            // Reading a link is not a change, so the answer is not EROFS; EINVAL is the usual
            // POSIX answer for something that isn't a symbolic link.
            EXPECT_EQ(e, EINVAL);
            EXPECT_FALSE(target);
        }
    }
    // Nothing changed.
    EXPECT_EQ(read(hello, 0, 100).bytes, "Nimbrel Storage stub\n");
    // The four entries are the two dot entries, hello.txt and docs; a file or folder made by one
    // of the calls above would add to them.
    EXPECT_EQ(list(root, 0).entries.size(), 4u);
}

TEST_F(VolumeTest, LogsEachLifecycleCallBeforeItsReply) {
    auto record = recorded.record;
    // The fixture has already activated the volume and looked up items, so the events up to this
    // point are counted and cut off before the comparison.
    auto before = record->events().size();
    awaitReply<>([&](auto reply) {
        // The reply to unmount carries no error, so it can't go through the step helper below,
        // whose callback takes one.
        volume->unmount([record, reply] {
            record->add("reply unmount");
            reply();
        });
    });
    // Runs one call whose reply is just an error. The callback handed to the call records its line
    // first and only then ends the wait, so the recorded order shows whether the volume logged
    // before it replied.
    auto step = [&](const char* what, auto start) {
        awaitReply<int>([&](auto reply) {
            start([record, reply, what](int error) {
                record->add(std::string("reply ") + what + " " + std::to_string(error));
                reply(error);
            });
        });
    };
    step("deactivate", [&](auto r) { volume->deactivate(FSDeactivateOptions::force, r); });
    step("mount", [&](auto r) { volume->mount({{"ro"}}, r); });
    step("synchronize", [&](auto r) { volume->synchronize(FSSyncFlags::wait, r); });
    // Activate replies with an item as well as an error, so it needs its own callback. It also
    // shows that a volume can be activated again after unmount and deactivate.
    awaitReply<int>([&](auto reply) {
        volume->activate({}, [record, reply](FSItemRef, int error) {
            record->add("reply activate");
            reply(error);
        });
    });
    auto events = record->events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(events,
              (std::vector<std::string>{"volume: unmount", "reply unmount", "volume: deactivate",
                                        "reply deactivate 0", "volume: mount", "reply mount 0",
                                        "reply synchronize 0",  // logs nothing
                                        "volume: activate", "reply activate"}));
    // Lookups, listings and reads work after deactivate and unmount.
    EXPECT_EQ(read(hello, 8, 7).bytes, "Storage");
}

// The numbers agree with each other and with the tree: one block of 4096 bytes makes 4096 bytes in
// total, and the four files are the root, docs, hello.txt and readme.txt. Nothing is free, as
// suits a volume that refuses changes.
TEST_F(VolumeTest, ReportsFixedStatisticsAndCapabilities) {
    auto stats = volume->volumeStatistics();
    EXPECT_EQ(stats.fileSystemTypeName, "NimbrelStorage");
    EXPECT_EQ(stats.blockSize, 4096u);
    EXPECT_EQ(stats.ioSize, 4096u);
    EXPECT_EQ(stats.totalBlocks, 1u);
    EXPECT_EQ(stats.availableBlocks, 0u);
    EXPECT_EQ(stats.freeBlocks, 0u);
    EXPECT_EQ(stats.totalBytes, 4096u);
    EXPECT_EQ(stats.availableBytes, 0u);
    EXPECT_EQ(stats.freeBytes, 0u);
    EXPECT_EQ(stats.totalFiles, 4u);
    EXPECT_EQ(stats.freeFiles, 0u);
    EXPECT_EQ(volume->volumeStatistics(), stats);

    // Starts from the defaults and sets one flag; the comparison covers the whole struct, so
    // switching on another capability has to be matched here.
    FSVolumeSupportedCapabilities expected;
    expected.supportsPersistentObjectIDs = true;
    EXPECT_EQ(volume->supportedVolumeCapabilities(), expected);
    EXPECT_EQ(volume->maximumLinkCount(), 1u);
    EXPECT_EQ(volume->maximumNameLength(), 255u);
    EXPECT_TRUE(volume->restrictsOwnershipChanges());
    EXPECT_FALSE(volume->truncatesLongNames());
}

// Eight threads at once looking up, listing, reading and reclaiming: every answer stays right.
TEST(VolumeConcurrency, ManyThreadsReadAndListAtOnce) {
    test::RecordedRuntime recorded;
    auto volume = test::makeVolume(recorded.runtime);
    auto root = test::activate(*volume);
    const std::string helloBytes = "Nimbrel Storage stub\n";
    const std::string readmeBytes = "Nimbrel Storage \xe2\x80\x94 docs stub\n";
    // The threads count wrong answers here, and the main thread checks the total once they have
    // all been joined.
    std::atomic<int> wrong{0};
    std::atomic<int> rounds{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is copied because the loop goes on changing it. The rest is captured
        // by reference, which holds because the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            while (std::chrono::steady_clock::now() < until) {
                auto docs = test::lookup(*volume, "docs", root);
                // Odd threads read readme.txt through docs and even ones read hello.txt, so
                // several threads share each file's item and reclaim it under one another.
                auto file = t % 2 ? test::lookup(*volume, "readme.txt", docs)
                                  : test::lookup(*volume, "hello.txt", root);
                const auto& want = t % 2 ? readmeBytes : helloBytes;
                // 64 bytes is more than either file holds, 30 and 21, so one read returns the
                // whole contents.
                auto buffer = std::make_shared<FSMutableFileDataBuffer>(64);
                auto [count, e] = awaitReply<std::int64_t, int>(
                    [&](auto reply) { volume->readFromFile(file, 0, 64, buffer, reply); });
                // The error is tested first, so the count is used as a length only after a read
                // that succeeded.
                if (e != 0 ||
                    std::string(buffer->bytes().data(), static_cast<std::size_t>(count)) != want)
                    ++wrong;
                auto packer = std::make_shared<RecordingPacker>();
                auto [verifier, le] = awaitReply<std::uint64_t, int>([&](auto reply) {
                    volume->enumerateDirectory(root, 0, 9, std::nullopt, packer, reply);
                });
                // The size is tested before entries[3] is read; a short listing counts as wrong
                // and is not indexed.
                if (le != 0 || verifier != 9 || packer->entries.size() != 4 ||
                    packer->entries[3].name != "docs")
                    ++wrong;
                awaitReply<int>([&](auto reply) { volume->reclaimItem(file, reply); });
                // Only the first thread reclaims docs, so the others may be looking up readme.txt
                // through an item that has just left the cache.
                if (t == 0) awaitReply<int>([&](auto reply) { volume->reclaimItem(docs, reply); });
                ++rounds;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    // More than eight rounds among eight threads means at least one thread came round again and
    // met items that had been reclaimed.
    EXPECT_GT(rounds, 8);
}

}  // namespace
}  // namespace nimbrel
