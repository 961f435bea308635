// test_break.cpp - Ctrl-C, SIGTERM and SIGHUP under a pseudo-terminal:
// the break message, the closing text, status 0, the work files gone and
// the terminal as it was.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// On the terminal every line end arrives as CR LF.
const std::string BREAK_TAIL = "\033[H\033[2J Well, that was an abrupt landing ...\r\n"
                               "\r\n Thank you for using UNTWINE!\r\n";
const std::string CURSOR_ON = "\033[?25h";

// The settings a fresh pseudo-terminal starts with, which is what the
// session's terminal had before the program touched it.
struct termios fresh_settings() {
    return fresh_pty_settings();
}

void expect_same_settings(const struct termios &a, const struct termios &b,
                          const std::string &what) {
    EXPECT_EQ(a.c_iflag, b.c_iflag) << what;
    EXPECT_EQ(a.c_oflag, b.c_oflag) << what;
    EXPECT_EQ(a.c_cflag, b.c_cflag) << what;
    EXPECT_EQ(a.c_lflag, b.c_lflag) << what;
    EXPECT_EQ(0, memcmp(a.c_cc, b.c_cc, sizeof a.c_cc)) << what;
}

// The three ways a break arrives.
struct Way {
    const char *name;
    const char *keys;  // typed on the terminal, or nullptr
    int sig;           // sent to the process, or 0
};
const Way WAYS[] = {
    {"Ctrl-C", "\x03", 0},
    {"SIGTERM", nullptr, SIGTERM},
    {"SIGHUP", nullptr, SIGHUP},
};

// Waits until the program reads a key: the terminal is in key mode (no
// line editing, no echo).  The prompt is written before that, and a break
// must find the program waiting for the key.  The short settle after it
// lets the read start, which follows the switch to key mode at once.
bool wait_key_mode(PtySession &s) {
    for (int i = 0; i < 1000; i++) {
        struct termios t;
        if (tcgetattr(s.slave, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0) {
            usleep(20000);
            return true;
        }
        usleep(5000);
    }
    return false;
}

void PrintTo(const Way &w, std::ostream *os) { *os << w.name; }

void send_break(PtySession &s, const Way &w) {
    if (w.keys)
        s.send(w.keys);
    else
        s.signal(w.sig);
}

struct Break : ::testing::Test {
    TempTree tree;
    const struct termios before = fresh_settings();
    RunOptions opts() {
        RunOptions o;
        o.cwd = "C/WORK";
        return o;
    }
    void SetUp() override { make_dirs(tree.at("C/WORK")); }
};

}  // namespace

// At the key pause of the long help (inside the exit for status 3) a
// break ends the run with status 0 instead; part 3 never comes.
struct BreakAtTheHelpPause : Break, ::testing::WithParamInterface<Way> {};

TEST_P(BreakAtTheHelpPause, EndsWithStatusZero) {
    const Way &w = GetParam();
    PtySession s;
    ASSERT_TRUE(s.start(tree, {"?"}, opts())) << w.name;
    ASSERT_TRUE(s.wait_for("Press any key to continue...")) << w.name;
    ASSERT_TRUE(wait_key_mode(s)) << w.name;
    size_t at = s.output.size();
    send_break(s, w);
    EXPECT_EQ(s.wait_exit(), 0) << w.name;
    std::string tail = s.output.substr(at);
    EXPECT_EQ(tail, BREAK_TAIL + CURSOR_ON) << w.name;
    struct termios after;
    tcgetattr(s.slave, &after);
    expect_same_settings(before, after, w.name);
}

INSTANTIATE_TEST_SUITE_P(Break, BreakAtTheHelpPause, ::testing::ValuesIn(WAYS),
                         [](const ::testing::TestParamInfo<Way> &p) {
                             return test_name_of(p.param.name);
                         });

// In the dialogue of the duplicates job: the work files in the start
// directory are deleted and the log keeps its (empty) file.
struct BreakAtTheGroupPrompt : Break, ::testing::WithParamInterface<Way> {};

TEST_P(BreakAtTheGroupPrompt, RemovesTheWorkFiles) {
    const Way &w = GetParam();
    write_file(tree.at("C/WORK/A/SAME.TXT"), "1");
    write_file(tree.at("C/WORK/B/SAME.TXT"), "2");
    PtySession s;
    ASSERT_TRUE(s.start(tree, {"r", "-l"}, opts())) << w.name;
    ASSERT_TRUE(s.wait_for("(Default: [i]) ? ")) << w.name;
    ASSERT_TRUE(wait_key_mode(s)) << w.name;
    EXPECT_TRUE(exists(tree.at("C/WORK/UNTWINE$.SRT"))) << w.name;
    size_t at = s.output.size();
    send_break(s, w);
    EXPECT_EQ(s.wait_exit(), 0) << w.name;
    EXPECT_EQ(s.output.substr(at), BREAK_TAIL + CURSOR_ON) << w.name;
    std::vector<std::string> left = list_dir(tree.at("C/WORK"));
    EXPECT_EQ(left, (std::vector<std::string>{"A", "B", "UNTWINE0.LOG"})) << w.name;
    EXPECT_EQ(read_file(tree.at("C/WORK/UNTWINE0.LOG")), "") << w.name;
    unlink(tree.at("C/WORK/UNTWINE0.LOG").c_str());
    struct termios after;
    tcgetattr(s.slave, &after);
    expect_same_settings(before, after, w.name);
}

INSTANTIATE_TEST_SUITE_P(Break, BreakAtTheGroupPrompt, ::testing::ValuesIn(WAYS),
                         [](const ::testing::TestParamInfo<Way> &p) {
                             return test_name_of(p.param.name);
                         });

// At the purge's question, with the target on another drive: status 0
// all the same, and the file offered stays.
TEST_F(Break, AtThePurgeQuestionOnAnotherDrive) {
    write_file(tree.at("D/OLD.BAK"), "x");
    PtySession s;
    ASSERT_TRUE(s.start(tree, {"p", "d:"}, opts()));
    ASSERT_TRUE(s.wait_for("[y/n/a/d/q] : "));
    ASSERT_TRUE(wait_key_mode(s));
    size_t at = s.output.size();
    s.send("\x03");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.output.substr(at), BREAK_TAIL + CURSOR_ON);
    EXPECT_TRUE(exists(tree.at("D/OLD.BAK")));
}
