#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel {

// The last `lines` non-empty lines of an outside program's output, joined with line feeds, with
// held secrets and credentials masked as in the mount log: what log lines and error texts (the
// dialogs included) quote of a failed run.
std::string outputTail(std::string_view output, std::size_t lines);

}  // namespace nimbrel
