#include "fsext/fs_types.hpp"

#include <glib.h>

namespace nimbrel {

std::optional<std::string> FSFileName::string() const {
    if (!g_utf8_validate_len(data_.data(), data_.size(), nullptr)) return std::nullopt;
    return data_;
}

}  // namespace nimbrel
