// test_terminal_screen.cpp - what the screen of a terminal shows: a question
// stopped (Ctrl-Z, SIGTSTP) and continued is asked again with what had been
// typed, none of it lost; the status line of the scan leaves nothing of a
// longer path behind on a wide screen; the long help and the dialogue's
// help pause after each screenful on a low one.
#include "case_name.h"
#include "harness.h"
#include "terminal_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <grp.h>
#include <sys/stat.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

const char PROMPT[] = " [h]elp [i]gnore [u]pdate [d]el [r]en [a]gain [q]uit (Default: [i]) ? ";
const char PAUSE[] = " Press any key to continue...";

// Valgrind carries out no stop signal's default action.
bool stops_are_real() { return wrapper_words().empty(); }

// ---- stopped and continued at a question ------------------------------

// Each kind of question: the steps to it (a text to wait for, then what to
// send), the question's line, what is typed before the stop and how it
// shows, and what is typed after the continue with the line that proves
// the earlier keys counted.  Ctrl-Z is typed in one write with the keys
// before it; SIGTSTP comes from outside once they show.
struct StopCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> steps;
    const char *question;
    const char *typed;
    const char *shown;
    int sig;  // 0: Ctrl-Z typed
    const char *after;
    const char *proof;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

const StopCase STOP_CASES[] = {
    {"GroupPromptCtrlZ", {}, PROMPT, "d", "d\b", 0, "\r", " Which files to delete? "},
    {"GroupPromptSigtstp", {}, PROMPT, "d", "d\b", SIGTSTP, "\r", " Which files to delete? "},
    {"KeyPauseCtrlZ", {{PROMPT, "h\r"}}, PAUSE, "", "", 0, " ", PROMPT},
    {"AreYouSureCtrlZ",
     {{PROMPT, "d\r"}, {" Which files to delete? ", "1\r"}},
     " Are you sure? [y/n] (default is [n]) ",
     "y",
     "y\b",
     0,
     "\r",
     " \\WORK\\B\\SAME.TXT deleted.\r\n"},
    {"ListOfNumbersCtrlZ",
     {{PROMPT, "d\r"}},
     " Which files to delete? ",
     "1",
     "1",
     0,
     "\r",
     " Delete \\WORK\\B\\SAME.TXT.\r\n"},
    {"ListOfNumbersSigtstp",
     {{PROMPT, "d\r"}},
     " Which files to delete? ",
     "1",
     "1",
     SIGTSTP,
     "\r",
     " Delete \\WORK\\B\\SAME.TXT.\r\n"},
    {"NewNameCtrlZ",
     {{PROMPT, "r\r"}, {" Which file to rename? ", "1\r"}},
     " New name (including path) ? ",
     "NEW",
     "NEW",
     0,
     ".TXT\r",
     " Renamed \\WORK\\B\\SAME.TXT to NEW.TXT.\r\n"},
};

struct StopAtAQuestion : ::testing::TestWithParam<StopCase> {};

TEST_P(StopAtAQuestion, AsksAgainKeepingWhatWasTyped) {
    const StopCase &c = GetParam();
    if (!stops_are_real()) GTEST_SKIP() << "no stop signal stops a program under the wrapper";
    TempTree tree;
    write_file(tree.at("C/WORK/A/SAME.TXT"), "a\n");
    write_file(tree.at("C/WORK/B/SAME.TXT"), "b\n");
    RunOptions o;
    o.cwd = "C/WORK";
    const struct termios user = fresh_pty_settings();
    PtySession s;
    ASSERT_TRUE(s.start_job(tree, {"r"}, o, &user));
    size_t at = 0;
    for (const auto &step : c.steps) {
        ASSERT_TRUE(wait_after(s, at, step.first)) << since(s, at);
        ASSERT_TRUE(wait_key_mode(s));
        at = s.output.size();
        s.send(step.second);
    }
    ASSERT_TRUE(wait_after(s, at, c.question)) << since(s, at);
    ASSERT_TRUE(wait_key_mode(s));
    at = s.output.find(c.question, at);
    if (c.sig) {
        s.send(c.typed);
        ASSERT_TRUE(wait_after(s, at, std::string(c.question) + c.shown)) << since(s, at);
        s.signal(c.sig);
    } else {
        s.send(std::string(c.typed) + "\x1a");  // in one write: the keys still come first
    }
    ASSERT_TRUE(s.wait_job_stopped()) << since(s, at);
    struct termios stopped_mode;
    ASSERT_TRUE(s.settings(&stopped_mode));
    EXPECT_EQ(stopped_mode.c_lflag, user.c_lflag);  // the terminal given back as it was

    size_t stopped = s.output.size();
    s.resume();
    const std::string again = "\r" + std::string(c.question) + c.shown;
    ASSERT_TRUE(wait_after(s, stopped, again)) << since(s, stopped);
    ASSERT_TRUE(wait_key_mode(s));
    size_t asked = s.output.find(again, stopped) + again.size();
    s.send(c.after);
    EXPECT_TRUE(wait_after(s, asked, c.proof)) << since(s, asked);
    EXPECT_EQ(s.output.find("Invalid", asked), std::string::npos) << since(s, asked);
    s.send("\x03");  // a break at whatever question follows ends the run
    EXPECT_EQ(s.wait_exit(), 0) << since(s, asked);
    struct termios end;
    ASSERT_TRUE(s.settings(&end));
    EXPECT_EQ(end.c_lflag, user.c_lflag);
}

INSTANTIATE_TEST_SUITE_P(Terminal, StopAtAQuestion, ::testing::ValuesIn(STOP_CASES), CaseName());

// ---- the status line on a wide screen ----------------------------------

// A screen of 100 or 200 columns shows a deep path in full, then a short
// one: every status line, written over the one before from the start of
// the screen's line, leaves exactly its own text there.
struct WideStatusLine : ::testing::TestWithParam<unsigned short> {};

TEST_P(WideStatusLine, LeavesNothingOfALongerPathBehind) {
    const unsigned short cols = GetParam();
    TempTree tree;
    std::string host = tree.at("C/WORK/T"), dos = "\\WORK\\T";
    for (int i = 0; dos.size() + 9 + 15 <= (size_t)cols; i++) {
        std::string name = "D" + std::to_string(1000000 + i);
        host += "/" + name;
        dos += "\\" + name;
    }
    make_dirs(host);
    make_dirs(tree.at("C/WORK/U"));
    ASSERT_GT(dos.size(), 64u + 10u);  // past the field that DOS filled

    RunOptions o;
    o.cwd = "C/WORK";
    o.columns = cols;
    PtySession s;
    ASSERT_TRUE(s.start(tree, {"r"}, o));
    EXPECT_EQ(s.wait_exit(), 0);
    size_t from = s.output.find(CURSOR_OFF), to = s.output.find(CURSOR_ON, from);
    ASSERT_NE(to, std::string::npos) << s.output;
    from += sizeof CURSOR_OFF - 1;

    std::string row;  // the screen's line, as the lines leave it
    std::vector<std::string> shown;
    for (size_t at = from, end; at < to; at = end + 1) {
        end = s.output.find('\r', at);
        ASSERT_LE(end, to);
        std::string line = s.output.substr(at, end - at);
        EXPECT_LE(line.size(), (size_t)cols) << line;
        if (row.size() < line.size()) row.resize(line.size(), ' ');
        row.replace(0, line.size(), line);
        std::string visible = row.substr(0, row.find_last_not_of(' ') + 1);
        std::string text = line.substr(0, line.find_last_not_of(' ') + 1);
        EXPECT_EQ(visible, text);
        shown.push_back(text);
    }
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[shown.size() - 2], " Now searching " + dos);  // in full: it fits
    EXPECT_EQ(shown.back(), " Now searching \\WORK\\U");
}

INSTANTIATE_TEST_SUITE_P(Terminal, WideStatusLine, ::testing::Values<unsigned short>(100, 200),
                         [](const ::testing::TestParamInfo<unsigned short> &p) {
                             return "Columns" + std::to_string(p.param);
                         });

// A directory the walk cannot enter, named on the error stream while the
// status line shows on the same screen: the status line is ended first and
// stays above the error, which never lands over it.
TEST(SharedScreen, AnErrorOfTheWalkNeverLandsOverTheStatusLine) {
    if (geteuid() != 0) GTEST_SKIP() << "the user who may not enter it is made by root";
    TempTree tree;
    write_file(tree.at("C/WORK/T/A/SAME.TXT"), "a");
    write_file(tree.at("C/WORK/T/B/SAME.TXT"), "b");
    make_dirs(tree.at("C/WORK/T/SECRET"));
    ASSERT_EQ(chmod(tree.root.c_str(), 0755), 0);
    ASSERT_EQ(chmod(tree.at("C/WORK").c_str(), 0777), 0);  // for the work files
    ASSERT_EQ(chmod(tree.at("C/WORK/T/SECRET").c_str(), 0700), 0);
    RunOptions o;
    o.cwd = "C/WORK";
    o.before_exec = [] {  // nobody's ids: \T\SECRET may not be entered
        return setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
               setresuid(65534, 65534, 65534) != 0;
    };
    PtySession s;
    ASSERT_TRUE(s.start(tree, {"r", "T"}, o));
    ASSERT_TRUE(s.wait_for("(Default: [i]) ? ")) << s.output;
    s.send("q\r");
    EXPECT_EQ(s.wait_exit(), 1);
    // the status line of \T\B, its carriage return, then a line end of
    // its own before the error
    EXPECT_NE(s.output.find(" Now searching \\WORK\\T\\B\r\r\n\\WORK\\T\\SECRET: Permission "
                            "denied\r\n"),
              std::string::npos)
        << s.output;
}

// ---- help on a low screen ------------------------------------------------

// The lines written before each key pause of a help, from its first line
// on (or from the line after the pause before): never more than the
// screen holds above the pause's own line.  The long help has its own
// pause after its second part; the dialogue's help ends with one.
struct HelpCase {
    const char *name;
    std::vector<std::string> args;
    const char *keys;   // at the group's prompt, or nullptr
    const char *first;  // the help's first line
    unsigned short rows;
    std::vector<size_t> lines;  // before each pause
    int status;
};
void PrintTo(const HelpCase &c, std::ostream *os) { *os << c.name; }

const HelpCase HELP_CASES[] = {
    {"LongHelpAt80x10", {"?"}, nullptr, " usage: untwine cmd", 10, {9, 9, 2}, 3},
    {"LongHelpAt80x24", {"?"}, nullptr, " usage: untwine cmd", 24, {20}, 3},
    {"LongHelpHeightUntold", {"?"}, nullptr, " usage: untwine cmd", 0, {20}, 3},
    {"DialogueHelpAt80x10", {"r"}, "h\r", " [i]gnore     :", 10, {9, 3}, 0},
    {"DialogueHelpAt80x24", {"r"}, "h\r", " [i]gnore     :", 24, {12}, 0},
};

struct HelpOnAScreen : ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpOnAScreen, PausesAfterEachScreenful) {
    const HelpCase &c = GetParam();
    TempTree tree;
    write_file(tree.at("C/WORK/A/SAME.TXT"), "a\n");
    write_file(tree.at("C/WORK/B/SAME.TXT"), "b\n");
    RunOptions o;
    o.cwd = "C/WORK";
    o.rows = c.rows;
    PtySession s;
    ASSERT_TRUE(s.start(tree, c.args, o));
    if (c.keys) {
        ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
        ASSERT_TRUE(wait_key_mode(s));
        s.send(c.keys);
    }
    ASSERT_TRUE(s.wait_for(c.first)) << s.output;
    size_t from = s.output.find(c.first);
    std::vector<size_t> lines;
    for (size_t k = 0; k < c.lines.size(); k++) {
        ASSERT_TRUE(wait_after(s, from, PAUSE)) << since(s, from);
        size_t pause = s.output.find(PAUSE, from);
        std::string screen = s.output.substr(from, pause - from);
        lines.push_back((size_t)std::count(screen.begin(), screen.end(), '\n'));
        ASSERT_TRUE(wait_key_mode(s));
        s.send(" ");
        // the pause's line blanked, then the next screenful
        const std::string blank = "\r" + std::string(34, ' ') + "\r\n";
        ASSERT_TRUE(wait_after(s, pause, blank)) << since(s, pause);
        from = s.output.find(blank, pause) + blank.size();
    }
    EXPECT_EQ(lines, c.lines) << s.output;
    if (c.keys) {
        ASSERT_TRUE(wait_after(s, from, PROMPT)) << since(s, from);
        EXPECT_EQ(since(s, from).find(PAUSE), std::string::npos) << since(s, from);
        ASSERT_TRUE(wait_key_mode(s));
        s.send("q\r");
    }
    EXPECT_EQ(s.wait_exit(), c.status) << since(s, from);
    EXPECT_EQ(since(s, from).find(PAUSE), std::string::npos) << since(s, from);
}

INSTANTIATE_TEST_SUITE_P(Terminal, HelpOnAScreen, ::testing::ValuesIn(HELP_CASES), CaseName());

}  // namespace
