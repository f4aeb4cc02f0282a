#include "fsext/fs_types.hpp"

#include "platform/utf8.hpp"

namespace nimbrel {

std::optional<std::string> FSFileName::string() const {
    // A NUL would end the name in every call that takes one.
    if (!isValidUtf8(data_) || data_.find('\0') != std::string::npos) return std::nullopt;
    return data_;
}

}  // namespace nimbrel
