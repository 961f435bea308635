// test_log.cpp - the log file of -l: which name it takes, where it is
// made, what a deletion writes into it, and when it cannot be made.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string ERROR_NOTE = "\n NOTE: An error occurred during the execution of UNTWINE!\n"
                               " If you suspect that this is a bug, please let me know.\n";
const std::string CLOSING = "\n Thank you for using UNTWINE!\n";
const std::string ASK = " Delete file? (Yes/No/All/Dir/Quit) [y/n/a/d/q] : ";

const std::string START = BANNER;

std::string logging(const std::string &name) { return " Logging actions in " + name + ".\n"; }
std::string log_of(int n) { return "UNTWINE" + std::to_string(n) + ".LOG"; }

// The time text at the end of every line.
const std::string TIME =
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n";

struct LogRun : ::testing::Test {
    TempTree tree;
    void SetUp() override {
        make_dirs(tree.at("C/WORK"));
        make_dirs(tree.at("D/X"));
    }
    RunResult run(const std::vector<std::string> &args, const std::string &input = "") {
        RunOptions o;
        o.cwd = "C/WORK";
        o.input = input;
        o.env.push_back({"UNTWINE_CWD_D", "\\X"});
        RunResult r = run_untwine(tree, args, o);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    std::string work(const std::string &name) { return tree.at("C/WORK/" + name); }
};

}  // namespace

namespace {

struct FreeNameCase {
    const char *name;
    std::vector<int> files, dirs;
    int expect;
};
void PrintTo(const FreeNameCase &c, std::ostream *os) { *os << c.name; }

std::vector<FreeNameCase> free_name_cases() {
    return {
        {"NoneThere", {}, {}, 0},
        {"ZeroAndTwoTaken", {0, 2}, {}, 1},
        {"ZeroIsADirectory", {}, {0}, 1},
        {"AllButNine", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}, 9},
        {"AllButZero", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 0},
        {"AllTen", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, 0},
    };
}

}  // namespace

// The first free name is taken, whatever follows it; a directory counts
// as taken; with all ten present UNTWINE0.LOG is emptied and used again.
struct LogName : LogRun, ::testing::WithParamInterface<FreeNameCase> {};

TEST_P(LogName, TheFirstFreeIsTaken) {
    const FreeNameCase &c = GetParam();
    TempTree t;
    make_dirs(t.at("C/WORK"));
    for (int n : c.files) write_file(t.at("C/WORK/" + log_of(n)), "old " + std::to_string(n));
    for (int n : c.dirs) make_dirs(t.at("C/WORK/" + log_of(n)));
    RunResult r = run_untwine(t, {"?", "-l"}, "", "C/WORK");
    std::string what = "expecting " + log_of(c.expect);
    EXPECT_EQ(r.status, 3) << what;
    EXPECT_TRUE(r.out.starts_with(START + logging(log_of(c.expect)) + " usage:")) << what;
    EXPECT_EQ(read_file(t.at("C/WORK/" + log_of(c.expect))), "") << what;
    for (int n : c.files) {
        if (n == c.expect) continue;
        EXPECT_EQ(read_file(t.at("C/WORK/" + log_of(n))), "old " + std::to_string(n)) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(LogRun, LogName, ::testing::ValuesIn(free_name_cases()), CaseName());

TEST_F(LogRun, EachLogSwitchOpensAFurtherFile) {
    RunResult r = run({"?", "-l", "-lx"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.out.starts_with(START + logging(log_of(0)) + logging(log_of(1)))) << r.out;
    EXPECT_TRUE(exists(work(log_of(0))));
    EXPECT_TRUE(exists(work(log_of(1))));
    EXPECT_FALSE(exists(work(log_of(2))));
}

// A usage error after -l leaves the log on disk.
TEST_F(LogRun, ALaterUsageErrorKeepsTheLog) {
    RunResult r = run({"?", "-l", "-X"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.starts_with(START + logging(log_of(0)) + " usage: UNTWINE")) << r.out;
    EXPECT_EQ(read_file(work(log_of(0))), "");
}

// The log lies in the directory start_dir names when -l is read.
TEST_F(LogRun, TheDriveArgumentBeforeTheSwitchDecidesWhere) {
    RunResult r = run({"?", "-l", "D:"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(exists(work(log_of(0))));
    EXPECT_FALSE(exists(tree.at("D/X/" + log_of(0))));

    TempTree t2;
    make_dirs(t2.at("C/WORK"));
    make_dirs(t2.at("D/X"));
    RunOptions o;
    o.cwd = "C/WORK";
    o.env.push_back({"UNTWINE_CWD_D", "\\X"});
    r = run_untwine(t2, {"?", "D:", "-l"}, o);
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.out.starts_with(START + logging(log_of(0)))) << r.out;
    EXPECT_TRUE(exists(t2.at("D/X/" + log_of(0))));
    EXPECT_FALSE(exists(t2.at("C/WORK/" + log_of(0))));
}

TEST_F(LogRun, ALogThatCannotBeCreated) {
    // Two host names for one DOS name: neither is visible, and the name
    // cannot be created either.
    write_file(work("UNTWINE0.LOG"), "a");
    write_file(work("untwine0.log"), "b");
    RunResult r = run({"?", "-l"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, START + "UNTWINE0.LOG: UNTWINE cannot open this file.\n" + ERROR_NOTE);
    EXPECT_EQ(read_file(work("UNTWINE0.LOG")), "a");

    // All ten taken and UNTWINE0.LOG a directory.
    TempTree t;
    make_dirs(t.at("C/WORK/UNTWINE0.LOG"));
    for (int n = 1; n <= 9; n++) write_file(t.at("C/WORK/" + log_of(n)), "keep");
    r = run_untwine(t, {"?", "-l"}, "", "C/WORK");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, START + " UNTWINE0.LOG: UNTWINE cannot open this file.\n" + ERROR_NOTE);
    for (int n = 1; n <= 9; n++) EXPECT_EQ(read_file(t.at("C/WORK/" + log_of(n))), "keep");
}

// A deletion writes its line with the path as the purge names it; test
// mode writes the same line and keeps the file.
TEST_F(LogRun, DeletionsAreLoggedWithTheirTime) {
    write_file(work("A.BAK"), "x");
    write_file(work("SUB/B.BAK"), "y");
    RunResult r = run({"p", "-l", "-p"}, "y\ny\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(exists(work("A.BAK")));
    std::string text = read_file(work(log_of(0)));
    EXPECT_TRUE(std::regex_match(text, std::regex("\\\\WORK\\\\A\\.BAK deleted: " + TIME +
                                                  "\\\\WORK\\\\SUB\\\\B\\.BAK deleted: " + TIME)))
        << text;

    write_file(work("C.BAK"), "z");
    r = run({"p", "-t", "-l", "-p"}, "y\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(work("C.BAK")));
    text = read_file(work(log_of(1)));
    EXPECT_TRUE(std::regex_match(text, std::regex("\\\\WORK\\\\C\\.BAK deleted: " + TIME))) << text;
}

// Every line reaches the file when it is written: a run killed at the
// next question keeps the line of the deletion before it.
TEST_F(LogRun, AKilledRunKeepsTheLinesWrittenSoFar) {
    write_file(work("A.BAK"), "x");
    write_file(work("B.BAK"), "y");
    PtySession s;
    RunOptions o;
    o.cwd = "C/WORK";
    ASSERT_TRUE(s.start(tree, {"p", "-l", "-p"}, o));
    ASSERT_TRUE(s.wait_for(ASK));
    s.send("y\r");
    ASSERT_TRUE(s.wait_for("B.BAK\r\n" + ASK));
    s.signal(SIGKILL);
    EXPECT_EQ(s.wait_exit(), 128 + SIGKILL);
    EXPECT_FALSE(exists(work("A.BAK")));
    EXPECT_TRUE(exists(work("B.BAK")));
    std::string text = read_file(work(log_of(0)));
    EXPECT_TRUE(std::regex_match(text, std::regex("\\\\WORK\\\\A\\.BAK deleted: " + TIME))) << text;
}

// The log this run writes is never a duplicate nor offered by the purge,
// as the work files are not: deleted or overwritten it would lose the
// record of the run.  A log of the same name elsewhere is a file like any.
TEST_F(LogRun, TheRunsOwnLogIsNeverOffered) {
    write_file(work("SUB/UNTWINE0.LOG"), "an old log\n");
    write_file(work("SUB/UNTWINE1.LOG"), "another\n");
    write_file(work("UNTWINE1.LOG"), "another\n");
    // the duplicates job: UNTWINE1.LOG is offered, the run's UNTWINE0.LOG not
    RunResult r = run({"r", "-l"}, "q\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(logging(log_of(0))), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("< UNTWINE1.LOG >"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("UNTWINE0.LOG >"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(work("UNTWINE0.LOG")), "");

    // the purge: the old log in SUB is offered and deleted, the run's own
    // (now UNTWINE2.LOG, the first free name) neither offered nor counted
    r = run({"p", "-l", "-p", "-iUNTW*.LOG"}, "a\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(logging(log_of(2))), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\\WORK\\UNTWINE2.LOG"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" \\WORK\\UNTWINE0.LOG deleted.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" \\WORK\\SUB\\UNTWINE0.LOG deleted.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n 4 file(s) processed in 2 directories.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(work("UNTWINE2.LOG")));
    EXPECT_FALSE(exists(work("SUB/UNTWINE0.LOG")));
    std::string log = read_file(work("UNTWINE2.LOG"));
    EXPECT_TRUE(std::regex_match(
        log, std::regex("(\\\\WORK\\\\(SUB\\\\)?UNTWINE[01]\\.LOG deleted: " + TIME + "){4}")))
        << log;
}
