// test_log.cpp - the lines of the action log and a failed write.
#include "log/log.h"
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "ui/ui.h"

#include "case_name.h"
#include "harness.h"
#include "host_calls.h"
#include "start_fixture.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string now_text() {
    char t[DOS_TIME_TEXT];
    dos_time_text(dos_now(), t);
    return t;
}

// The start directory is C:\WORK; logging is on.
struct Log : StartInWork {
    std::string start_dir;
    uint16_t flags = OPT_LOG;

    void SetUp() override {
        StartInWork::SetUp();
        if (HasFatalFailure()) return;
        start_dir = state.start_dir;
    }
    void TearDown() override {
        close_log();
        con_test_input(nullptr);
    }
    std::string log_text() { return read_file(tree.at("C/WORK/") + log_name); }

    // Logs the actions and returns what reached the file at once (before
    // any close), with every time text replaced by <T> once it has been
    // checked to be the time of the call.
    template <class F> std::string logged(F actions) {
        for (int attempt = 0; attempt < 5; attempt++) {
            std::string before = now_text();
            actions();
            std::string after = now_text();
            std::string text = log_text();
            if (before != after) continue;  // a second passed: try again
            std::string out;
            size_t at = 0, hit;
            while ((hit = text.find(before, at)) != std::string::npos) {
                out += text.substr(at, hit - at) + "<T>";
                at = hit + before.size();
            }
            return out + text.substr(at);
        }
        ADD_FAILURE() << "the clock kept moving";
        return "";
    }
};

namespace {
int g_syncs;
int (*g_real_fsync)(int);
int counting_fsync(int fd) {
    ++g_syncs;
    return g_real_fsync(fd);
}
}  // namespace

// Each line reaches the disk as it is written, its host line too, so that
// an action reported done keeps its line through a power cut; in test
// mode nothing is synced.
TEST_F(Log, EachLineIsSyncedAsItIsWrittenButInTestMode) {
    ASSERT_EQ(open_log(start_dir.c_str()), 0);
    g_syncs = 0;
    g_real_fsync = plat_syscall_swap("fsync", counting_fsync);
    EXPECT_EQ(log_action(&flags, LOG_DELETE, "\\DOCS\\A.TXT", ""), 0);
    EXPECT_EQ(g_syncs, 1);
    EXPECT_EQ(log_action(&flags, LOG_DELETE, "\\DOCS\\AN~X.TXT", "", "/docs/a n.txt"), 0);
    EXPECT_EQ(g_syncs, 3);
    uint16_t test = OPT_LOG | OPT_TEST;
    EXPECT_EQ(log_action(&test, LOG_RENAME, "\\DOCS\\B.TXT", "C.TXT", "/x -> /y"), 0);
    EXPECT_EQ(g_syncs, 3);
    plat_syscall_reset();
    EXPECT_NE(log_text().find("\\DOCS\\AN~X.TXT deleted: "), std::string::npos);
    EXPECT_NE(log_text().find("\n host: /docs/a n.txt\n"), std::string::npos);
}

TEST_F(Log, DeletionAndRenameLinesReachTheFileAtOnce) {
    ASSERT_EQ(open_log(start_dir.c_str()), 0);
    EXPECT_STREQ(log_name, "UNTWINE0.LOG");
    std::string text = logged([&] {
        log_action(&flags, LOG_DELETE, "\\DOCS\\A.TXT", "");
        log_action(&flags, LOG_RENAME, "\\DOCS\\B.TXT", "C.TXT");
        log_action(&flags, LOG_RENAME, "\\X\\D.TXT", "\\Y\\D.TXT");
    });
    EXPECT_EQ(text, "\\DOCS\\A.TXT deleted: <T>"
                    "\\DOCS\\B.TXT renamed to C.TXT: <T>"
                    "\\X\\D.TXT renamed to \\Y\\D.TXT: <T>");
    EXPECT_EQ(now_text().size(), 25u);  // 24 characters and the line end
}

TEST_F(Log, LinesLongerThanTheBufferAreWrittenInFull) {
    ASSERT_EQ(open_log(start_dir.c_str()), 0);
    const std::string p80 = "\\" + std::string(79, 'A');
    const std::string p94 = "\\" + std::string(93, 'B');  // 94 + 10 + 25 = 129: fits
    const std::string p95 = "\\" + std::string(94, 'C');  // one more: 130
    const std::string n12 = "ABCDEFGH.TXT";
    std::string text = logged([&] {
        log_action(&flags, LOG_DELETE, p94.c_str(), "");
        log_action(&flags, LOG_DELETE, p95.c_str(), "");
        log_action(&flags, LOG_RENAME, p80.c_str(), p80.c_str());
        log_action(&flags, LOG_RENAME, p80.c_str(), n12.c_str());
    });
    EXPECT_EQ(text, p94 + " deleted: <T>" + p95 + " deleted: <T>" + p80 + " renamed to " + p80 +
                        ": <T>" + p80 + " renamed to " + n12 + ": <T>");
}

TEST_F(Log, ASecondOpenTakesTheNextNameAndLeavesTheFirstEmpty) {
    ASSERT_EQ(open_log(start_dir.c_str()), 0);
    ASSERT_EQ(open_log(start_dir.c_str()), 0);
    EXPECT_STREQ(log_name, "UNTWINE1.LOG");
    log_action(&flags, LOG_DELETE, "\\A", "");
    EXPECT_EQ(read_file(tree.at("C/WORK/UNTWINE0.LOG")), "");
    EXPECT_NE(read_file(tree.at("C/WORK/UNTWINE1.LOG")), "");
    close_log();
    close_log();  // closed at most once: a second call does nothing
    EXPECT_EQ(log_file, nullptr);
}

const char *const WARNING = " UNTWINE - Warning: Unable to write to log-file\n"
                            " Abort program [y/n] (default is y) ? ";

TEST_F(Log, AFailedWriteAnsweredNoGoesOnWithoutTheLog) {
    log_file = full_disk_file("FULL.LOG");
    ASSERT_NE(log_file, nullptr);
    flags = OPT_LOG | OPT_CONFIRM;
    con_test_input("n\n");
    CaptureStdout();
    int r = log_action(&flags, LOG_DELETE, "\\A.TXT", "");
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, std::string(WARNING) + "n\b\n UNTWINE continues, without logging actions...\n");
    EXPECT_EQ(log_file, nullptr);
    EXPECT_EQ(flags, OPT_CONFIRM);
}

// y and Enter alone leave the decision to end the run to the caller:
// -1, with the log and its flag as they were and nothing printed after
// the answer.
TEST_F(Log, AFailedWriteAnsweredYesAsksTheCallerToEndTheRun) {
    for (const char *answer : {"y\n", "\n", ""}) {
        struct dos_file *full = full_disk_file("FULL.LOG");
        ASSERT_NE(full, nullptr);
        log_file = full;
        flags = OPT_LOG;
        con_test_input(answer);
        CaptureStdout();
        int r = log_action(&flags, LOG_RENAME, "\\A.TXT", "B.TXT");
        std::string out = GetCapturedStdout();
        EXPECT_EQ(r, -1) << testing::PrintToString(answer);
        EXPECT_EQ(out, std::string(WARNING) + (answer[0] == 'y' ? "y\b\n" : "\n"))
            << testing::PrintToString(answer);
        EXPECT_EQ(log_file, full);
        EXPECT_EQ(flags, OPT_LOG);
        close_log();
    }
}

}  // namespace
