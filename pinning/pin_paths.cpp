/*
 * Turns path text into a form that can be compared, and reads the arguments of a file request. The
 * mount test normalises both of its sides first, so two spellings of one folder agree. Request
 * arguments are sorted into URIs and plain paths; decoded paths are returned without being
 * normalised. The functions share no state and can be called in any order.
 */
#include "pinning/pin_paths.hpp"

#include "core/paths.hpp"
#include "platform/text_util.hpp"

namespace nimbrel {

namespace {

// Only `text` is folded, and only its ASCII letters, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (isAsciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string normalizePath(std::string_view path) {
    if (path.empty()) return {};
    std::string expanded;
    if (path == "~" || path.starts_with("~/")) {
        expanded = realHomeDirectory();
        expanded += path.substr(1);
        // From here `path` and the parts cut from it point into `expanded`, which must stay
        // unchanged until the result is joined.
        path = expanded;
    }
    const bool absolute = path.front() == '/';
    std::vector<std::string_view> parts;
    for (auto part : splitNonEmpty(path, '/')) {
        if (part == ".") continue;
        // "/a/./b//../c" gives "/a/c", while the relative "a/../b" keeps its "..".
        if (part == ".." && absolute) {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (absolute) return parts.empty() ? "/" : "/" + joined(parts, "/");
    return parts.empty() ? "." : joined(parts, "/");
}

bool isUnderMount(std::string_view path, std::string_view mountPath) {
    const std::string mount = normalizePath(mountPath);
    if (mount.empty() || mount == "/") return false;
    const std::string normalized = normalizePath(path);
    // The separator check keeps "/mnt/ab" from counting as under "/mnt/a".
    return normalized == mount ||
           (normalized.starts_with(mount) && normalized.size() > mount.size() &&
            normalized[mount.size()] == '/');
}

std::optional<std::string> filePathFromURI(std::string_view uri) {
    if (!startsWithNoCase(uri, "file:")) return std::nullopt;
    std::string_view rest = uri.substr(5);
    // Cut before decoding, so an escaped "%3F" or "%23" stays part of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        // The length check makes the prefix test an exact match.
        if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost")))
            return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with("/")) return std::nullopt;
    auto path = decodePercentEscapes(rest);
    if (!path || path->find('\0') != std::string::npos) return std::nullopt;
    return path;
}

std::optional<std::vector<std::string>> serviceRequestPaths(
    const std::vector<std::string>& arguments) {
    std::vector<std::string> uriPaths;
    std::vector<std::string> plainPaths;
    bool urisRead = true;
    for (const auto& argument : arguments) {
        if (!startsWithNoCase(argument, "file:")) {
            plainPaths.push_back(argument);
        } else if (auto path = filePathFromURI(argument)) {
            uriPaths.push_back(std::move(*path));
        } else {
            urisRead = false;
        }
    }
    // Like a pasteboard's URL list, one URI that does not read spoils the whole list.
    if (urisRead && !uriPaths.empty()) return uriPaths;
    if (!plainPaths.empty()) return plainPaths;
    return std::nullopt;
}

}  // namespace nimbrel
