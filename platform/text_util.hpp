#pragma once

#include <string_view>
#include <vector>

namespace nimbrel {

// The pieces of `text` between separators, empty ones included ("a,,b" gives "a", "", "b").
std::vector<std::string_view> splitView(std::string_view text, char separator);

// The pieces of `text` between separators, empty ones left out.
std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator);

// `text` without the leading and trailing characters found in `characters`.
std::string_view trimmed(std::string_view text, std::string_view characters = " \t");

}  // namespace nimbrel
