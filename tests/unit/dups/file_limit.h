// file_limit.h - a full disk for one test: the process may not write any
// file past a size, and such a write fails (EFBIG) instead of killing it.
#ifndef UNTWINE_TEST_FILE_LIMIT_H
#define UNTWINE_TEST_FILE_LIMIT_H

#include <csignal>
#include <sys/resource.h>

struct FileSizeLimit {
    struct rlimit saved {};
    void (*saved_handler)(int) = SIG_DFL;
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        saved_handler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit r = saved;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, saved_handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
};

#endif
