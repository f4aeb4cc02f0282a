#pragma once

#include <optional>
#include <string>

namespace nimbrel {

// A random (version 4) UUID in its upper-case 36-character form, or none when the kernel's
// generator fails.
std::optional<std::string> randomUUID();

}  // namespace nimbrel
