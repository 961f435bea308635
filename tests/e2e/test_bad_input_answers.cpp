// test_bad_input_answers.cpp - bad answers in the dialogues: list answers
// and items at and past their limits, new names that cannot be used, the
// input ending at every kind of question, and a log that cannot be
// written.  Every case checks the messages, the status, and that only what
// the user chose changed on disk.
#include "case_name.h"
#include "test_bad_input.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace bad;

namespace {

const time_t T0 = 778773789;  // Mon Sep 05 14:03:09 1994 UTC

// FILE.TXT in \T\Z, \T\Y and \T\X, listed as [1] Z, [2] Y, [3] X (the
// directory the walk visited last comes first).  The start directory is
// C:\WORK, so the work files and the log lie there.
struct Copy {
    std::string path, host, content;
    time_t mtime;
};

const std::vector<Copy> ABC = {
    {"\\T\\Z\\FILE.TXT", "C/T/Z/FILE.TXT", "alpha\n", T0},
    {"\\T\\Y\\FILE.TXT", "C/T/Y/FILE.TXT", "bravo-b\n", T0 + 3600},
    {"\\T\\X\\FILE.TXT", "C/T/X/FILE.TXT", "charlie-c\n", T0 + 7200},
};

// The listing of the copies with these indices (0 = Z, 1 = Y, 2 = X).
std::string listing(std::vector<int> which = {0, 1, 2}) {
    std::string s = group_head("FILE.TXT");
    int k = 1;
    for (int i : which)
        s += copy_line(k++, ABC[i].path, (long long)ABC[i].content.size(), ABC[i].mtime);
    return s;
}
std::string del(int i) { return " Delete " + ABC[i].path + ".\n " + ABC[i].path + " deleted.\n"; }
RunOptions opts(const std::string &input) {
    RunOptions o;
    o.cwd = "C/WORK";
    o.input = input;
    return o;
}

struct Answers : ::testing::Test {
    TempTree tree;
    const std::vector<Copy> &abc = ABC;
    void SetUp() override { reset(); }
    void reset() {
        make_dirs(tree.at("C/WORK"));
        for (auto &c : abc) {
            write_file(tree.at(c.host), c.content);
            set_mtime(tree.at(c.host), c.mtime);
        }
    }
};

// What a run of the duplicates job printed from the first listing on,
// without the closing text, after checking the status and the ending.
std::string dialogue(const std::string &out) {
    size_t from = out.find(" Duplicate file <");
    EXPECT_NE(from, std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(CLOSING)) << out;
    if (from == std::string::npos || !out.ends_with(CLOSING)) return out;
    return out.substr(from, out.size() - CLOSING.size() - from);
}

std::string zeros(size_t n) { return std::string(n, '0'); }

}  // namespace

namespace {

// Items of 99 characters, and lists of 255 and 256 made of them.
const std::string I99_2 = zeros(98) + "2", I99_3 = zeros(98) + "3";
const std::string LIST255 = I99_2 + "," + I99_3 + "," + zeros(54) + "2";
const std::string LIST256 = I99_2 + "," + I99_3 + "," + zeros(55) + "2";

struct ListCase {
    const char *name;
    std::string what, input, out;
    std::vector<std::string> changed;
};
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

std::vector<ListCase> list_cases() {
    const std::string huge(100000, '1');
    const std::string refused = " Answer too long: nothing done.\n" + PRESS;
    return {
        {"Of255Characters",
         "255 characters",
         "d\n" + LIST255 + "\n\n",
         PROMPT + key("d") + " Which files to delete? " + del(1) + del(2) + invalid(2) + PRESS,
         {ABC[2].host, ABC[1].host}},
        {"Of256Characters",
         "256 characters",
         "d\n" + LIST256 + "\n\n",
         PROMPT + key("d") + " Which files to delete? " + refused + listing() + PROMPT + "\n",
         {}},
        {"Of100000CharactersThenAnAnswer",
         "100000 characters, then an answer",
         "d\n" + huge + "\nd\n1\n\n",
         PROMPT + key("d") + " Which files to delete? " + refused + listing() + PROMPT + key("d") +
             " Which files to delete? " + del(0) + PRESS + listing({1, 2}) + PROMPT + "\n",
         {ABC[0].host}},
        {"Of100000CharactersToUpdate",
         "100000 characters to update",
         "u\n" + huge + "\n\n",
         PROMPT + key("u") + " Which files to update? " + refused + listing() + PROMPT + "\n",
         {}},
        {"ItemsOf99",
         "items of 99",
         "d\n" + zeros(98) + "4," + I99_2 + "\n\n",
         PROMPT + key("d") + " Which files to delete? " + invalid(4) + del(1) + PRESS +
             listing({0, 2}) + PROMPT + "\n",
         {ABC[1].host}},
        {"AnItemOf100AmidOthers",
         "an item of 100 amid others",
         "d\n3," + zeros(99) + "2,1\n\n",
         PROMPT + key("d") + " Which files to delete? " + del(2) + " " + zeros(20) +
             "...: Item too long.\n" + del(0) + PRESS,
         {ABC[2].host, ABC[0].host}},
        {"AnUpdateItemOf100",
         "an update item of 100",
         "u\n" + zeros(99) + "1,3\n2\n\n",
         PROMPT + key("u") + " Which files to update? " + " According to which file? " +
             " Updating according to " + ABC[1].path + ".\n " + zeros(20) +
             "...: Item too long.\n Updated " + ABC[2].path + ".\n" + PRESS +
             group_head("FILE.TXT") +
             copy_line(1, ABC[0].path, (long long)ABC[0].content.size(), ABC[0].mtime) +
             copy_line(2, ABC[1].path, (long long)ABC[1].content.size(), ABC[1].mtime) +
             copy_line(3, ABC[2].path, (long long)ABC[1].content.size(), ABC[1].mtime) + PROMPT +
             "\n",
         {ABC[2].host}},
    };
}

}  // namespace

// List answers of 255, 256 and 100 000 characters and items of 99 and 100:
// what fits is acted on, what does not is refused whole (a cut list or item
// could name another copy), and the input after a refused answer is read
// as the next answer.
struct AnswerLists : Answers, ::testing::WithParamInterface<ListCase> {};

TEST_P(AnswerLists, AtTheirLimits) {
    ListCase c = GetParam();
    ASSERT_EQ(LIST255.size(), 255u);
    SCOPED_TRACE(c.what);
    reset();
    Snapshot before = snapshot(tree.root);
    RunResult r = run_untwine(tree, {"r", "-p", "\\T"}, opts(c.input));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_text(dialogue(r.out), listing() + c.out);
    std::sort(c.changed.begin(), c.changed.end());
    EXPECT_EQ(changed(before, snapshot(tree.root)), c.changed);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerLists, ::testing::ValuesIn(list_cases()), CaseName());

namespace {

const std::string N81 = "\\T\\" + std::string(70, 'N') + "\\NEW.TXT";  // 3 + 70 + 8
const std::string N82 = "\\T\\" + std::string(71, 'N') + "\\NEW.TXT";

struct NewNameCase {
    const char *name;
    std::string new_name, err;
};
void PrintTo(const NewNameCase &c, std::ostream *os) { *os << c.name; }

std::vector<NewNameCase> unusable_name_cases() {
    return {
        {"Of82CharactersRefusedWhenRead", N82, ""},  // refused when read
        {"Of81CharactersThroughNoDirectory", N81, N81 + ": No such file or directory\n"},
        {"BaseOfNine", "LONGNAME9.TXT", "LONGNAME9.TXT: Invalid argument\n"},
        {"ExtensionOfFour", "NEW.TEXT", "NEW.TEXT: Invalid argument\n"},
        {"TrailingDot", "NEW.TXT.", "NEW.TXT.: Invalid argument\n"},
        {"TrailingBackslash", "\\T\\X\\", "\\T\\X\\: Invalid argument\n"},
        {"Wildcard", "*.TXT", "*.TXT: Invalid argument\n"},
        {"Slash", "\\T/NEW.TXT", "\\T/NEW.TXT: Invalid argument\n"},
        {"AnotherDrive", "D:\\SUB\\NEW.TXT", "D:\\SUB\\NEW.TXT: Invalid cross-device link\n"},
        {"ADriveNotMapped", "Q:NEW.TXT", "Q:NEW.TXT: Invalid cross-device link\n"},
        {"ThroughALink", "\\LNK\\SUB\\NEW.TXT", "\\LNK\\SUB\\NEW.TXT: Not a directory\n"},
        {"DotDotFromTheRoot", "..\\NEW.TXT", "..\\NEW.TXT: No such file or directory\n"},
        {"DotDotAboveTheRoot", "\\..\\NEW.TXT", "\\..\\NEW.TXT: No such file or directory\n"},
        {"DotDotTwiceAboveTheRoot", "\\T\\..\\..\\NEW.TXT",
         "\\T\\..\\..\\NEW.TXT: No such file or directory\n"},
        {"DriveRelativeAboveTheRoot", "C:..\\..\\T\\NEW.TXT",
         "C:..\\..\\T\\NEW.TXT: No such file or directory\n"},
        // DOS devices, with an extension or without, in any case
        {"TheConsole", "CON", "CON: Invalid argument\n"},
        {"NulWithAnExtension", "NUL.TXT", "NUL.TXT: Invalid argument\n"},
        {"APrinterPort", "lpt1", "lpt1: Invalid argument\n"},
        {"ASerialPortInADirectory", "\\T\\com9.txt", "\\T\\com9.txt: Invalid argument\n"},
        {"AuxInADirectory", "\\T\\X\\AUX.DAT", "\\T\\X\\AUX.DAT: Invalid argument\n"},
        {"AnExistingDirectory", "\\T\\X", "\\T\\X: File exists\n"},
        {"AnExistingFile", "\\T\\Y\\FILE.TXT", "\\T\\Y\\FILE.TXT: File exists\n"},
    };
}

}  // namespace

// New names that cannot be used: too long to read, through a directory
// whose name no DOS name can be, not 8.3, on another drive or one that is not there, through a link,
// above the root, or taken.  The
// copy stays where it is and in the group; nothing else moves either.
struct UnusableNewName : Answers, ::testing::WithParamInterface<NewNameCase> {};

TEST_P(UnusableNewName, CannotBeUsed) {
    const NewNameCase &c = GetParam();
    make_dirs(tree.at("D/SUB"));
    // a link on C: to the host directory of D: is never followed
    ASSERT_EQ(symlink(tree.d.c_str(), tree.at("C/LNK").c_str()), 0);
    ASSERT_EQ(N81.size(), 81u);
    SCOPED_TRACE(c.new_name);
    Snapshot before = snapshot(tree.root);
    RunResult r = run_untwine(tree, {"r", "-p", "-l", "\\T"}, opts("r\n1\n" + c.new_name + "\n\n"));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    std::string refusal = c.err.empty() ? " New name too long: nothing renamed.\n" : "";
    expect_text(dialogue(r.out), listing() + PROMPT + key("r") + " Which file to rename? " +
                                     " New name (including path) ? " + refusal + PRESS + listing() +
                                     PROMPT + "\n");
    EXPECT_EQ(changed(before, snapshot(tree.root)),
              std::vector<std::string>{"C/WORK/UNTWINE0.LOG"});
    EXPECT_EQ(read_file(tree.at("C/WORK/UNTWINE0.LOG")), "");
    unlink(tree.at("C/WORK/UNTWINE0.LOG").c_str());
}

INSTANTIATE_TEST_SUITE_P(Answers, UnusableNewName, ::testing::ValuesIn(unusable_name_cases()),
                         CaseName());

// Names that only look like devices are names as any other.
TEST_F(Answers, NamesLikeDevicesAreNamesStill) {
    for (const char *name : {"CONX.TXT", "COM0", "LPT10.TXT", "NULL"}) {
        SCOPED_TRACE(name);
        reset();
        RunResult r =
            run_untwine(tree, {"r", "-p", "\\T"}, opts(std::string("r\n1\n") + name + "\n"));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(std::string(" to ") + name + ".\n"), std::string::npos) << r.out;
        std::string host = tree.at(std::string("C/") + name);
        EXPECT_TRUE(exists(host));
        unlink(host.c_str());
    }
}

// An answer holding a NUL byte is refused as a line of two words is: cut
// at the NUL it would name another file, or fewer copies.  Nothing is
// renamed or deleted.
TEST_F(Answers, AnAnswerWithANulIsRefused) {
    const std::string refused = " More than one word: nothing done.\n";
    struct {
        const char *what;
        std::string input, asked;
    } cases[] = {
        {"a new name", std::string("r\n1\nX\0Y.TXT\n", 12),
         " Which file to rename? "
         " New name (including path) ? "},
        {"a list", std::string("d\n1\0002\n", 6), " Which files to delete? "},
        {"a number", std::string("r\n1\0002\n", 6), " Which file to rename? "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        Snapshot before = snapshot(tree.root);
        RunResult r = run_untwine(tree, {"r", "-p", "\\T"}, opts(c.input));
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(dialogue(r.out).find(c.asked + refused), std::string::npos) << r.out;
        EXPECT_EQ(changed(before, snapshot(tree.root)), std::vector<std::string>{});
    }
}

namespace {

struct SameDriveCase {
    const char *name;
    std::string new_name, host;
};
void PrintTo(const SameDriveCase &c, std::ostream *os) { *os << c.name; }

std::vector<SameDriveCase> usable_name_cases() {
    return {
        {"ADriveLetterOfTheSameDrive", "C:\\T\\NEW.TXT", "C/T/NEW.TXT"},
        {"DotDotBelowTheRoot", "\\T\\X\\..\\NEW.TXT", "C/T/NEW.TXT"},
        {"DotInLowerCase", "t\\.\\new.txt", "C/T/NEW.TXT"},
    };
}

}  // namespace

// The same names within the drive are fine: a drive letter of the same
// drive, and ".." that stays below the root.
struct UsableNewName : Answers, ::testing::WithParamInterface<SameDriveCase> {};

TEST_P(UsableNewName, WithTheSameDriveOrDotsBelowTheRoot) {
    const SameDriveCase &c = GetParam();
    SCOPED_TRACE(c.new_name);
    reset();
    unlink(tree.at(c.host).c_str());
    Snapshot before = snapshot(tree.root);
    RunResult r = run_untwine(tree, {"r", "-p", "\\T"}, opts("r\n2\n" + c.new_name + "\n\n"));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_text(dialogue(r.out), listing() + PROMPT + key("r") + " Which file to rename? " +
                                     " New name (including path) ?  Renamed " + abc[1].path +
                                     " to " + c.new_name + ".\n" + PRESS + listing({0, 2}) +
                                     PROMPT + "\n");
    EXPECT_EQ(changed(before, snapshot(tree.root)),
              (std::vector<std::string>{c.host, abc[1].host}));
    EXPECT_EQ(read_file(tree.at(c.host)), abc[1].content);
}

INSTANTIATE_TEST_SUITE_P(Answers, UsableNewName, ::testing::ValuesIn(usable_name_cases()),
                         CaseName());

namespace {

struct EndCase {
    const char *name;
    std::string what, typed, wait, out;
    std::vector<std::string> args = {"r", "-p", "\\T"};
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

std::vector<EndCase> group_end_cases() {
    const std::string list = listing();
    const std::string again = list + PROMPT + "\n";
    const std::string first = " Delete " + ABC[0].path + ".\n";
    return {
        {"GroupPrompt", "group prompt", "", PROMPT, PROMPT + "\n"},
        {"ListToDelete", "list to delete", "d\n", "delete? ",
         PROMPT + key("d") + " Which files to delete? " + invalid(0) + PRESS + again},
        {"ListToUpdate", "list to update", "u\n", "update? ",
         PROMPT + key("u") + " Which files to update?  According to which file? " +
             " You must select a file between 1 and 3.\n" + PRESS + again},
        {"NumberOfTheSource", "number of the source", "u\n1,2\n", "which file? ",
         PROMPT + key("u") + " Which files to update?  According to which file? " +
             " You must select a file between 1 and 3.\n" + PRESS + again},
        {"NumberToRename", "number to rename", "r\n", "rename? ",
         PROMPT + key("r") + " Which file to rename? " +
             " You must enter a file between 1 and 3.\n" + PRESS + again},
        {"NewName", "new name", "r\n1\n", "path) ? ",
         PROMPT + key("r") + " Which file to rename?  New name (including path) ? " + PRESS +
             again},
        {"AreYouSure",
         "are you sure",
         "d\n1\n",
         SURE,
         PROMPT + key("d") + " Which files to delete? " + first + SURE + "\n " + ABC[0].path +
             " not deleted.\n" + PRESS + again,
         {"r", "\\T"}},
        {"PressAnyKey", "press any key", "d\n7\n", " Press any key to continue...",
         PROMPT + key("d") + " Which files to delete? " + invalid(7) + PRESS + again},
        {"KeyPauseAfterTheHelp", "key pause after the help", "h\n", " Press any key to continue...",
         PROMPT + key("h") + " [i]gnore     : Go to the next file.\n"},
    };
}

}  // namespace

// The input ends right at a question of each kind: every one takes its
// default or an empty answer, which designates nothing, and the run ends
// normally without touching a file.
struct InputEndsInTheGroup : Answers, ::testing::WithParamInterface<EndCase> {};

TEST_P(InputEndsInTheGroup, AtEachKindOfQuestion) {
    const EndCase &c = GetParam();
    const std::string list = listing();
    const std::string again = list + PROMPT + "\n";
    SCOPED_TRACE(c.what);
    Snapshot before = snapshot(tree.root);
    SessionOptions o;
    o.cwd = "C/WORK";
    Session s;
    ASSERT_TRUE(s.start(tree, c.args, o));
    s.send(c.typed);
    ASSERT_TRUE(s.wait_for(PROMPT));
    ASSERT_TRUE(s.wait_for(c.wait)) << s.output;
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.errors, "");
    std::string d = dialogue(s.output);
    if (c.what.starts_with("key pause")) {
        // the help text in full, then the pause, then the listing again
        EXPECT_NE(d.find(c.out), std::string::npos) << d;
        EXPECT_TRUE(d.ends_with(" [q]uit       : abort operations on duplicates, and exit "
                                "nicely.\n" +
                                PRESS + again))
            << d;
    } else {
        expect_text(d, list + c.out);
    }
    EXPECT_EQ(changed(before, snapshot(tree.root)), std::vector<std::string>{});
    EXPECT_EQ(work_files_in(tree.at("C/WORK")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Answers, InputEndsInTheGroup, ::testing::ValuesIn(group_end_cases()),
                         CaseName());

namespace {

struct PurgeEndCase {
    const char *name;
    std::string what, typed, wait, out;
};
void PrintTo(const PurgeEndCase &c, std::ostream *os) { *os << c.name; }

std::vector<PurgeEndCase> purge_end_cases() {
    return {
        {"DeleteFile", "delete file?", "", ASK,
         offered("\\T\\A.BAK") + ASK + "\n \\T\\A.BAK not deleted.\n" + offered("\\T\\B.BAK") +
             ASK + "\n \\T\\B.BAK not deleted.\n" + totals(2, 1, 0, 0)},
        {"AreYouSure", "are you sure", "a\n", SURE,
         offered("\\T\\A.BAK") + ASK + key("a") + SURE + "\n \\T\\A.BAK not deleted.\n" +
             offered("\\T\\B.BAK") + SURE + "\n \\T\\B.BAK not deleted.\n" + totals(2, 1, 0, 0)},
    };
}

}  // namespace

// The same for the purge's two questions and the long help's key pause.
struct InputEndsInThePurge : ::testing::TestWithParam<PurgeEndCase> {};

TEST_P(InputEndsInThePurge, AtEachQuestion) {
    const PurgeEndCase &c = GetParam();
    TempTree tree;
    write_file(tree.at("C/T/A.BAK"), "aa");
    write_file(tree.at("C/T/B.BAK"), "bbb");
    SCOPED_TRACE(c.what);
    Snapshot before = snapshot(tree.root);
    Session s;
    ASSERT_TRUE(s.start(tree, {"p", "\\T"}));
    s.send(c.typed);
    ASSERT_TRUE(s.wait_for(c.wait));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.output, BANNER + purge_head("C:\\T") + c.out + CLOSING);
    EXPECT_EQ(changed(before, snapshot(tree.root)), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(InputEnds, InputEndsInThePurge, ::testing::ValuesIn(purge_end_cases()),
                         CaseName());

TEST(InputEnds, AtTheHelpPause) {
    TempTree tree;
    write_file(tree.at("C/T/A.BAK"), "aa");
    write_file(tree.at("C/T/B.BAK"), "bbb");
    Session h;
    ASSERT_TRUE(h.start(tree, {"?"}));
    ASSERT_TRUE(h.wait_for(" Press any key to continue..."));
    EXPECT_EQ(h.finish(), 3);
    EXPECT_TRUE(h.output.ends_with(
        PRESS + " examples:\n"
                "\tUNTWINE p \\\t(purge *.BAK files on entire current disk)\n"
                "\tUNTWINE p D:\t(purge *.BAK files on entire disk in D:\n"
                "\tUNTWINE r -p -l \\apps\n"
                "\t\t(handle duplicate files in subdir apps on current drive; \n"
                "\t\t Suppress prompting 'Are you sure' on delete, log actions.)\n"))
        << h.output;
}

// ---- a log that cannot be written ---------------------------------------

const std::string WARNING =
    " UNTWINE - Warning: Unable to write to log-file\n Abort program [y/n] (default is y) ? ";
const std::string GOES_ON = " UNTWINE continues, without logging actions...\n";

namespace {

struct PurgeLogCase {
    const char *name;
    std::string what, input, out;
    std::vector<std::string> changed;
};
void PrintTo(const PurgeLogCase &c, std::ostream *os) { *os << c.name; }

std::vector<PurgeLogCase> purge_log_cases() {
    return {
        {"Yes",
         "y",
         "y\ny\n",
         offered("\\T\\A.BAK") + ASK + key("y") + WARNING + key("y") + CLOSING,
         {"C/T/A.BAK"}},
        {"Enter",
         "Enter",
         "y\n\n",
         offered("\\T\\A.BAK") + ASK + key("y") + WARNING + "\n" + CLOSING,
         {"C/T/A.BAK"}},
        {"No",
         "n",
         "y\nn\ny\na\n",
         offered("\\T\\A.BAK") + ASK + key("y") + WARNING + key("n") + GOES_ON +
             " \\T\\A.BAK deleted.\n" + offered("\\T\\B.BAK") + ASK + key("y") +
             " \\T\\B.BAK deleted.\n" + offered("\\T\\C.BAK") + ASK + key("a") +
             " \\T\\C.BAK deleted.\n" + offered("\\T\\D.BAK") + " \\T\\D.BAK deleted.\n" +
             totals(4, 1, 4, 10) + CLOSING,
         {"C/T/A.BAK", "C/T/B.BAK", "C/T/C.BAK", "C/T/D.BAK"}},
    };
}

}  // namespace

// The purge under a shell that allows no file to grow (ulimit -f 0) and
// ignores SIGXFSZ, so the log's first line fails to be written.  y and
// Enter end the run normally; n goes on without the log and without a
// further warning.  The deletion being logged has been done either way.
struct UnwritablePurgeLog : ::testing::TestWithParam<PurgeLogCase> {};

TEST_P(UnwritablePurgeLog, AnsweredYesOrNo) {
    PurgeLogCase c = GetParam();
    SCOPED_TRACE(c.what);
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    write_file(tree.at("C/T/A.BAK"), "1");
    write_file(tree.at("C/T/B.BAK"), "22");
    write_file(tree.at("C/T/C.BAK"), "333");
    write_file(tree.at("C/T/D.BAK"), "4444");
    const std::string script = tree.at("limited.sh");
    write_file(script,
               "#!/bin/sh\nulimit -f 0 || exit 125\ntrap '' XFSZ\nexec '" +
                   std::string(UNTWINE_BIN) + "' \"$@\"\n",
               0755);
    Snapshot before = snapshot(tree.c);
    RunOptions o;
    o.cwd = "C/WORK";
    o.input = c.input;
    o.binary = script;
    RunResult r = run_untwine(tree, {"p", "-p", "-l", "\\T"}, o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, BANNER + NO_CONFIRM + " Logging actions in UNTWINE0.LOG.\n" +
                         purge_head("C:\\T") + c.out);
    for (auto &p : c.changed) p = p.substr(2);
    c.changed.push_back("WORK/UNTWINE0.LOG");
    EXPECT_EQ(changed(before, snapshot(tree.c)), c.changed);
    EXPECT_EQ(read_file(tree.at("C/WORK/UNTWINE0.LOG")), "");
}

INSTANTIATE_TEST_SUITE_P(UnwritableLog, UnwritablePurgeLog, ::testing::ValuesIn(purge_log_cases()),
                         CaseName());

namespace {

struct DupsLogCase {
    const char *name;
    std::string what, typed, wait, tail;
    std::vector<std::string> changed;
};
void PrintTo(const DupsLogCase &c, std::ostream *os) { *os << c.name; }

std::vector<DupsLogCase> dups_log_cases() {
    return {
        {"No",
         "n",
         "d\n1\tn\n\nr\n1\nNEW.TXT\n\n",
         WARNING,
         WARNING + key("n") + GOES_ON + PRESS + listing({1, 2}) + PROMPT + key("r") +
             " Which file to rename?  New name (including path) ?  Renamed " + ABC[1].path +
             " to NEW.TXT.\n" + PRESS,
         {"C/NEW.TXT", ABC[0].host, ABC[1].host}},
        {"Enter", "Enter", "d\n1\n", WARNING, WARNING + "\n", {ABC[0].host}},
        {"EndOfInput", "end of input", "d\n1", "delete? ", WARNING + "\n", {ABC[0].host}},
    };
}

}  // namespace

// The duplicates job with files limited to the size of its work files
// (45 bytes: three records), so the log's first line cannot be written in
// full.  Over a pipe the line end after the list is the first key read, so
// it answers the warning with Enter (y) unless a key comes before it; the
// tab before n is such a key, taken and not shown.  After n the rename
// that follows is done and not logged, with no second warning; y, and the
// input ending at the warning, end the run there, work files removed.
struct UnwritableDupsLog : Answers, ::testing::WithParamInterface<DupsLogCase> {};

TEST_P(UnwritableDupsLog, InTheDuplicatesJob) {
    DupsLogCase c = GetParam();
    const std::string first_line = abc[0].path + " deleted: ";
    SCOPED_TRACE(c.what);
    reset();
    unlink(tree.at("C/NEW.TXT").c_str());
    Snapshot before = snapshot(tree.root);
    SessionOptions o;
    o.cwd = "C/WORK";
    o.file_limit = 45;
    Session s;
    ASSERT_TRUE(s.start(tree, {"r", "-p", "-l", "\\T"}, o));
    s.send(c.typed);
    ASSERT_TRUE(s.wait_for(c.wait));
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.errors, "");
    expect_text(dialogue(s.output),
                listing() + PROMPT + key("d") + " Which files to delete? " + del(0) + c.tail);
    c.changed.push_back("C/WORK/UNTWINE0.LOG");
    std::sort(c.changed.begin(), c.changed.end());
    EXPECT_EQ(changed(before, snapshot(tree.root)), c.changed);
    // what reached the file before the limit: the start of the line
    std::string log = read_file(tree.at("C/WORK/UNTWINE0.LOG"));
    EXPECT_EQ(log.size(), 45u);
    EXPECT_TRUE(log.starts_with(first_line)) << log;
    EXPECT_EQ(work_files_in(tree.at("C/WORK")), std::vector<std::string>{});
    unlink(tree.at("C/WORK/UNTWINE0.LOG").c_str());
}

INSTANTIATE_TEST_SUITE_P(Answers, UnwritableDupsLog, ::testing::ValuesIn(dups_log_cases()),
                         CaseName());
