// test_bad_input_args.cpp - bad input on the command line and in the
// standard streams the program is started with: target paths at and past
// the 80-character limit, templates that cannot match or do not fit, and
// standard input, output or error closed from the start.  Every case checks
// the message, the status, and that nothing but what the user chose changed.
#include "test_bad_input.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace bad;

namespace {

const time_t T0 = 778773789;  // Mon Sep 05 14:03:09 1994 UTC

// n components of eight D's: 9 n characters.
std::string d_path(int n) {
    std::string p;
    for (int i = 0; i < n; i++) p += "\\DDDDDDDD";
    return p;
}
std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

std::string show(const std::vector<std::string> &args) {
    std::string s = "UNTWINE";
    for (auto &a : args) s += " " + a;
    return s.size() > 120 ? s.substr(0, 120) + "..." : s;
}

// The paths of the target table, all of them real directories on C:.
const std::string P79 = d_path(8) + "\\EEEEEE";
const std::string P80 = d_path(8) + "\\EEEEEEE";
const std::string P80S = d_path(8) + "\\FFFFFFF";  // 80, with a subdirectory
const std::string P81 = d_path(8) + "\\EEEEEEEE";
const std::string P300 = d_path(33) + "\\EE";

struct Targets : ::testing::Test {
    TempTree tree;
    void SetUp() override {
        make_dirs(tree.at("C/WORK"));
        for (const std::string &p : {P79, P80, P81, P300}) {
            write_file(tree.at("C" + host_of(p) + "/A.BAK"), "x");
            set_mtime(tree.at("C" + host_of(p) + "/A.BAK"), T0);
        }
        write_file(tree.at("C" + host_of(P80S) + "/S/B.BAK"), "y");
    }
};

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;  // after the banner
    std::string err;
    int status;
    std::string cwd = "C/WORK";
    std::vector<std::string> changed = {};
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

void check(TempTree &tree, const Case &c) {
    SCOPED_TRACE(show(c.args));
    Snapshot before = snapshot(tree.root);
    RunOptions o;
    o.cwd = c.cwd;
    RunResult r = run_untwine(tree, c.args, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, BANNER + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(changed(before, snapshot(tree.root)), c.changed);
}

std::string resolving(const std::string &where) {
    return " Now resolving " + where +
           " - Please be patient.\n"
           " Searching for files matching *.*\n";
}

}  // namespace

namespace {

std::string kept(const std::string &path) {
    return offered(path) + ASK + key("") + " " + path + " not deleted.\n";
}

std::vector<Case> target_cases() {
    return {
        {"PurgeAt79",
         {"p", "-p", P79},
         NO_CONFIRM + purge_head("C:" + P79) + kept(P79 + "\\A.BAK") + totals(1, 1, 0, 0) + CLOSING,
         "",
         0},
        {"PurgeAt80TypedInLowerCase",
         {"p", "-p", lower(P80)},
         NO_CONFIRM + purge_head("C:" + P80) + kept(P80 + "\\A.BAK") + totals(1, 1, 0, 0) + CLOSING,
         "",
         0},
        {"PurgeAt80WithASubdirectory",
         {"p", "-p", P80S},
         NO_CONFIRM + purge_head("C:" + P80S) + kept(P80S + "\\S\\B.BAK") + totals(1, 2, 0, 0) +
             CLOSING,
         "",
         0},
        {"PurgeAt81Refused", {"p", P81}, no_access(P81) + ERROR_NOTE, "", 1},
        {"PurgeAt81RefusedAfterTheLogIsMade",
         {"p", "-l", lower(P81)},
         " Logging actions in UNTWINE0.LOG.\n" + no_access(P81) + ERROR_NOTE,
         "",
         1,
         "C/WORK",
         {"C/WORK/UNTWINE0.LOG"}},
        {"PurgeAt300Refused", {"p", lower(P300)}, no_access(P300) + ERROR_NOTE, "", 1},
        // relative targets, joined to the root: 1 + 78 and 1 + 80
        {"RelativeJoinedTo79",
         {"p", "-p", P79.substr(1)},
         NO_CONFIRM + purge_head("C:" + P79) + kept(P79 + "\\A.BAK") + totals(1, 1, 0, 0) + CLOSING,
         "",
         0,
         "C"},
        // 80 typed, 81 joined: what is typed counts
        {"RelativeOf80JoinedTo81",
         {"p", lower(P81.substr(1))},
         purge_head("C:" + P81) + kept(P81 + "\\A.BAK") + totals(1, 1, 0, 0) + CLOSING,
         "",
         0,
         "C"},
        {"RelativeOf299Refused",
         {"p", P300.substr(1)},
         no_access(P300.substr(1)) + ERROR_NOTE,
         "",
         1,
         "C"},
        // ".." above the root of the drive
        {"DotDotAboveTheRoot",
         {"p", "..\\..\\WORK"},
         no_access("..\\..\\WORK") + ERROR_NOTE,
         "",
         1},
        {"DuplicatesDotDotAtTheRoot", {"r", "\\.."}, no_access("\\..") + ERROR_NOTE, "", 1},
        // the duplicates job: a lone copy is no group, and a subdirectory
        // past 80 characters is searched
        {"DuplicatesAt79",
         {"r", P79},
         resolving("C:" + P79) + " Now searching " + P79 + "\r\n Now analyzing data...\n" + CLOSING,
         "",
         0},
        {"DuplicatesAt80",
         {"r", P80},
         resolving("C:" + P80) + " Now searching " + P80 + "\r\n Now analyzing data...\n" + CLOSING,
         "",
         0},
        {"DuplicatesAt80WithASubdirectory",
         {"r", P80S},
         resolving("C:" + P80S) + " Now searching " + P80S + "\r Now searching " + P80S +
             "\\S\r\n Now analyzing data...\n" + CLOSING,
         "",
         0},
        {"DuplicatesAt81Refused", {"r", P81}, no_access(P81) + ERROR_NOTE, "", 1},
        {"DuplicatesTestModeAt300Refused",
         {"r", "-t", P300},
         TEST_MODE + no_access(P300) + ERROR_NOTE,
         "",
         1},
    };
}

}  // namespace

// 79 and 80 characters are walked: their files are offered with paths
// past 80 and a subdirectory is entered; 81 and 300 are refused as typed,
// upper-cased, before anything is looked at.  A log asked for before the
// refusal stays, empty.  Without input every question takes its default.
struct TargetLengths : Targets, ::testing::WithParamInterface<Case> {};

TEST_P(TargetLengths, AroundTheLimit) { check(tree, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Targets, TargetLengths, ::testing::ValuesIn(target_cases()), CaseName());

// A copy in a directory of 79 characters, with a path of 85, is listed,
// updated and deleted like any other.
TEST(PastEightyCharacters, ACopyIsListedAndActedOn) {
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    const std::string deep = "\\L" + d_path(8) + "\\EEEE";  // 79
    ASSERT_EQ(deep.size(), 79u);
    const std::string copy = deep + "\\A.BAK";
    write_file(tree.at("C" + host_of(copy)), "deep");
    set_mtime(tree.at("C" + host_of(copy)), T0 + 60);
    write_file(tree.at("C/L/A.BAK"), "top");
    set_mtime(tree.at("C/L/A.BAK"), T0);
    RunResult r = run_untwine(tree, {"r", "-p", "\\L"}, "u\n1\n2\nd\n1\n", "C/WORK");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string top = copy_line(2, "\\L\\A.BAK", 3, T0);
    const std::string listing = group_head("A.BAK") + copy_line(1, copy, 4, T0 + 60) + top;
    const std::string updated = group_head("A.BAK") + copy_line(1, copy, 3, T0) + top;
    size_t from = r.out.find(" Duplicate file <");
    ASSERT_NE(from, std::string::npos) << r.out;
    expect_text(r.out.substr(from),
                listing + PROMPT + key("u") + " Which files to update?  According to which file? " +
                    " Updating according to \\L\\A.BAK.\n Updated " + copy + ".\n" + PRESS +
                    updated + PROMPT + key("d") + " Which files to delete?  Delete " + copy +
                    ".\n " + copy + " deleted.\n" + PRESS + CLOSING);
    EXPECT_FALSE(exists(tree.at("C" + host_of(copy))));
    EXPECT_EQ(read_file(tree.at("C/L/A.BAK")), "top");
}

namespace {

void fill_templates(TempTree &t) {
    for (const char *f :
         {"T/A.BAK", "T/B.TXT", "T/ABCDEFG.TXT", "T/ABCDEFGH.TXT", "T/S/A.BAK", "T/S/ABCDEFG.TXT"})
        write_file(t.at(std::string("C/") + f), "12345");
}

std::string nothing(const std::string &tmpl) {
    return NO_CONFIRM + purge_head("C:\\T", tmpl) + totals(0, 2, 0, 0) + CLOSING;
}

struct TCase {
    const char *name;
    std::string arg, out;  // out empty: a usage error
    std::vector<std::string> changed = {};
};
void PrintTo(const TCase &c, std::ostream *os) { *os << c.name; }

std::vector<TCase> template_cases() {
    const std::string head = NO_CONFIRM;
    return {
        {"BackslashInside", "-iA\\B", nothing("A\\B")},
        {"BackslashFirst", "-i\\*.BAK", nothing("\\*.BAK")},
        {"BackslashLast", "-i*.bak\\", nothing("*.BAK\\")},
        {"DotDotBackslash", "-i..\\*.*", nothing("..\\*.*")},
        {"DriveLetter", "-ic:*.bak", nothing("C:*.BAK")},
        {"Colon", "-i*:*", nothing("*:*")},
        {"SlashInside", "-i*/*", nothing("*/*")},
        {"SlashLast", "-i*.BAK/", nothing("*.BAK/")},
        {"ElevenCharacters",
         "-iabcdefg.txt",
         head + purge_head("C:\\T", "ABCDEFG.TXT") + offered("\\T\\ABCDEFG.TXT") + ASK + key("a") +
             " \\T\\ABCDEFG.TXT deleted.\n" + offered("\\T\\S\\ABCDEFG.TXT") +
             " \\T\\S\\ABCDEFG.TXT deleted.\n" + totals(2, 2, 2, 10) + CLOSING,
         {"C/T/ABCDEFG.TXT", "C/T/S/ABCDEFG.TXT"}},
        {"TwelveCharacters",
         "-iABCDEFGH.TXT",
         head + purge_head("C:\\T", "ABCDEFGH.TXT") + offered("\\T\\ABCDEFGH.TXT") + ASK +
             key("a") + " \\T\\ABCDEFGH.TXT deleted.\n" + totals(1, 2, 1, 5) + CLOSING,
         {"C/T/ABCDEFGH.TXT"}},
        {"TwelveWithABackslash", "-i*.BAK\\123456", nothing("*.BAK\\123456")},
        {"LongerThanAHostName", "-i" + std::string(256, '?'), ""},
    };
}

}  // namespace

// A template holding '\', ':' or '/' matches nothing, so even the answer
// "all" deletes nothing; a template may be as long as a host name, and
// one longer is a usage error.
struct BadTemplates : ::testing::TestWithParam<TCase> {};

TEST_P(BadTemplates, MatchNothingOrAreRefused) {
    const TCase &c = GetParam();
    SCOPED_TRACE(c.arg);
    const std::string usage_start =
        " usage: UNTWINE cmd [ [drive:][path] ] [ -<sw1>.. -<swn> ]  \n";
    TempTree t;
    fill_templates(t);
    Snapshot before = snapshot(t.root);
    RunResult r = run_untwine(t, {"p", "-p", c.arg, "\\T"}, "a\n");
    ASSERT_FALSE(r.timed_out);
    if (c.out.empty()) {
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.out.starts_with(BANNER + NO_CONFIRM + usage_start)) << r.out;
        EXPECT_EQ(r.err, "untwine: a template has at most 255 characters\n");
    } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, BANNER + c.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(changed(before, snapshot(t.root)), c.changed);
}

INSTANTIATE_TEST_SUITE_P(Templates, BadTemplates, ::testing::ValuesIn(template_cases()),
                         CaseName());

// The duplicates job records no name under such a template.
TEST(BadTemplate, TheDuplicatesJobRecordsNoName) {
    TempTree tree;
    fill_templates(tree);
    Snapshot before = snapshot(tree.root);
    RunResult r = run_untwine(tree, {"r", "-i*.TXT\\", "\\T"}, "d\n1,2\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(BANNER) +
                         " Now resolving C:\\T - Please be patient.\n"
                         " Searching for files matching *.TXT\\\n"
                         " Now searching \\T" +
                         std::string(62, ' ') +
                         "\r Now searching \\T\\S\r\n Now analyzing data...\n" + CLOSING);
    EXPECT_EQ(changed(before, snapshot(tree.root)), std::vector<std::string>{});
}

// ---- standard streams closed from the start ------------------------------

// Without standard input every question takes its default: nothing is
// deleted.  The sorted file is larger than a stream's buffer, so answers
// would be read from it if it were opened on the free descriptor 0.
TEST(ClosedStreams, NoStandardInputTakesEveryDefault) {
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    std::string groups;
    for (int i = 0; i < 150; i++) {
        char name[16];
        snprintf(name, sizeof name, "N%03d.TXT", i);
        for (const char *d : {"A", "B"}) {
            std::string host = tree.at(std::string("C/T/") + d + "/" + name);
            write_file(host, "x");
            set_mtime(host, T0);
        }
        groups += group_head(name) + copy_line(1, std::string("\\T\\B\\") + name, 1, T0) +
                  copy_line(2, std::string("\\T\\A\\") + name, 1, T0) + PROMPT + "\n";
    }
    Snapshot before = snapshot(tree.root);
    SessionOptions o;
    o.cwd = "C/WORK";
    o.close_stdin = true;
    Session s;
    ASSERT_TRUE(s.start(tree, {"r", "-p", "\\T"}, o));
    EXPECT_EQ(s.finish(), 0);
    expect_text(s.output, BANNER + NO_CONFIRM + resolving("C:\\T") + " Now searching \\T" +
                              std::string(62, ' ') +
                              "\r Now searching \\T\\A\r Now searching \\T\\B\r" +
                              "\n Now analyzing data...\n" + groups + CLOSING);
    EXPECT_EQ(s.errors, "");
    EXPECT_EQ(changed(before, snapshot(tree.root)), std::vector<std::string>{});

    // The purge keeps every file; the long help still ends with status 3.
    write_file(tree.at("C/T/OLD.BAK"), "12");
    before = snapshot(tree.root);
    Session p;
    ASSERT_TRUE(p.start(tree, {"p", "\\T"}, o));
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(p.output, BANNER + purge_head("C:\\T") + offered("\\T\\OLD.BAK") + ASK + key("") +
                            " \\T\\OLD.BAK not deleted.\n" + totals(1, 3, 0, 0) + CLOSING);
    EXPECT_EQ(changed(before, snapshot(tree.root)), std::vector<std::string>{});

    Session h;
    ASSERT_TRUE(h.start(tree, {"?", "-l"}, o));
    EXPECT_EQ(h.finish(), 3);
    EXPECT_TRUE(
        h.output.ends_with(PRESS + " examples:\n" +
                           "\tUNTWINE p \\\t(purge *.BAK files on entire current disk)\n"
                           "\tUNTWINE p D:\t(purge *.BAK files on entire disk in D:\n"
                           "\tUNTWINE r -p -l \\apps\n"
                           "\t\t(handle duplicate files in subdir apps on current drive; \n"
                           "\t\t Suppress prompting 'Are you sure' on delete, log actions.)\n"))
        << h.output;
    EXPECT_EQ(read_file(tree.at("C/WORK/UNTWINE0.LOG")), "");
}

// Without standard output or standard error the program's texts are lost,
// but never written into the files it opens: the log holds exactly its
// lines and the work files their records.
struct ClosedOutput : ::testing::TestWithParam<int> {};

TEST_P(ClosedOutput, NoOutputStreamWritesIntoAFile) {
    const int closed = GetParam();
    SCOPED_TRACE(closed == 1 ? "standard output closed" : "standard error closed");
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    write_file(tree.at("C/T/X/SAME.TXT"), "x");
    write_file(tree.at("C/T/Y/SAME.TXT"), "y");
    write_file(tree.at("C/T/Z/SAME.TXT"), "z", 0444);  // [1]: cannot be deleted
    Snapshot before = snapshot(tree.root);
    SessionOptions o;
    o.cwd = "C/WORK";
    o.close_stdout = closed == 1;
    o.close_stderr = closed == 2;
    Session s;
    ASSERT_TRUE(s.start(tree, {"r", "-p", "-l", "\\T"}, o));
    s.send("d\n1,2\n\n");
    EXPECT_EQ(s.finish(), 0);
    if (closed == 1) {
        EXPECT_EQ(s.output, "");
        EXPECT_EQ(s.errors, "\\T\\Z\\SAME.TXT: Permission denied\n");
    } else {
        EXPECT_NE(s.output.find(" Delete \\T\\Z\\SAME.TXT.\n Delete \\T\\Y\\SAME.TXT.\n"
                                " \\T\\Y\\SAME.TXT deleted.\n" +
                                PRESS),
                  std::string::npos)
            << s.output;
        EXPECT_TRUE(s.output.ends_with(PROMPT + "\n" + CLOSING)) << s.output;
        EXPECT_EQ(s.errors, "");
    }
    std::string log = read_file(tree.at("C/WORK/UNTWINE0.LOG"));
    EXPECT_TRUE(log.starts_with("\\T\\Y\\SAME.TXT deleted: ")) << log;
    EXPECT_EQ(log.size(), std::string("\\T\\Y\\SAME.TXT deleted: ").size() + 25) << log;
    EXPECT_EQ(changed(before, snapshot(tree.root)),
              (std::vector<std::string>{"C/T/Y/SAME.TXT", "C/WORK/UNTWINE0.LOG"}));
}

INSTANTIATE_TEST_SUITE_P(ClosedStreams, ClosedOutput, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(p.param == 1 ? "StandardOutput" : "StandardError");
                         });
