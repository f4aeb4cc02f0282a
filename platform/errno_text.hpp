#pragma once

#include <string>

namespace nimbrel {

// The system's text for an errno value ("No such file or directory"), safe from any thread.
std::string errnoText(int error);

}  // namespace nimbrel
