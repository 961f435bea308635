// timer.cpp - runs one command and records its wall time and peak memory.
//
//   bench_timer RESULT_FILE COMMAND [ARGS...]
//
// The command inherits standard input, output and error, so the caller
// redirects them.  One line is appended to RESULT_FILE:
// "<elapsed ns> <peak resident KiB> <exit status>".  The peak is the largest
// of the command and every process it waited for (a pipeline run through a
// shell counts its biggest member), as getrusage reports it for children.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_timer RESULT_FILE COMMAND [ARGS...]\n");
        return 2;
    }
    FILE *out = std::fopen(argv[1], "a");
    if (!out) {
        std::fprintf(stderr, "bench_timer: %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "bench_timer: fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "bench_timer: %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            std::fprintf(stderr, "bench_timer: wait: %s\n", std::strerror(errno));
            return 2;
        }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    long long ns = (t1.tv_sec - t0.tv_sec) * 1000000000LL + (t1.tv_nsec - t0.tv_nsec);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::fprintf(out, "%lld %ld %d\n", ns, ru.ru_maxrss, code);
    return std::fclose(out) == 0 ? 0 : 2;
}
