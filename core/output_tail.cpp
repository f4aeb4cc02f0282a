/*
 * Splits output into non-empty lines, drops the oldest, and redacts only the rejoined remainder.
 */
#include "core/output_tail.hpp"

#include <algorithm>

#include "core/log_redactor.hpp"
#include "platform/text_util.hpp"

namespace nimbrel {

std::string outputTail(std::string_view output, std::size_t lines) {
    auto all = splitNonEmpty(output, '\n');
    // Capped by min so the erase stays in range: 5 wanted of 3 erases none, 5 of 8 erases the
    // first 3.
    all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(std::min(lines, all.size())));
    return LogRedactor::redactForLog(joined(all, "\n"));
}

}  // namespace nimbrel
