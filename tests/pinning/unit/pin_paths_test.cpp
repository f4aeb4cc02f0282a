/*
 * Checks path handling: tidying a path, deciding whether it lies under the mount, turning a file
 * URI into a path, and choosing the paths of a service request. The mount check resolves dots and
 * extra slashes first, as normalizePath does. A service request is read as file URIs, as in
 * filePathFromURI, with plain paths as the second choice.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths.hpp"
#include "pinning/pin_paths.hpp"

namespace nimbrel {
namespace {

TEST(NormalizePath, Lexical) {
    struct Case {
        std::string path, expected;
    };
    // Above the root, ".." is dropped, so /a/b/../../.. ends at /. A tilde is replaced only when
    // it is the whole first component; ~x stays as it is.
    const Case cases[] = {
        {"/Volumes/NimbrelDrive/", "/Volumes/NimbrelDrive"},
        {"/Volumes/NimbrelDrive///", "/Volumes/NimbrelDrive"},
        {"/", "/"},
        {"//", "/"},
        {"", ""},
        {"/Volumes//NimbrelDrive/./a", "/Volumes/NimbrelDrive/a"},
        {"/Volumes/NimbrelDrive/a/../b/./", "/Volumes/NimbrelDrive/b"},
        {"/../..", "/"},
        {"/a/b/../../..", "/"},
        {"a/./b/", "a/b"},
        {"a/../b", "a/../b"},  // relative: ".." has nothing to resolve against
        {"./", "."},
        {"~", realHomeDirectory()},
        {"~/x/", realHomeDirectory() + "/x"},
        {"~x", "~x"},
        {"/no/such/folder/../x", "/no/such/x"},  // never looks at the disk
    };
    for (const auto& c : cases) EXPECT_EQ(normalizePath(c.path), c.expected) << c.path;
}

TEST(IsUnderMount, PrefixIsAWholeComponent) {
    const std::string mount = "/Volumes/NimbrelDrive";
    struct Case {
        std::string path, mountPath;
        bool expected;
    };
    // Both paths are normalized before the comparison: /Volumes/NimbrelDrive/a/../../NimbrelDriveX
    // becomes /Volumes/NimbrelDriveX and is outside, although its text starts with the mount. A
    // mount of / or an empty one contains nothing, not even itself, and case matters.
    const Case cases[] = {
        {mount, mount, true},
        {mount + "/", mount, true},
        {mount + "/a/b", mount, true},
        {mount + "/a/../b/./", mount, true},
        {mount + "/a/../../NimbrelDriveX", mount, false},
        {"/Volumes/NimbrelDriveX", mount, false},
        {"/Volumes/NimbrelDriveX/a", mount, false},
        {"/Volumes", mount, false},
        {"/volumes/nimbreldrive/a", mount, false},
        {mount + "/a", mount + "/", true},
        {"/anything", "/", false},
        {"/", "/", false},
        {"/anything", "", false},
        {"Volumes/NimbrelDrive/a", mount, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isUnderMount(c.path, c.mountPath), c.expected) << c.path << " in " << c.mountPath;
}

TEST(FilePathFromURI, DecodesLocalFileURIs) {
    using P = std::optional<std::string>;
    struct Case {
        std::string uri;
        P expected;
    };
    // The scheme and localhost ignore case, another host is refused, and the query and fragment
    // are dropped. Decoding does not normalize, so %2e%2e yields a path that still holds ".."; a
    // decoded NUL or a broken escape refuses the whole URI.
    const Case cases[] = {
        {"file:///Volumes/NimbrelDrive/a%20b", "/Volumes/NimbrelDrive/a b"},
        {"FILE:///x", "/x"},
        {"file://localhost/x/%C3%A9t%C3%A9", "/x/été"},
        {"file://LocalHost/x", "/x"},
        {"file:/x", "/x"},
        {"file:///x?q=1#frag", "/x"},
        {"file:///x/%2e%2e/y", "/x/../y"},
        {"file://server/x", std::nullopt},
        {"file://", std::nullopt},
        {"file:x", std::nullopt},
        {"file:///x%2", std::nullopt},
        {"file:///x%zz", std::nullopt},
        {"file:///x%00y", std::nullopt},
        {"http:///x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(filePathFromURI(c.uri), c.expected) << c.uri;
}

TEST(ServiceRequestPaths, URIsWinOverPlainPaths) {
    using L = std::optional<std::vector<std::string>>;
    struct Case {
        std::vector<std::string> arguments;
        L expected;
    };
    // Once the URIs can be read, plain paths are dropped wherever they stand in the list. With
    // neither kind usable the result is nullopt, not an empty list.
    const Case cases[] = {
        {{"/a", "/b"}, L({"/a", "/b"})},
        {{"file:///a", "file:///b%20c"}, L({"/a", "/b c"})},
        {{"/plain", "file:///uri"}, L({"/uri"})},
        {{"file:///uri", "/plain"}, L({"/uri"})},
        // One URI that does not read spoils the URI list; the plain paths remain.
        {{"file://host/uri", "/plain"}, L({"/plain"})},
        {{"file://host/uri"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(serviceRequestPaths(c.arguments), c.expected);
}

}  // namespace
}  // namespace nimbrel
