// host_calls.cpp - a clock_gettime in the platform's table that adds the
// steps a test made, a flush that finds the disk full, and the wait for a
// tick of the file system's clock.
#include "host_calls.h"

#include "platform/platform_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

long long g_step_ns = 0;
int (*g_real)(clockid_t, struct timespec *) = nullptr;

int stepped_clock_gettime(clockid_t clock, struct timespec *t) {
    int r = g_real(clock, t);
    if (r != 0 || (clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME)) return r;
    long long ns = (long long)t->tv_sec * 1000000000LL + t->tv_nsec + g_step_ns;
    t->tv_sec = (time_t)(ns / 1000000000LL);
    t->tv_nsec = (long)(ns % 1000000000LL);
    return 0;
}

int flush_disk_full(FILE *) {
    errno = ENOSPC;
    return EOF;
}

// Each test starts with the host's own calls.
struct HostReset : ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override {
        g_step_ns = 0;
        plat_syscall_reset();
    }
};

void reset_at_test_end() {
    static bool listening = false;
    if (listening) return;
    ::testing::UnitTest::GetInstance()->listeners().Append(new HostReset);
    listening = true;
}

}  // namespace

struct dos_file *full_disk_file(const char *path) {
    reset_at_test_end();
    struct dos_file *f = dos_open(path, "w");
    if (f) plat_syscall_set("fflush", (plat_syscall_ptr)flush_disk_full, nullptr);
    return f;
}

void step_clock(long long ns) {
    reset_at_test_end();
    if (g_step_ns == 0) {
        g_real = (int (*)(clockid_t, struct timespec *))plat_syscall_real("clock_gettime");
        plat_syscall_set("clock_gettime", (plat_syscall_ptr)stepped_clock_gettime, nullptr);
    }
    g_step_ns += ns;
}

// A probe file beside the test trees, its time stamp set to now until the
// stamp differs from the first: the tick has passed.
void wait_fs_tick(void) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/untwine-tick-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    unlink(name.data());
    struct stat first, now;
    int r = fstat(fd, &first);
    do {
        sched_yield();
        r = r == 0 ? futimens(fd, nullptr) : r;
        r = r == 0 ? fstat(fd, &now) : r;
    } while (r == 0 && now.st_mtim.tv_sec == first.st_mtim.tv_sec &&
             now.st_mtim.tv_nsec == first.st_mtim.tv_nsec);
    close(fd);
    if (r != 0) throw std::runtime_error("time stamp of the probe file");
}

void settle_cache(void) {
    wait_fs_tick();
    step_clock(120 * 1000 * 1000LL);
}
