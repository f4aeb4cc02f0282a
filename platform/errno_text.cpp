#include "platform/errno_text.hpp"

#include <cstring>

namespace nimbrel {

std::string errnoText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not live in `buffer`; unlike
    // strerror it never shares a buffer with another thread.
    return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace nimbrel
