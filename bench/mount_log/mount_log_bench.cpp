// Mount-log appends of a realistic ~52 MB log (about fifty rotations), line by line through the
// file step (lock, size check, rotation, write), beside plain write(2) of the same lines to an
// O_APPEND file, measured in the same run; and the same file step with the lines handed over in
// the batches the log queue gathers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/redaction/realistic_log.hpp"
#include "core/mount_log.hpp"
#include "platform/file_util.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Best of `rounds` runs, in lines per second; `prepare` runs untimed before each.
double linesPerSecond(std::size_t lines, int rounds, const std::function<void()>& prepare,
                      const std::function<void()>& run) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return double(lines) / best;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = argc > 1 ? std::size_t(std::atol(argv[1])) : 52u << 20;
    auto lines = nimbrel::bench::realisticLogLines(total);
    const char* tmp = std::getenv("TMPDIR");
    std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/nb-bench-mountlog-XXXXXX";
    if (!::mkdtemp(dirTemplate.data())) return 1;
    const std::string dir = dirTemplate;
    const std::string log = dir + "/mount.log";
    auto clean = [&] {
        std::filesystem::remove(log);
        std::filesystem::remove(log + ".1");
    };

    const int rounds = 3;
    double plain = linesPerSecond(lines.size(), rounds, clean, [&] {
        int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        for (const auto& line : lines) nimbrel::writeAll(fd, line);
        ::close(fd);
    });
    double ours = linesPerSecond(lines.size(), rounds, clean, [&] {
        for (const auto& line : lines) nimbrel::MountLog::appendTo(log, line);
    });
    // Batches of 64 lines, as the queue hands over lines written while an append is pending.
    std::vector<std::string> batches;
    for (std::size_t i = 0; i < lines.size(); i += 64) {
        std::string batch;
        for (std::size_t k = i; k < std::min(lines.size(), i + 64); ++k) batch += lines[k];
        batches.push_back(std::move(batch));
    }
    double batched = linesPerSecond(lines.size(), rounds, clean, [&] {
        for (const auto& batch : batches) nimbrel::MountLog::appendTo(log, batch);
    });
    std::size_t rotated = std::filesystem::exists(log + ".1") ? 1 : 0;
    std::filesystem::remove_all(dir);

    std::printf("realistic log: %zu lines, %.1f MB (rotated copy present: %s)\n", lines.size(),
                double(total) / 1e6, rotated ? "yes" : "no");
    std::printf(
        "append per line              ours %8.0f lines/s (%.2f us)   floor, plain write(2) %8.0f "
        "lines/s (%.2f us)"
        "   ratio %.2fx\n",
        ours, 1e6 / ours, plain, 1e6 / plain, plain / ours);
    std::printf("append in batches of 64      ours %8.0f lines/s\n", batched);
    return 0;
}
