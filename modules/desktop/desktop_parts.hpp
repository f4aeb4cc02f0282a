#pragma once

// The desktop module's parts, joined by desktop_module.cpp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "modules/desktop/desktop_module.hpp"

namespace nimbrel::desktop {

// A line for the program's mount log.
void log(std::string_view line);

bool keyringItemExists(const std::string& service, const std::string& account);
std::optional<std::string> keyringRead(const std::string& service, const std::string& account);
bool keyringWrite(const std::string& service, const std::string& account, const std::string& value);

std::unique_ptr<SystemdBus> makeSystemdBus();

}  // namespace nimbrel::desktop
