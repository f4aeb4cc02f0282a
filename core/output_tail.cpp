#include "core/output_tail.hpp"

#include <deque>

#include "core/log_redactor.hpp"

namespace nimbrel {

std::string outputTail(std::string_view output, std::size_t lines) {
    std::deque<std::string_view> kept;
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        auto line = output.substr(start, end - start);
        if (!line.empty()) {
            kept.push_back(line);
            if (kept.size() > lines) kept.pop_front();
        }
        start = end + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) joined += '\n';
        joined += kept[i];
    }
    return LogRedactor::redact(joined);
}

}  // namespace nimbrel
