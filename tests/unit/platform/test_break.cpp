// test_break.cpp - Ctrl-Break: signals, checking, and a vanished reader.
//
// The break state belongs to the whole process and a handler never returns,
// so every case runs in a child process and reports through its exit status.
#include "harness.h"
#include "platform/platform.h"
#include "platform/platform_test.h"

#include <csignal>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <cerrno>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exit status of body run in a child (0 when it returns), 128 + signal when
// a signal ended it, -1 when it still ran after 5 seconds (then killed).
int in_child(const std::function<void()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return reap_child(pid, 5000);
}

void exit_40() { _exit(40); }

int handled;  // in the child: how often the handler ran
void count_break() { ++handled; }

struct BreakSignal : ::testing::TestWithParam<int> {};

TEST_P(BreakSignal, IsNoticedByAPollWithCheckingOn) {
    const int sig = GetParam();
    int st = in_child([sig] {
        brk_install(exit_40);
        brk_set_checking(1);
        raise(sig);  // only recorded: the process goes on
        brk_poll();
        _exit(1);
    });
    EXPECT_EQ(st, 40) << "signal " << sig;
}

INSTANTIATE_TEST_SUITE_P(Break, BreakSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return "SIG" + std::string(sigabbrev_np(p.param));
                         });

TEST(Break, WithCheckingOffOnlyConsoleCallsNoticeIt) {
    int st = in_child([] {
        brk_install(count_break);
        raise(SIGINT);
        brk_poll();  // checking starts off
        if (handled != 0) _exit(1);
        brk_poll_console();
        if (handled != 1) _exit(2);
        brk_poll_console();  // handled once only
        brk_set_checking(1);
        brk_poll();
        if (handled != 1) _exit(3);
        brk_set_checking(0);
        raise(SIGTERM);
        con_puts("");  // console output looks too
        if (handled != 2) _exit(4);
        raise(SIGINT);
        brk_set_checking(1);
        dos_alloc_fail_after(-1);
        dos_free(dos_alloc(1));  // and with checking on, other calls do
        _exit(handled == 3 ? 0 : 5);
    });
    EXPECT_EQ(st, 0);
}

// A break must wake a waiting read or sleep at once; with SA_RESTART the
// child would wait for ever and be killed.
TEST(Break, WakesWaitingInputAndSleep) {
    const std::function<void()> waits[] = {
        [] { con_getkey(); },
        [] {
            char buf[8];
            con_read_word(buf, sizeof buf);
        },
        [] { con_read_number(); },
        [] { con_sleep_ms(60000); },
    };
    for (size_t i = 0; i < sizeof waits / sizeof waits[0]; ++i) {
        int ready[2], input[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(input), 0);  // input that never comes, never ends
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(input[0], 0);
            con_test_input(nullptr);
            brk_install(exit_40);
            if (write(ready[1], "r", 1) != 1) _exit(2);
            waits[i]();
            _exit(1);
        }
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        kill(pid, SIGINT);
        int st = -1;
        for (int waited = 0; waited < 5000; waited += 5) {
            if (waitpid(pid, &st, WNOHANG) == pid) break;
            usleep(5000);
            st = -1;
        }
        if (st == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 40) << "wait " << i;
        close(ready[0]);
        close(ready[1]);
        close(input[0]);
        close(input[1]);
    }
}

void ignore_signal(int) {}

TEST(Break, SleepOutlastsOtherSignals) {
    int st = in_child([] {
        struct sigaction sa = {};
        sa.sa_handler = ignore_signal;  // no SA_RESTART: the sleep's wait sees EINTR
        sigaction(SIGALRM, &sa, nullptr);
        brk_install(exit_40);
        struct itimerval it = {{0, 10000}, {0, 10000}};  // every 10 ms
        setitimer(ITIMER_REAL, &it, nullptr);
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        con_sleep_ms(200);
        clock_gettime(CLOCK_MONOTONIC, &b);
        long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
        _exit(ms >= 200 ? 0 : 1);
    });
    EXPECT_EQ(st, 0);
}

// Standard output whose reader has gone, as in "untwine r | head -1".
void stdout_to_closed_pipe() {
    int p[2];
    if (pipe(p) != 0) _exit(9);
    close(p[0]);
    dup2(p[1], 1);
    close(p[1]);
}

TEST(Break, LostStandardOutputIsAHangUpHandledOnce) {
    int st = in_child([] {
        stdout_to_closed_pipe();
        brk_install(count_break);
        con_puts("x");  // EPIPE: the run must end through the handler
        if (handled != 1) _exit(1);
        con_printf("%s", "y");  // the handler's own output: dropped
        con_putc('z');
        con_clear_screen();
        brk_poll_console();
        _exit(handled == 1 ? 0 : 2);
    });
    EXPECT_EQ(st, 0);  // not killed by SIGPIPE either
}

TEST(Break, HangUpBeforeInstallIsKeptForTheHandler) {
    int st = in_child([] {
        stdout_to_closed_pipe();
        con_puts("x");  // no handler yet: only recorded
        brk_install(exit_40);
        brk_poll();  // checking off
        brk_poll_console();
        _exit(1);
    });
    EXPECT_EQ(st, 40);
}

TEST(Break, FullDiskIsNoHangUp) {
    int st = in_child([] {
        int fd = open("/dev/full", O_WRONLY);
        if (fd < 0) _exit(0);  // nothing to show without the device
        dup2(fd, 1);
        brk_install(exit_40);
        con_puts("x");
        con_puts("y");
        brk_poll_console();
        _exit(0);
    });
    EXPECT_EQ(st, 0);
}

}  // namespace

namespace {

// ---- breaks held back while an action runs -------------------------------

TEST(Break, AHoldKeepsTheBreakUntilItsRelease) {
    int st = in_child([] {
        brk_install(count_break);
        brk_set_checking(1);
        brk_hold();
        raise(SIGINT);
        brk_poll();
        brk_poll_console();
        con_puts("");
        dos_free(dos_alloc(1));
        if (handled != 0) _exit(1);
        brk_hold();  // holds nest
        brk_release();
        if (handled != 0) _exit(2);
        brk_release();
        if (handled != 1) _exit(3);
        brk_release();  // one release too many changes nothing
        raise(SIGTERM);
        brk_poll();
        _exit(handled == 2 ? 0 : 4);
    });
    EXPECT_EQ(st, 0);
}

TEST(Break, AHoldFirstHandsOverABreakThatCameBefore) {
    int st = in_child([] {
        brk_install(count_break);
        raise(SIGINT);
        brk_hold();  // checking off: the hold looks all the same
        if (handled != 1) _exit(1);
        brk_release();
        _exit(handled == 1 ? 0 : 2);
    });
    EXPECT_EQ(st, 0);
}

// A question asked while the break is held (a failed log write asks one)
// hands the break over: the user is not kept waiting for a key.
TEST(Break, AQuestionWhileHeldHandsItOver) {
    int st = in_child([] {
        brk_install(exit_40);
        brk_set_checking(1);
        brk_hold();
        raise(SIGINT);
        con_test_input("y\n");
        con_getkey();
        _exit(1);
    });
    EXPECT_EQ(st, 40);
}

// SIGQUIT from outside is a break like the others; SIGXFSZ is ignored, so
// a write past the file-size limit fails with EFBIG instead of a kill.
TEST(Break, QuitIsABreakAndTheFileSizeSignalIsIgnored) {
    int st = in_child([] {
        brk_install(exit_40);
        brk_set_checking(1);
        raise(SIGXFSZ);
        raise(SIGQUIT);
        brk_poll();
        _exit(1);
    });
    EXPECT_EQ(st, 40);
    st = in_child([] {
        brk_install(exit_40);
        struct rlimit rl = {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(0);
        FILE *f = tmpfile();
        if (!f) _exit(5);
        char block[8192] = {};
        ssize_t w = write(fileno(f), block, sizeof block);  // cut at the limit
        if (w != 4096) _exit(2);
        errno = 0;
        w = write(fileno(f), block, 1);
        _exit(w == -1 && errno == EFBIG ? 0 : 3);
    });
    EXPECT_EQ(st, 0);
}

}  // namespace
