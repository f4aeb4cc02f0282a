// Throughput of parseCheckOutput on a long pin-script output (10 MB of progress lines, the check
// summary last), beside the cheapest thing that must read the same bytes: a memchr scan that
// counts its lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pinning/pin_script_output.hpp"

namespace {

// Builds one text in memory and times two passes over it, the parser first and the line scan
// second, so both rates rest on the same bytes. Each timed lambda leaves its result in a variable
// of main, which is read once the timing is over. A parse that finds no summary ends the program
// with 1 before any rate is printed.
constexpr std::size_t kOutputSize = 10 * 1024 * 1024;
constexpr int kRounds = 15;

std::string makeOutput() {
    std::string output;
    // The last progress line may run past kOutputSize; the spare 256 bytes hold that and the
    // summary without a reallocation.
    output.reserve(kOutputSize + 256);
    for (unsigned i = 0; output.size() < kOutputSize; ++i) {
        // Every progress line also holds "check cache", but without the colon that follows it in
        // the summary.
        output += "2026/12/16 12:00:00.000000 juicefs[4242] <INFO>: warmup: checked " +
                  std::to_string(i) + " of files in /Volumes/NimbrelDrive/projects/site/src/" +
                  std::to_string(i % 977) + ".bin (12.5 MiB cached, check cache pending)\n";
    }
    output += "check cache: 12 files checked, 768 MiB of 1.5 GiB (50.0%) cached\n";
    return output;
}

// The median time of `rounds` runs of `fn`, in seconds.
template <class Fn>
double medianSeconds(Fn fn) {
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With 15 rounds this is index 7, the eighth fastest.
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const std::string output = makeOutput();
    // Decimal megabytes: 10 * 1024 * 1024 bytes count as about 10.5.
    const double megabytes = static_cast<double>(output.size()) / 1e6;

    bool found = true;
    // One empty result keeps found false, and later rounds then skip the parse.
    const double parse =
        medianSeconds([&] { found = found && nimbrel::parseCheckOutput(output).has_value(); });
    std::size_t lines = 0;
    const double scan = medianSeconds([&] {
        // Reset each round, so the printed count is one pass's.
        lines = 0;
        const char* at = output.data();
        const char* end = at + output.size();
        // The text ends in a newline, so the last search covers zero bytes and returns null.
        while (const void* hit = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
            ++lines;
            at = static_cast<const char*>(hit) + 1;
        }
    });
    if (!found) {
        std::fprintf(stderr, "pin_parse: the summary was not found\n");
        return 1;
    }
    std::printf("output: %.1f MB, %zu lines, check summary last (median of %d runs)\n", megabytes,
                lines, kRounds);
    std::printf("parseCheckOutput:              %8.0f MB/s\n", megabytes / parse);
    std::printf("reference, memchr line scan:   %8.0f MB/s\n", megabytes / scan);
    return 0;
}
