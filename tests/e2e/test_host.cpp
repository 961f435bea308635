// test_host.cpp - what a user of the host expects of any program: --help,
// -h and --version, a hint when a target is written as a host path, a
// failed write to standard output reported as an error, and no screen
// sequences on a terminal that cannot take them.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string USAGE = USAGE_TEXT;

// --help and -h: the usage text, then the switches it does not list.
const std::string HELP =
    USAGE + " -t              : Test mode: report every action, perform none\n" +
    " -c              : Compare copies of equal size, mark identical ones\n\n" +
    " environment:\n"
    " UNTWINE_DRIVE_<L>=dir : drive L: is the host directory dir (C: is / by default)\n"
    " UNTWINE_CWD_<L>=\\path : the current directory of drive L: at start\n"
    " UNTWINE_THREADS=n     : the threads of the run (1: one thread alone)\n"
    " TZ                    : the time zone of the times shown and logged\n\n"
    " --help, -h: this text; --version: the version.  See man untwine.\n";

const std::string ERROR_NOTE = "\n NOTE: An error occurred during the execution of UNTWINE!\n"
                               " If you suspect that this is a bug, please let me know.\n";

const std::string HINT =
    " UNTWINE takes DOS paths such as '\\DIR\\SUB' (quoted for the shell); drive L: is the"
    " host directory in UNTWINE_DRIVE_<L> (C: is / by default); see untwine(1).\n";

std::string no_access(const std::string &path) {
    return " " + path + ": UNTWINE cannot access this directory.\n";
}

std::string show(const std::vector<std::string> &args) {
    std::string s = "untwine";
    for (auto &a : args) s += " " + a;
    return s;
}

RunOptions in_work() {
    RunOptions o;
    o.cwd = "C/WORK";
    return o;
}

}  // namespace

namespace {

struct HelpCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string err = "";
};
void PrintTo(const HelpCase &c, std::ostream *os) { *os << c.name; }

std::vector<HelpCase> help_cases() {
    return {
        {"Help", {"--help"}, HELP, 0},
        {"ShortHelp", {"-h"}, HELP, 0},
        {"Version", {"--version"}, "untwine 1.2.0\n", 0},
        {"VersionBeforeAnything", {"--version", "r", "-x"}, "untwine 1.2.0\n", 0},
        {"VersionMisspelt",
         {"--versions"},
         BANNER + USAGE,
         2,
         "untwine: no command r, p or ?: --versions\n"},
        {"HelpAfterTheCommand",
         {"r", "--help"},
         BANNER + USAGE,
         2,
         "untwine: unknown switch --help\n"},
        {"ShortHelpAfterTheCommand",
         {"r", "-h"},
         BANNER + USAGE,
         2,
         "untwine: unknown switch -h\n"},
    };
}

}  // namespace

// Asked for in the command's place they answer at once, before the banner
// and whatever follows; anywhere else, or spelt otherwise, they stay the
// usage errors they always were, each with its cause.
struct HelpAndVersion : ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpAndVersion, AnswerOnlyInTheCommandsPlace) {
    const HelpCase &c = GetParam();
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    RunResult r = run_untwine(tree, c.args, in_work());
    EXPECT_EQ(r.status, c.status) << show(c.args);
    EXPECT_EQ(r.out, c.out) << show(c.args);
    EXPECT_EQ(r.err, c.err) << show(c.args);
}

INSTANTIATE_TEST_SUITE_P(Host, HelpAndVersion, ::testing::ValuesIn(help_cases()), CaseName());

// Neither needs a drive, and on a terminal neither clears the screen.
TEST(Host, HelpAndVersionNeedNoDriveNorClearTheScreen) {
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    // no drive is needed to answer them
    RunOptions nowhere = in_work();
    nowhere.map_d = false;
    nowhere.env.push_back({"UNTWINE_DRIVE_C", tree.d});
    RunResult r = run_untwine(tree, {"--version"}, nowhere);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "untwine 1.2.0\n");

    // on a terminal the screen is not cleared
    PtySession s;
    ASSERT_TRUE(s.start(tree, {"--help"}, in_work()));
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.output.find('\033'), std::string::npos) << s.output;
    EXPECT_NE(s.output.find(" commands:\r\n"), std::string::npos) << s.output;
}

namespace {

struct HintCase {
    const char *name;
    std::vector<std::string> args;
    std::string refused;
    std::string err;
};
void PrintTo(const HintCase &c, std::ostream *os) { *os << c.name; }

std::vector<HintCase> hint_cases() {
    return {
        {"AbsoluteHostPath", {"r", "/tmp"}, "/TMP", HINT},
        {"RelativeHostPath", {"p", "-t", "sub/dir"}, "SUB/DIR", HINT},
        {"DriveAndSlash", {"r", "d:/x"}, "/X", HINT},
        {"NoSlashNoHint", {"r", "\\NOSUCH"}, "\\NOSUCH", ""},
    };
}

}  // namespace

// A '/' in a target is no DOS path: the refusal stays as it was, and one
// line on the error stream says how paths and drives are written.
struct HostPath : ::testing::TestWithParam<HintCase> {};

TEST_P(HostPath, GetsAHint) {
    const HintCase &c = GetParam();
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    make_dirs(tree.at("C/TMP"));
    RunResult r = run_untwine(tree, c.args, in_work());
    EXPECT_EQ(r.status, 1) << show(c.args);
    std::string extra =
        c.args[1] == "-t" ? " Test mode enabled: No delete, rename, or update will be performed.\n"
                          : "";
    EXPECT_EQ(r.out, BANNER + extra + no_access(c.refused) + ERROR_NOTE) << show(c.args);
    EXPECT_EQ(r.err, c.err) << show(c.args);
}

INSTANTIATE_TEST_SUITE_P(Host, HostPath, ::testing::ValuesIn(hint_cases()), CaseName());

namespace {

struct FullCase {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }

const FullCase FULL_CASES[] = {
    {"PurgeInTestMode", {"p", "-t", "\\"}},
    {"Purge", {"p", "-p", "\\T"}},  // at end of input the default keeps the file
    {"Duplicates", {"r", "-p", "\\T"}},
    {"Version", {"--version"}},
    {"UsageError", {"x"}},  // a usage error too
};

}  // namespace

// Output lost to a full disk is no success: the run ends through the exit
// with status 1, the error named on the error stream, the work files gone
// and no file touched.
struct FullDisk : ::testing::TestWithParam<FullCase> {};

TEST_P(FullDisk, OnStandardOutputIsAnError) {
    const std::vector<std::string> &args = GetParam().args;
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    write_file(tree.at("C/T/A/SAME.TXT"), "a");
    write_file(tree.at("C/T/B/SAME.TXT"), "b");
    write_file(tree.at("C/T/OLD.BAK"), "x");
    const std::string full = " UNTWINE cannot write to standard output: No space left on device\n";
    RunOptions o = in_work();
    o.stdout_path = "/dev/full";
    o.input = "d\n1\n";
    RunResult r = run_untwine(tree, args, o);
    EXPECT_EQ(r.status, 1) << show(args);
    EXPECT_EQ(r.err, full) << show(args);
    EXPECT_EQ(list_tree(tree.at("C")),
              (std::vector<std::string>{"T/", "T/A/", "T/A/SAME.TXT", "T/B/", "T/B/SAME.TXT",
                                        "T/OLD.BAK", "WORK/"}))
        << show(args);
}

INSTANTIATE_TEST_SUITE_P(Host, FullDisk, ::testing::ValuesIn(FULL_CASES), CaseName());

namespace {

struct TermCase {
    const char *name;
    const char *term;  // nullptr: TERM not set
    bool sequences;
};
void PrintTo(const TermCase &c, std::ostream *os) { *os << c.name; }

const TermCase TERM_CASES[] = {
    {"Dumb", "dumb", false}, {"NoneNamed", nullptr, false}, {"Xterm", "xterm", true}};

}  // namespace

// A terminal of no known type, or none named at all, gets no clear-screen
// and no cursor sequence; a known one gets them.
struct TermTypes : ::testing::TestWithParam<TermCase> {};

TEST_P(TermTypes, NoScreenSequencesForADumbTerminal) {
    const TermCase &c = GetParam();
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    const char *what = c.term ? c.term : "no TERM";
    RunOptions o = in_work();
    if (c.term)
        o.env.push_back({"TERM", c.term});
    else
        o.unset.push_back("TERM");
    PtySession s;
    ASSERT_TRUE(s.start(tree, {"r"}, o)) << what;
    EXPECT_EQ(s.wait_exit(), 0) << what;
    EXPECT_NE(s.output.find(" Thank you for using UNTWINE!"), std::string::npos) << what << "\n"
                                                                                 << s.output;
    EXPECT_EQ(s.output.find('\033') != std::string::npos, c.sequences) << what << "\n" << s.output;
}

INSTANTIATE_TEST_SUITE_P(Host, TermTypes, ::testing::ValuesIn(TERM_CASES), CaseName());
