// test_dups.cpp - the duplicates command end to end: the group dialogue and
// its delete, update and rename on real files, the log, test mode, and a
// whole session at a terminal.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_test.h"

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

// The expected output is compared byte for byte, so this text must match the program's prompt down
// to the spaces at both ends.
const char PROMPT[] = " [h]elp [i]gnore [u]pdate [d]el [r]en [a]gain [q]uit (Default: [i]) ? ";
// The carriage return goes back to column one and the 34 spaces then cover the 29 characters of
// the message, so the line looks blank on a screen while captured output still holds both.
const std::string PRESS = " Press any key to continue...\r" + std::string(34, ' ') + "\n";
const char CLOSING[] = "\n Thank you for using UNTWINE!\n";
const time_t T0 = 778773789;  // Mon Sep 05 14:03:09 1994 UTC

// Formats in UTC whatever the zone of the machine, so the expected listings match a program run
// that prints UTC times too.
std::string time_text(time_t t) {
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm);
    return buf;
}

// A copy as the listing shows it.
struct Copy {
    // The DOS path as printed, not the host path of the file.
    std::string path;
    long long size;
    time_t mtime;
};

// Numbers come from the position in the vector, counted from 1. After a deletion the caller passes
// just the remaining copies and they are renumbered: with B gone, C moves from [3] to [2].
std::string listing(const std::string &name, const std::vector<Copy> &copies) {
    std::string s = " Duplicate file < " + name + " > was found at:\n\n";
    for (size_t k = 0; k < copies.size(); k++)
        s += " [" + std::to_string(k + 1) + "] " + copies[k].path + "\n      " +
             std::to_string(copies[k].size) + " bytes.  Last modified " +
             time_text(copies[k].mtime) + "\n\n";
    return s;
}

// The leading space is part of the match, which is why the replacement text in log_lines starts
// with a space as well. The day needs two digits, as %d in time_text gives.
const std::regex LOG_TIME(" \\w{3} \\w{3} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}");

// The log's lines with their time texts replaced by " <time>", after
// checking that each has one.
std::vector<std::string> log_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line end still counts, while a line end at the very end of the
        // text adds no empty line.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. A line without a time is reported and then kept unchanged.
        EXPECT_TRUE(std::regex_search(line, LOG_TIME)) << line;
        lines.push_back(std::regex_replace(line, LOG_TIME, " <time>"));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// FILE.TXT in three directories, listed as [1] A (\T\Z), [2] B (\T\Y),
// [3] C (\T\X): the search visits X, Y, Z in that order and the listing
// shows the directory visited last first.  The start directory is C:\WORK.
struct Dups : ::testing::Test {
    TempTree tree;
    const std::string name = "FILE.TXT";
    // abc, host and content share one index: 0 is A, 1 is B, 2 is C, one less than the number in
    // the first listing. The sizes must equal the lengths of the contents, such as 6 for
    // "alpha\n". Sizes and times all differ, so a mixed-up copy shows in the text.
    std::vector<Copy> abc = {
        {"\\T\\Z\\FILE.TXT", 6, T0},
        {"\\T\\Y\\FILE.TXT", 8, T0 + 3600},
        {"\\T\\X\\FILE.TXT", 10, T0 + 7200},
    };
    std::vector<std::string> host, content = {"alpha\n", "bravo-b\n", "charlie-c\n"};
    RunResult r;
    void SetUp() override {
        // run() starts the program in this directory, so it has to exist beforehand.
        make_dirs(tree.at("C/WORK"));
        const char *dirs[] = {"Z", "Y", "X"};
        for (int i = 0; i < 3; i++) {
            host.push_back(tree.at(std::string("C/T/") + dirs[i] + "/FILE.TXT"));
            write_file(host[i], content[i]);
            // Set after the write, since writing the file would put the current time there again.
            set_mtime(host[i], abc[i].mtime);
        }
    }
    // With -p the program deletes without asking "Are you sure?"; tests of that question pass
    // their own arguments. The ASSERT leaves just this function, so a test goes on after a timeout
    // and its own checks fail as well.
    void run(const std::string &input, std::vector<std::string> args = {"r", "-p", "\\T"}) {
        r = run_untwine(tree, args, input, "C/WORK");
        ASSERT_FALSE(r.timed_out);
    }
    // What the dialogue printed: from the first listing to the closing text.
    std::string dialogue() {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        size_t from = r.out.find(" Duplicate file <");
        size_t len = strlen(CLOSING);
        EXPECT_NE(from, std::string::npos) << r.out;
        EXPECT_GE(r.out.size(), len);
        // The expectations above do not stop the function, so this guard keeps substr from
        // throwing on npos and the subtraction from wrapping below zero.
        if (from == std::string::npos || r.out.size() < len) return r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - len), CLOSING);
        return r.out.substr(from, r.out.size() - len - from);
    }
    // Takes indices into abc, not listing numbers, and keeps their order.
    std::vector<Copy> pick(std::vector<int> which) {
        std::vector<Copy> v;
        for (int i : which) v.push_back(abc[i]);
        return v;
    }
    // The text of a deletion that asks no question. Where a question comes between the two lines,
    // the test spells them out itself.
    std::string del(int i) {
        return " Delete " + abc[i].path + ".\n " + abc[i].path + " deleted.\n";
    }
    // The log is written to the directory the program was started in.
    std::string log_text() { return read_file(tree.at("C/WORK/UNTWINE0.LOG")); }
};

static std::string invalid(int k) {
    return " " + std::to_string(k) + ": Invalid instance number.\n";
}

namespace {

// One line of the answer to a list: the copy deleted (0 = A, 1 = B, 2 = C)
// or the number refused.
struct Outcome {
    bool deleted;
    // The base differs by kind: the list "2,2" gives deleted(1), an index into abc, and then
    // refused(2), the number as the program read it.
    int n;
};
Outcome deleted(int i) { return {true, i}; }
Outcome refused(int k) { return {false, k}; }

struct DeleteCase {
    const char *name;
    std::string list;
    // In the order of the list, not of the listing: "3,1" reports C before A.
    std::vector<Outcome> lines;
    std::vector<int> left;  // 0 = A, 1 = B, 2 = C
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DeleteCase; without it a failing case would be shown as raw bytes.
void PrintTo(const DeleteCase &c, std::ostream *os) { *os << c.name; }

// The numbers keep the meaning of the listing on screen until the whole list is done: "1,2"
// deletes A and B, although B would be first once A is gone. Text that is no number, and the empty
// item after a trailing comma, are read as 0 and refused. A refused item does not undo the
// deletions before it.
const DeleteCase DELETE_CASES[] = {
    {"OneAndTwo", "1,2", {deleted(0), deleted(1)}, {2}},
    {"OneAndThree", "1,3", {deleted(0), deleted(2)}, {1}},
    {"ThreeThenOne", "3,1", {deleted(2), deleted(0)}, {1}},
    {"TheSameNumberTwice", "2,2", {deleted(1), refused(2)}, {0, 2}},
    {"Zero", "0", {refused(0)}, {0, 1, 2}},
    {"NoNumber", "abc", {refused(0)}, {0, 1, 2}},
    {"PastTheLast", "4", {refused(4)}, {0, 1, 2}},
    {"Negative", "-1", {refused(-1)}, {0, 1, 2}},
    {"TrailingComma", "1,", {deleted(0), refused(0)}, {1, 2}},
};

}  // namespace

// Dups already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
struct DupsDeleteByList : Dups, ::testing::WithParamInterface<DeleteCase> {
    std::string lines(const std::vector<Outcome> &v) {
        std::string s;
        for (const Outcome &o : v) s += o.deleted ? del(o.n) : invalid(o.n);
        return s;
    }
};

TEST_P(DupsDeleteByList, DeletesTheListedCopies) {
    const DeleteCase &c = GetParam();
    SCOPED_TRACE(c.list);
    // The line end after the list serves as the key for "Press any key", and the last one answers
    // the next prompt with its default.
    run("d\n" + c.list + "\n\n");
    std::string want =
        listing(name, abc) + PROMPT + "d\b\n" + " Which files to delete? " + lines(c.lines) + PRESS;
    // A single remaining copy is no duplicate any more, so the closing text follows at once and
    // there is no second prompt.
    if (c.left.size() >= 2) want += listing(name, pick(c.left)) + PROMPT + "\n";
    EXPECT_EQ(dialogue(), want);
    for (int i = 0; i < 3; i++) {
        bool kept = std::find(c.left.begin(), c.left.end(), i) != c.left.end();
        EXPECT_EQ(exists(host[i]), kept) << i;
    }
    // Refused numbers are reported in the dialogue, not on the error stream.
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Dups, DupsDeleteByList, ::testing::ValuesIn(DELETE_CASES), CaseName());

TEST_F(Dups, ADeclinedDeletionAsksAgainForTheSameNumber) {
    // The line end after the list is the first answer (Enter: no).
    run("d\n2,2\ny\n\n\n", {"r", "\\T"});
    const std::string sure = " Are you sure? [y/n] (default is [n]) ";
    // After a "no" copy 2 still exists, so the second 2 in the list is valid and asks afresh; had
    // the first been accepted, it would be refused as in TheSameNumberTwice. Enter echoes just a
    // line end, whereas y echoes "y\b\n".
    EXPECT_EQ(dialogue(), listing(name, abc) + PROMPT + "d\b\n Which files to delete? " +
                              " Delete " + abc[1].path + ".\n" + sure + "\n " + abc[1].path +
                              " not deleted.\n Delete " + abc[1].path + ".\n" + sure + "y\b\n " +
                              abc[1].path + " deleted.\n" + PRESS + listing(name, pick({0, 2})) +
                              PROMPT + "\n");
    EXPECT_FALSE(exists(host[1]));
    EXPECT_TRUE(exists(host[0]));
    EXPECT_TRUE(exists(host[2]));
}

TEST_F(Dups, DeletionsAndRenamesAreLogged) {
    run("d\n3\nr\n1\nR.TXT\n", {"r", "-p", "-l", "\\T"});
    // Deleting C leaves A as [1] and B as [2]. Renaming A then leaves B alone, so the dialogue
    // ends without another prompt.
    EXPECT_EQ(dialogue(), listing(name, abc) + PROMPT + "d\b\n Which files to delete? " + del(2) +
                              PRESS + listing(name, pick({0, 1})) + PROMPT +
                              "r\b\n Which file to rename?  New name (including path) ? "
                              " Renamed " +
                              abc[0].path + " to R.TXT.\n" + PRESS);
    EXPECT_EQ(log_lines(log_text()),
              (std::vector<std::string>{abc[2].path + " deleted: <time>",
                                        abc[0].path + " renamed to R.TXT: <time>"}));
    // A bare new name lands in the root of the drive, neither beside the old file nor in the start
    // directory C:\WORK.
    EXPECT_EQ(read_file(tree.at("C/R.TXT")), content[0]);
    EXPECT_FALSE(exists(host[0]));
    EXPECT_FALSE(exists(host[2]));
}

TEST_F(Dups, TestModeChangesNothingButReportsAndLogs) {
    run("u\n1,3\n2\nd\n2\nr\n2\nNEW.TXT\n", {"r", "-t", "-l", "\\T"});
    // The pretended deletion takes B out of the listed group although the file stays on disk, so
    // the 2 typed for the rename means C. The pretended update leaves sizes and times in the
    // listing as they were.
    EXPECT_EQ(
        dialogue(),
        listing(name, abc) + PROMPT + "u\b\n Which files to update? " +
            " According to which file? " +
            " Test mode: No updates will actually be performed...\n" + " Updating according to " +
            abc[1].path + ".\n Updated " + abc[0].path + ".\n Updated " + abc[2].path + ".\n" +
            PRESS + listing(name, abc) + PROMPT + "d\b\n Which files to delete? " +
            " Testing mode: No deletions will be performed...\n" + del(1) + PRESS +
            listing(name, pick({0, 2})) + PROMPT + "r\b\n Which file to rename? " +
            " Test mode: no renaming will actually be performed...\n" +
            " New name (including path) ?  Renamed " + abc[2].path + " to NEW.TXT.\n" + PRESS);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(read_file(host[i]), content[i]);
        EXPECT_EQ(get_mtime(host[i]), abc[i].mtime);
    }
    EXPECT_FALSE(exists(tree.at("C/NEW.TXT")));
    // Deletion and rename are logged as if done; the update before them leaves no log line.
    EXPECT_EQ(log_lines(log_text()),
              (std::vector<std::string>{abc[1].path + " deleted: <time>",
                                        abc[2].path + " renamed to NEW.TXT: <time>"}));
}

TEST_F(Dups, UpdateOverwritesFromTheSource) {
    run("u\n1,2,3\n2\n\n");
    // An update carries over content, size and modification time, so A and C are listed with B's 8
    // bytes and T0 + 3600. B, named as its own source, is skipped with a message and the list goes
    // on to C.
    std::vector<Copy> after = {
        {abc[0].path, abc[1].size, abc[1].mtime}, abc[1], {abc[2].path, abc[1].size, abc[1].mtime}};
    EXPECT_EQ(dialogue(), listing(name, abc) + PROMPT + "u\b\n Which files to update? " +
                              " According to which file? " + " Updating according to " +
                              abc[1].path + ".\n Updated " + abc[0].path +
                              ".\n You cannot update the file by itself!\n Updated " + abc[2].path +
                              ".\n" + PRESS + listing(name, after) + PROMPT + "\n");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(read_file(host[i]), content[1]) << i;
        EXPECT_EQ(get_mtime(host[i]), abc[1].mtime) << i;
    }
    EXPECT_EQ(r.err, "");
}

TEST_F(Dups, UpdateWithASourceOutOfRangeLooksAtNoItem) {
    // Sources 0 and 4 lie just outside 1 to 3. The bad items 9 and x draw no message of their own,
    // which shows that the source is checked before the items.
    run("u\n1,9\n0\nu\n9,x\n4\n\n");
    std::string refused = " You must select a file between 1 and 3.\n" + PRESS;
    EXPECT_EQ(dialogue(), listing(name, abc) + PROMPT + "u\b\n Which files to update? " +
                              " According to which file? " + refused + listing(name, abc) + PROMPT +
                              "u\b\n Which files to update? " + " According to which file? " +
                              refused + listing(name, abc) + PROMPT + "\n");
    for (int i = 0; i < 3; i++) EXPECT_EQ(read_file(host[i]), content[i]);
}

TEST_F(Dups, RenameToABareNameMovesIntoTheRoot) {
    run("r\n2\nMOVED.TXT\n\n");
    EXPECT_EQ(dialogue(), listing(name, abc) + PROMPT +
                              "r\b\n Which file to rename?  New name (including path) ? "
                              " Renamed " +
                              abc[1].path + " to MOVED.TXT.\n" + PRESS +
                              listing(name, pick({0, 2})) + PROMPT + "\n");
    EXPECT_EQ(read_file(tree.at("C/MOVED.TXT")), content[1]);
    EXPECT_FALSE(exists(host[1]));
}

namespace {

struct RenameCase {
    const char *name;
    // err is the whole error stream; out is the part of the dialogue between the first prompt and
    // the repeated listing.
    std::string input, err, out;
};
void PrintTo(const RenameCase &c, std::ostream *os) { *os << c.name; }

// The first three fail in the rename itself and name the target on the error stream. Copy 0 is
// refused in the dialogue before a new name is asked for, so its input has no line for one.
std::vector<RenameCase> rename_cases() {
    return {
        {"OntoAnExistingFile", "r\n2\n\\T\\EXIST.TXT\n\n", "\\T\\EXIST.TXT: File exists\n",
         "r\b\n Which file to rename?  New name (including path) ? " + PRESS},
        {"ToAnotherDrive", "r\n2\nD:\\B.TXT\n\n", "D:\\B.TXT: Invalid cross-device link\n",
         "r\b\n Which file to rename?  New name (including path) ? " + PRESS},
        {"ToANameThatIsNotEightThree", "r\n2\nNOT_8.3NAME\n\n", "NOT_8.3NAME: Invalid argument\n",
         "r\b\n Which file to rename?  New name (including path) ? " + PRESS},
        {"CopyZero", "r\n0\n\n", "",
         "r\b\n Which file to rename?  You must enter a file between 1 and 3.\n" + PRESS},
    };
}

}  // namespace

struct DupsFailedRename : Dups, ::testing::WithParamInterface<RenameCase> {
    void SetUp() override {
        // Must run first: it creates the three copies and fills host, which the checks below use.
        Dups::SetUp();
        write_file(tree.at("C/T/EXIST.TXT"), "keep me\n");
        // The name differs from the target D:\B.TXT, so the rename cannot fail because of an
        // existing file.
        write_file(tree.at("D/B.TXT.KEEP"), "");  // D: has something in it
    }
};

TEST_P(DupsFailedRename, LeavesEverythingAsItWas) {
    const RenameCase &c = GetParam();
    SCOPED_TRACE(c.input);
    run(c.input);
    // The full listing appears again because a failed rename keeps the copy in the group under its
    // old number.
    EXPECT_EQ(dialogue(), listing(name, abc) + PROMPT + c.out + listing(name, abc) + PROMPT + "\n");
    EXPECT_EQ(r.err, c.err);
    for (int i = 0; i < 3; i++) EXPECT_EQ(read_file(host[i]), content[i]);
    EXPECT_EQ(read_file(tree.at("C/T/EXIST.TXT")), "keep me\n");
    // Also shows that no B.TXT was left behind on the other drive.
    EXPECT_EQ(list_dir(tree.d), std::vector<std::string>{"B.TXT.KEEP"});
}

INSTANTIATE_TEST_SUITE_P(Dups, DupsFailedRename, ::testing::ValuesIn(rename_cases()), CaseName());

TEST_F(Dups, QuitEndsTheJobNormally) {
    write_file(tree.at("C/T/X/OTHER.DAT"), "1");
    write_file(tree.at("C/T/Y/OTHER.DAT"), "2");
    run("q\n");
    // FILE.TXT sorts before OTHER.DAT; after q no further group is shown.
    std::string d = dialogue();
    // Comparing the whole dialogue is what proves the second group was never listed.
    EXPECT_EQ(d, listing(name, abc) + PROMPT + "q\b\n");
    // No log was asked for, and no work file may remain in the start directory.
    EXPECT_EQ(list_dir(tree.at("C/WORK")), std::vector<std::string>{});
}

// A new user's session at a terminal: three copies of README.TXT and two
// of a long-named file; delete one copy, update another, rename the third,
// then quit at the long-named file.  Screen, disk and log must agree.
TEST(DupsSession, ANewUserAtTheTerminal) {
    TempTree tree;
    write_file(tree.at("C/HOME/README.TXT"), "home readme, old\n");
    write_file(tree.at("C/HOME/DOCS/README.TXT"), "docs readme, newest\n");
    write_file(tree.at("C/HOME/OLD/README.TXT"), "very old readme\n");
    write_file(tree.at("C/HOME/DOCS/Zeta project notes.txt"), "notes 2\n");
    write_file(tree.at("C/HOME/OLD/Zeta project notes.txt"), "notes 1\n");
    // A name found once forms no group, so the session never mentions this file.
    write_file(tree.at("C/HOME/DOCS/UNIQUE.TXT"), "only one\n");
    // A time that the later update must carry over to \HOME\README.TXT and the rename must keep.
    set_mtime(tree.at("C/HOME/DOCS/README.TXT"), T0 + 86400);
    char alias[DOS_NAME_MAX + 1];
    // The program shows a long host name by its DOS alias, so the expected heading is built from
    // the alias too.
    dos_alias_for_host("Zeta project notes.txt", alias);

    PtySession s;
    RunOptions o;
    o.cwd = "C/HOME";
    // No target is given, so the search starts in the current directory, \HOME. Without -p the
    // deletion asks for confirmation.
    ASSERT_TRUE(s.start(tree, {"r", "-l"}, o));
    auto step = [&](const std::string &wait, const std::string &keys) {
        ASSERT_TRUE(s.wait_for(wait)) << "waiting for " << wait << " in\n" << s.output;
        // Drops everything up to the end of the match, so a later wait for the same prompt cannot
        // be satisfied by the old one. The steps must therefore follow the order on screen.
        s.output.erase(0, s.output.find(wait) + wait.size());
        s.send(keys);
    };
    // The walk visits \HOME, \HOME\DOCS, \HOME\OLD; the listing shows the
    // directory visited last first.
    step(" Duplicate file < README.TXT > was found at:", "");
    step(" [1] \\HOME\\OLD\\README.TXT", "");
    step(" [2] \\HOME\\DOCS\\README.TXT", "");
    step(" [3] \\HOME\\README.TXT", "");
    step("(Default: [i]) ? ", "d\r");
    step(" Which files to delete? ", "1\r");
    // Unlike piped input, where the line end after the list answers this question, Enter here
    // merely ends the list and the y is the first answer.
    step(" Are you sure? [y/n] (default is [n]) ", "y\r");
    step(" \\HOME\\OLD\\README.TXT deleted.", "");
    // One key is enough here, with no Enter after it.
    step(" Press any key to continue...", "x");
    step(" [2] \\HOME\\README.TXT", "");
    step("(Default: [i]) ? ", "u\r");
    // After the deletion DOCS is [1] and HOME is [2], so this overwrites HOME's copy with the one
    // from DOCS.
    step(" Which files to update? ", "2\r");
    step(" According to which file? ", "1\r");
    step(" Updated \\HOME\\README.TXT.", "");
    step(" Press any key to continue...", "x");
    step(" [2] \\HOME\\README.TXT", "");
    step("(Default: [i]) ? ", "r\r");
    step(" Which file to rename? ", "2\r");
    // Without a leading backslash the path still counts from the root, so the file becomes
    // \HOME\README.BAK and not \HOME\HOME\README.BAK.
    step(" New name (including path) ? ", "HOME\\README.BAK\r");
    step(" Renamed \\HOME\\README.TXT to HOME\\README.BAK.", "");
    step(" Press any key to continue...", "x");
    // One README.TXT is left, so the program moves on to the next group.
    step(std::string(" Duplicate file < ") + alias + " > was found at:", "");
    step("(Default: [i]) ? ", "q\r");
    step(" Thank you for using UNTWINE!", "");
    EXPECT_EQ(s.wait_exit(), 0);

    EXPECT_EQ(list_tree(tree.at("C/HOME")),
              (std::vector<std::string>{
                  "DOCS/", "DOCS/README.TXT", "DOCS/UNIQUE.TXT", "DOCS/Zeta project notes.txt",
                  "OLD/", "OLD/Zeta project notes.txt", "README.BAK", "UNTWINE0.LOG"}));
    // The text from DOCS under the new name proves that the update reached the disk before the
    // rename.
    EXPECT_EQ(read_file(tree.at("C/HOME/README.BAK")), "docs readme, newest\n");
    EXPECT_EQ(get_mtime(tree.at("C/HOME/README.BAK")), T0 + 86400);
    EXPECT_EQ(read_file(tree.at("C/HOME/DOCS/README.TXT")), "docs readme, newest\n");
    EXPECT_EQ(log_lines(read_file(tree.at("C/HOME/UNTWINE0.LOG"))),
              (std::vector<std::string>{"\\HOME\\OLD\\README.TXT deleted: <time>",
                                        "\\HOME\\README.TXT renamed to HOME\\README.BAK: <time>"}));
}
