// test_cmdline.cpp - start-up, the command line and the texts at exit,
// run through the real binary.  The purge on an empty tree shows the
// target and template the command line made, and ends at once.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string USAGE = USAGE_TEXT;

const std::string HELP_12 =
    " usage: untwine cmd [ [drive:]path ] [ -<sw1>.. -<swn> ]  \n"
    "\n"
    " (default is current drive and directory)\n"
    "\n"
    " commands:\n"
    " r\t: UNTWINE searches for duplicate files, i.e. files with the same name\n"
    "\t  'FILENAME.EXT' appearing in different subdirs on the disk.  For each\n"
    "\t  file, you may take actions, like deleting one or more copies of the\n"
    "\t  file, updating older copies with a newer one (or vice-versa).\n"
    " p\t: UNTWINE scans the path, searching for files matching a search\n"
    "\t  template which you may modify using -i switch (default is *.BAK).\n"
    " ?\t: UNTWINE prints these instructions.\n"
    "\n"
    " switches:\n"
    " -p\t: Suppress additional Prompting on delete\n"
    " -l\t: UNTWINE logs all deleted and renamed (moved) files in UNTWINEn.LOG\n"
    "\t  where n is 0..9; if all exist, UNTWINE overwrites UNTWINE0.LOG\n"
    " -i[TEMPLATE]   : You specify to UNTWINE which files to search for.  You\n"
    "\t  may use wildcards (*, ?).  Default is *.* (all files)\n"
    "\n";

const std::string PRESS = " Press any key to continue...\r" + std::string(34, ' ') + "\n";

const std::string HELP_3 = " examples:\n"
                           "\tUNTWINE p \\\t(purge *.BAK files on entire current disk)\n"
                           "\tUNTWINE p D:\t(purge *.BAK files on entire disk in D:\n"
                           "\tUNTWINE r -p -l \\apps\n"
                           "\t\t(handle duplicate files in subdir apps on current drive; \n"
                           "\t\t Suppress prompting 'Are you sure' on delete, log actions.)\n";

const std::string LONG_HELP = HELP_12 + PRESS + HELP_3;

const std::string ERROR_NOTE = "\n NOTE: An error occurred during the execution of UNTWINE!\n"
                               " If you suspect that this is a bug, please let me know.\n";
const std::string CLOSING = "\n Thank you for using UNTWINE!\n";
const std::string NO_CONFIRM = " Additional prompting on Delete suppressed.\n";
const std::string TEST_MODE =
    " Test mode enabled: No delete, rename, or update will be performed.\n";

std::string no_access(const std::string &path) {
    return " " + path + ": UNTWINE cannot access this directory.\n";
}

std::string purge_head(const std::string &where, const std::string &tmpl = "*.BAK") {
    return " Now Purging " + where + " ...\n Now searching for files matching " + tmpl + "\n";
}

// Directories of the tree every case starts from: C:\WORK is the start
// directory, D:\X the current directory of D:.
const char *const DIRS[] = {
    "C/WORK/SUB1/SUB2",
    "C/WORK/SUB2",
    "C/WORK/ONLY/SUB9",
    "C/APPS",
    "C/A",
    "C/B",
    "C/SUB",
    "C/AAAAAAAA",
    "D/X/SUB",
    "D/Y",
};

struct Cmdline : ::testing::Test {
    TempTree tree;
    void SetUp() override {
        for (const char *d : DIRS) make_dirs(tree.at(d));
    }
    RunResult run(const std::vector<std::string> &args, const std::string &cwd = "C/WORK",
                  const std::string &cwd_d = "\\X") {
        RunOptions o;
        o.cwd = cwd;
        o.env.push_back({"UNTWINE_CWD_D", cwd_d});
        RunResult r = run_untwine(tree, args, o);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
};

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;  // after the banner
    int status;
    std::string cwd = "C/WORK";
    std::string err = "";  // the error stream: a usage error's cause
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string show(const std::vector<std::string> &args) {
    std::string s = "UNTWINE";
    for (auto &a : args) s += " " + a;
    return s;
}

}  // namespace

namespace {

std::vector<Case> usage_cases() {
    const std::string W = "C/WORK";
    const std::string NO_COMMAND = "untwine: no command r, p or ?";
    return {
        {"NoArguments", {}, USAGE, 2, W, NO_COMMAND + "\n"},
        {"UnknownCommand", {"x"}, USAGE, 2, W, NO_COMMAND + ": x\n"},
        {"CommandOfTwoLetters", {"rr"}, USAGE, 2, W, NO_COMMAND + ": rr\n"},
        {"EmptyCommand", {""}, USAGE, 2, W, NO_COMMAND + ": \n"},
        // the command is checked first
        {"UnknownCommandBeforeASwitch", {"x", "-l"}, USAGE, 2, W, NO_COMMAND + ": x\n"},
        // switch letters are lower case
        {"UpperCaseSwitch", {"r", "-L"}, USAGE, 2, W, "untwine: unknown switch -L\n"},
        {"LoneDash", {"r", "-"}, USAGE, 2, W, "untwine: unknown switch -\n"},
        {"UnknownSwitch", {"r", "-x"}, USAGE, 2, W, "untwine: unknown switch -x\n"},
        // switches count also for ?
        {"UpperCaseSwitchAfterHelp", {"?", "-P"}, USAGE, 2, W, "untwine: unknown switch -P\n"},
        {"UnknownSwitchAmongOthers",
         {"r", "-p", "-q", "-t"},
         NO_CONFIRM + USAGE,
         2,
         W,
         "untwine: unknown switch -q\n"},
        // one character more than a host name may have
        {"TemplateLongerThanAHostName",
         {"p", "-i" + std::string(252, 'a') + ".txt"},
         USAGE,
         2,
         W,
         "untwine: a template has at most 255 characters\n"},
        {"TwoDrives",
         {"r", "d:", "e:"},
         USAGE,
         2,
         W,
         "untwine: no target may follow a drive: e:\n"},
        // nothing after a drive
        {"TargetAfterADrive",
         {"r", "c:", "\\APPS"},
         USAGE,
         2,
         W,
         "untwine: no target may follow a drive: \\APPS\n"},
        {"TargetAfterADrivePath",
         {"r", "\\APPS", "d:sub", "X"},
         USAGE,
         2,
         W,
         "untwine: no target may follow a drive: X\n"},
        {"DigitForADrive", {"r", "1:"}, USAGE, 2, W, "untwine: no drive 1:\n"},
        {"SignForADrive", {"r", "@:"}, USAGE, 2, W, "untwine: no drive @:\n"},
        // a cause with control bytes in it is shown escaped
        {"ControlBytesInASwitch",
         {"r", "-\x1b]0;x\x07"},
         USAGE,
         2,
         W,
         "untwine: unknown switch -\\x1b]0;x\\x07\n"},
    };
}

}  // namespace

// Everything a usage error can be: its cause in one line on the error
// stream, the usage text after whatever the arguments before the fault
// printed, and nothing after it is looked at.
struct UsageError : Cmdline, ::testing::WithParamInterface<Case> {};

TEST_P(UsageError, PrintsTheUsageAndMakesNoLog) {
    const Case &c = GetParam();
    RunResult r = run(c.args, c.cwd);
    EXPECT_EQ(r.status, c.status) << show(c.args);
    EXPECT_EQ(r.out, BANNER + c.out) << show(c.args);
    EXPECT_EQ(r.err, c.err) << show(c.args);
    EXPECT_EQ(list_dir(tree.at("C/WORK")),
              (std::vector<std::string>{"ONLY", "SUB1", "SUB2"}));  // no log made
}

INSTANTIATE_TEST_SUITE_P(Cmdline, UsageError, ::testing::ValuesIn(usage_cases()), CaseName());

namespace {

std::vector<Case> target_cases() {
    return {
        {"Purge", {"p"}, purge_head("C:\\WORK"), 0},
        {"UpperCaseCommand", {"P"}, purge_head("C:\\WORK"), 0},
        {"Template", {"p", "-i*.txt"}, purge_head("C:\\WORK", "*.TXT"), 0},
        {"EmptyTemplate", {"p", "-i"}, purge_head("C:\\WORK", ""), 0},
        {"TemplateOfEleven",
         {"p", "-iABCDEFG.TXT"},
         purge_head("C:\\WORK", "ABCDEFG.TXT"),
         0},  // 13
        {"TemplateOfTwelve",
         {"p", "-iabcdefgh.txt"},
         purge_head("C:\\WORK", "ABCDEFGH.TXT"),
         0},  // a full 8.3 name
        // as long as a host name may be: shown in upper case too
        {"TemplateOfAHostNameLength",
         {"p", "-i" + std::string(251, 'a') + ".txt"},
         purge_head("C:\\WORK", std::string(251, 'A') + ".TXT"),
         0},
        {"LongTemplateShowsInUpperCase",
         {"p", "-iAnnual Report*.docx"},
         purge_head("C:\\WORK", "ANNUAL REPORT*.DOCX"),
         0},
        {"LastTemplateCounts", {"p", "-i*.txt", "-ia?.b"}, purge_head("C:\\WORK", "A?.B"), 0},
        {"SwitchTwice", {"p", "-p", "-p"}, NO_CONFIRM + NO_CONFIRM + purge_head("C:\\WORK"), 0},
        {"SwitchesWithMoreLetters",
         {"p", "-tx", "-pp"},
         TEST_MODE + NO_CONFIRM + purge_head("C:\\WORK"),
         0},
        {"LastTargetCounts", {"p", "\\A", "\\B"}, purge_head("C:\\B"), 0},
        {"LowerCaseTarget", {"p", "\\apps"}, purge_head("C:\\APPS"), 0},
        {"RelativeTargetsJoin", {"p", "SUB1", "SUB2"}, purge_head("C:\\WORK\\SUB1\\SUB2"), 0},
        {"DriveAfterATarget", {"p", "\\APPS", "D:"}, purge_head("D:\\X"), 0},
        {"SameDriveAfterATarget", {"p", "\\APPS", "C:"}, purge_head("C:\\APPS"), 0},
        {"StartDrive", {"p", "c:"}, purge_head("C:\\WORK"), 0},
        {"RelativeTargetAtTheRoot",
         {"p", "SUB"},
         purge_head("C:\\SUB"),
         0,
         "C"},  // no doubled backslash
        {"Root", {"p", "\\"}, purge_head("C:\\"), 0},
        {"DriveAndRelativePath", {"p", "d:sub"}, purge_head("D:\\X\\SUB"), 0},
        {"DriveAndAbsolutePath", {"p", "d:\\y"}, purge_head("D:\\Y"), 0},
        {"DriveBetweenSwitches",
         {"p", "-p", "d:", "-t"},
         NO_CONFIRM + TEST_MODE + purge_head("D:\\X"),
         0},
    };
}

}  // namespace

// The target the command line makes, as the purge reports it.
struct Target : Cmdline, ::testing::WithParamInterface<Case> {};

TEST_P(Target, AndTemplateAsThePurgeReportsThem) {
    const Case &c = GetParam();
    RunResult r = run(c.args, c.cwd);
    EXPECT_EQ(r.status, c.status) << show(c.args);
    EXPECT_TRUE(r.out.starts_with(BANNER + c.out)) << show(c.args) << "\n" << r.out;
    EXPECT_TRUE(r.out.ends_with(CLOSING)) << show(c.args) << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cmdline, Target, ::testing::ValuesIn(target_cases()), CaseName());

namespace {

std::vector<Case> inaccessible_cases() {
    const std::string deep = "\\" + std::string(85, 'q');
    return {
        {"HelpWithATarget", {"?", "\\NOSUCH"}, no_access("\\NOSUCH"), 1},  // no help
        {"RelativeNoSuch", {"p", "nosuch"}, no_access("NOSUCH"), 1},
        {"NoSuchBetweenOthers", {"p", "\\A", "\\NOSUCH", "\\B"}, no_access("\\NOSUCH"), 1},
        // tested against the current directory, not against \WORK\ONLY
        {"RelativeToTheCurrentDirectory", {"p", "ONLY", "SUB9"}, no_access("SUB9"), 1},
        {"NoSuchOnAnotherDrive", {"p", "d:nosuch"}, no_access("NOSUCH"), 1},
        {"NoSuchBelowAnotherDrive",
         {"p", "-p", "d:\\x\\nosuch"},
         NO_CONFIRM + no_access("\\X\\NOSUCH"),
         1},
        {"LongerThanEighty", {"p", deep}, no_access("\\" + std::string(85, 'Q')), 1},
    };
}

}  // namespace

// A target that does not exist, or one that would not fit in 80
// characters, is refused with the path as given; the error note follows.
struct Inaccessible : Cmdline, ::testing::WithParamInterface<Case> {};

TEST_P(Inaccessible, TargetIsRefusedAsGiven) {
    const Case &c = GetParam();
    RunResult r = run(c.args, c.cwd);
    EXPECT_EQ(r.status, c.status) << show(c.args);
    EXPECT_EQ(r.out, BANNER + c.out + ERROR_NOTE) << show(c.args);
}

INSTANTIATE_TEST_SUITE_P(Cmdline, Inaccessible, ::testing::ValuesIn(inaccessible_cases()),
                         CaseName());

TEST_F(Cmdline, NineTargetsWithinTheLimitJoinPastIt) {
    const std::string a8 = "AAAAAAAA";
    std::vector<std::string> nine = {"p"};
    for (int i = 0; i < 9; i++) nine.push_back(a8);  // \AAAAAAAA x 9: 81
    // each is typed within the limit and tested against the current
    // directory, so all nine are joined (81 characters) and reach the
    // walk, which finds no such directory
    RunResult r = run(nine, "C");
    std::string path;
    for (int i = 0; i < 9; i++) path += "\\" + a8;
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with(BANNER + purge_head("C:" + path))) << r.out;
    EXPECT_TRUE(r.out.ends_with("ERROR - Cannot access directory " + path + ".\n" + ERROR_NOTE))
        << r.out;
}

// A current directory of any length is the start directory, at start-up
// and in the drive step alike: 79 and 80 characters with the drive, and
// far more.
TEST_F(Cmdline, CurrentDirectoriesOfAnyLengthAreTheStartDirectory) {
    std::string p77;
    for (int i = 0; i < 8; i++) p77 += "\\DDDDDDDD";  // 72
    std::string p78 = p77 + "\\EEEEE";                // 78: "C:" + 78 = 80
    p77 += "\\EEEE";                                  // 77
    std::string host77 = p77, host78 = p78;
    for (auto *h : {&host77, &host78})
        for (auto &ch : *h)
            if (ch == '\\') ch = '/';
    std::string p200 = p78, host200 = host78;
    while (p200.size() < 200) {
        p200 += "\\FFFFFFFF";
        host200 += "/FFFFFFFF";
    }
    for (const char *drive : {"C", "D"})
        for (const std::string *h : {&host77, &host78, &host200}) make_dirs(tree.at(drive + *h));

    RunResult r = run({"p"}, "C" + host77);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(BANNER + purge_head("C:" + p77))) << r.out;

    for (const std::string *p : {&p78, &p200}) {
        std::string host = *p;
        for (auto &ch : host)
            if (ch == '\\') ch = '/';
        r = run({"p", "-l"}, "C" + host);
        EXPECT_EQ(r.status, 0) << *p;
        EXPECT_TRUE(r.out.starts_with(std::string(BANNER) + " Logging actions in UNTWINE0.LOG.\n" +
                                      purge_head("C:" + *p)))
            << r.out;
        EXPECT_TRUE(exists(tree.at("C" + host + "/UNTWINE0.LOG"))) << *p;
    }

    r = run({"p", "d:"}, "C/WORK", p77);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(BANNER + purge_head("D:" + p77))) << r.out;

    r = run({"p", "d:"}, "C/WORK", p200);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(BANNER + purge_head("D:" + p200))) << r.out;
}

// A drive that is not there passes the command line; the walk reports it,
// naming the variable that would map it.
TEST_F(Cmdline, AnAbsentDriveFailsInTheWalk) {
    RunResult r = run({"r", "q:"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with(std::string(BANNER) + " Now resolving Q:\\WORK")) << r.out;
    EXPECT_TRUE(r.out.ends_with("ERROR: Cannot set disk as Q:\n" + ERROR_NOTE)) << r.out;
    // and the variable that would map it
    EXPECT_EQ(r.err,
              "UNTWINE: drive Q: is not mapped (set UNTWINE_DRIVE_Q to its host directory)\n");
    EXPECT_EQ(list_dir(tree.at("C/WORK")),
              (std::vector<std::string>{"ONLY", "SUB1", "SUB2"}));  // work files gone
}

TEST_F(Cmdline, LongHelpWaitsForAKeyBeforeItsLastPart) {
    RunResult r = run({"?"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, BANNER + LONG_HELP);
    EXPECT_EQ(r.err, "");

    r = run({"?", "-p", "-t", "d:"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, BANNER + NO_CONFIRM + TEST_MODE + LONG_HELP);
}

// Without a drive that holds the working directory the platform says so
// on the error stream and the program ends before its banner.
TEST_F(Cmdline, NoDriveForTheWorkingDirectory) {
    RunOptions o;
    o.cwd = "C/WORK";
    o.map_d = false;
    o.env.push_back({"UNTWINE_DRIVE_C", tree.d});
    RunResult r = run_untwine(tree, {"?"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}
