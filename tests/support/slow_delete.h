// slow_delete.h - a deletion that waits, in the middle of its system
// call, for a break sent from outside: the test seam of the platform
// (plat_delete_hook), which only code can set.
//
// held_break_in_delete forks: the child gets the break handler `on_break`
// and runs `action`, whose deletion stops right before the file goes and
// tells the parent; the parent sends SIGINT and waits.  The child's
// handler reports through its exit status; the status of the child is
// returned (128 + signal when a signal ended it, -1 after 10 s).
#ifndef UNTWINE_TEST_SLOW_DELETE_H
#define UNTWINE_TEST_SLOW_DELETE_H

#include "harness.h"
#include "platform/platform.h"
#include "platform/console/console.h"
#include "platform/ahead/ahead.h"
#include "platform/files/files.h"
#include "platform/platform_test.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace slow_delete {

inline int &ready_fd() {
    static int fd = -1;
    return fd;
}

// In the child, inside dos_delete: the parent is told, and the deletion
// waits until the break has been recorded (the signal handler only
// records it).  SIGINT stays blocked from before the word to the wait, so
// it cannot come in between and be missed.
inline void wait_for_break() {
    sigset_t brk, old;
    sigemptyset(&brk);
    sigaddset(&brk, SIGINT);
    sigprocmask(SIG_BLOCK, &brk, &old);
    if (write(ready_fd(), "d", 1) != 1) _exit(98);
    sigset_t wait = old;
    sigdelset(&wait, SIGINT);
    while (!brk_pending()) sigsuspend(&wait);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

inline int held_break_in_delete(void (*on_break)(void), const std::function<void()> &action) {
    int p[2];
    if (pipe(p) != 0) return -2;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        ready_fd() = p[1];
        brk_install(on_break);
        brk_set_checking(1);
        plat_delete_hook = wait_for_break;
        action();
        _exit(97);  // the handler never ran
    }
    close(p[1]);
    char c;
    if (read(p[0], &c, 1) == 1) kill(pid, SIGINT);
    close(p[0]);
    return reap_child(pid, 10000);
}

}  // namespace slow_delete

#endif
