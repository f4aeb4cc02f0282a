// Reads one file from start to end in 1 MiB blocks and prints "<seconds> <MiB/s>": the drive's
// read path as a program sees it, timed around the reads alone.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: webdav_read_bench FILE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<char> block(1 << 20);
    long long total = 0;
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            std::perror("read");
            ::close(fd);
            return 1;
        }
        if (n == 0) break;
        total += n;
    }
    ::close(fd);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %.1f\n", seconds, static_cast<double>(total) / (1 << 20) / seconds);
    return 0;
}
