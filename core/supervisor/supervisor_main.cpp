// The supervisor program of scripts that end with the program that runs them (see
// core/script_supervisor.hpp). Started by ProcessRunner without copying the program:
//
//   nimbrel-storage-supervisor PARENT-PID OUTPUT-PATH SOFT-LIMIT HARD-LIMIT EXECUTABLE [ARG...]
//
// with its own process group, standard output and error on the run's output file and descriptor
// 3 the launch-error pipe. The limits ("-" for none) are the descriptor limit the script gets; the
// script gets our environment.
//
//   nimbrel-storage-supervisor keep
//
// runs the keeper of a program's scripts instead (core/script_keeper_loop.hpp), on the socket at
// descriptor 3.

#include <cstdlib>
#include <cstring>

#include "core/script_keeper_loop.hpp"
#include "core/script_supervisor.hpp"

extern char** environ;

namespace {

bool readNumber(const char* text, unsigned long long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nimbrel::supervisor;
    if (argc == 2 && std::strcmp(argv[1], "keep") == 0) nimbrel::keeper::run();
    if (argc < 6) return 127;
    unsigned long long parent = 0;
    if (!readNumber(argv[1], parent)) return 127;
    rlimit limit{};
    const rlimit* childLimit = nullptr;
    unsigned long long soft = 0;
    unsigned long long hard = 0;
    if (std::strcmp(argv[3], "-") != 0 && readNumber(argv[3], soft) && readNumber(argv[4], hard)) {
        limit.rlim_cur = static_cast<rlim_t>(soft);
        limit.rlim_max = static_cast<rlim_t>(hard);
        childLimit = &limit;
    }
    ::fcntl(launchErrorFd, F_SETFD, FD_CLOEXEC);
    run(argv[5], argv + 5, environ, static_cast<pid_t>(parent), argv[2], childLimit);
}
