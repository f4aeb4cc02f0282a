#include "core/output_tail.hpp"

#include <algorithm>

#include "core/log_redactor.hpp"
#include "platform/text_util.hpp"

namespace nimbrel {

std::string outputTail(std::string_view output, std::size_t lines) {
    auto all = splitNonEmpty(output, '\n');
    std::string joined;
    for (std::size_t i = all.size() - std::min(lines, all.size()); i < all.size(); ++i) {
        if (!joined.empty()) joined += '\n';
        joined += all[i];
    }
    return LogRedactor::redact(joined);
}

}  // namespace nimbrel
