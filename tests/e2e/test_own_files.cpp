// test_own_files.cpp - work files and logs are the run's own: a link, a
// hard link or another user's file under one of their names is refused and
// left as it is; a second run in the same start directory is refused; only
// the files the run made are removed; a forged record ends the command.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char PROMPT[] = " [h]elp [i]gnore [u]pdate [d]el [r]en [a]gain [q]uit (Default: [i]) ? ";
const std::string ERROR_NOTE = "\n NOTE: An error occurred during the execution of UNTWINE!\n"
                               " If you suspect that this is a bug, please let me know.\n";
const char *const WORK_NAMES[] = {"UNTWINE$.$$$", "UNTWINE$.SRT", "UNTWINE$.TMP"};

std::string refused(const std::string &name) {
    return " UNTWINE Error - " + name +
           ": not a plain file of this user with one link; left as it is.\n";
}

// Type, owner, links, inode and content (or link target) of an entry.
std::string state_of(const std::string &p) {
    struct stat st = {};
    if (lstat(p.c_str(), &st) != 0) return "<none>";
    std::string s = std::to_string(st.st_mode) + "/" + std::to_string(st.st_uid) + "/" +
                    std::to_string(st.st_nlink) + "/" + std::to_string(st.st_ino) + "/";
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(p.c_str(), buf, sizeof buf);
        return s + std::string(buf, n < 0 ? 0 : (size_t)n);
    }
    return S_ISREG(st.st_mode) ? s + read_file(p) : s;
}

// What is put under a name before the run: false when it cannot be made
// here (another owner needs root).
struct Kind {
    const char *what;
    std::function<bool(const TempTree &, const std::string &)> make;
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.what; }

const std::vector<Kind> &kinds() {
    static const std::vector<Kind> k = {
        {"symlink",
         [](const TempTree &t, const std::string &p) {
             return symlink(t.at("OUTSIDE").c_str(), p.c_str()) == 0;
         }},
        {"hard link",
         [](const TempTree &t, const std::string &p) {
             return link(t.at("OUTSIDE").c_str(), p.c_str()) == 0;
         }},
        {"another owner's file",
         [](const TempTree &, const std::string &p) {
             write_file(p, "theirs\n", 0600);
             return geteuid() != 54321 && chown(p.c_str(), 54321, 54321) == 0;
         }},
        {"fifo",
         [](const TempTree &, const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; }},
    };
    return k;
}

struct OwnFiles : ::testing::Test {
    TempTree tree;
    void SetUp() override {
        make_dirs(tree.at("C/WORK"));
        write_file(tree.at("OUTSIDE"), "outside, not to be touched\n");
        for (const char *d : {"C/T/A", "C/T/B"})
            write_file(tree.at(std::string(d) + "/SAME.TXT"), "x");
    }
    std::string work(const std::string &name) { return tree.at("C/WORK/" + name); }
    std::vector<std::string> work_dir() { return list_dir(tree.at("C/WORK")); }
};

}  // namespace

namespace {

// A work file's name and how a test calls it.
struct WorkName {
    const char *label;
    const char *name;
};
void PrintTo(const WorkName &w, std::ostream *os) { *os << w.name; }

const WorkName WORK_FILES[] = {
    {"SpoolFile", WORK_NAMES[0]}, {"SortedFile", WORK_NAMES[1]}, {"RunFile", WORK_NAMES[2]}};

}  // namespace

// Each work name, each kind of foreign entry: the command stops before the
// scan, says why, and the entry, the file behind it and the rest of the
// start directory stay as they were.
struct ForeignWorkFile : OwnFiles, ::testing::WithParamInterface<std::tuple<WorkName, Kind>> {};

TEST_P(ForeignWorkFile, IsRefused) {
    const char *name = std::get<0>(GetParam()).name;
    const Kind &k = std::get<1>(GetParam());
    std::string what = std::string(name) + ", " + k.what;
    TempTree t;
    make_dirs(t.at("C/WORK"));
    write_file(t.at("OUTSIDE"), "outside, not to be touched\n");
    write_file(t.at("C/T/A/SAME.TXT"), "x");
    write_file(t.at("C/T/B/SAME.TXT"), "x");
    std::string p = t.at(std::string("C/WORK/") + name);
    if (!k.make(t, p)) GTEST_SKIP() << "cannot be made here (another owner needs root): " << what;
    std::string before = state_of(p);
    RunResult r = run_untwine(t, {"r", "\\T"}, "", "C/WORK");
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, refused(name) + " UNTWINE Error - " + name + ": Unable to open file.\n")
        << what;
    EXPECT_EQ(r.out.find(" Now resolving"), std::string::npos) << what << r.out;
    EXPECT_EQ(state_of(p), before) << what;
    EXPECT_EQ(read_file(t.at("OUTSIDE")), "outside, not to be touched\n") << what;
    EXPECT_EQ(list_dir(t.at("C/WORK")), std::vector<std::string>{name}) << what;
}

INSTANTIATE_TEST_SUITE_P(OwnFiles, ForeignWorkFile,
                         ::testing::Combine(::testing::ValuesIn(WORK_FILES),
                                            ::testing::ValuesIn(kinds())),
                         [](const ::testing::TestParamInfo<std::tuple<WorkName, Kind>> &p) {
                             return std::string(std::get<0>(p.param).label) + "_" +
                                    test_name_of(std::get<1>(p.param).what);
                         });

// With all ten names taken the log would empty UNTWINE0.LOG: refused when it
// is not the user's plain file.  A foreign entry under a later name is
// passed over like any taken name.
struct ForeignLog : OwnFiles, ::testing::WithParamInterface<std::tuple<Kind, int>> {};

TEST_P(ForeignLog, IsRefusedOrPassedOver) {
    const Kind &k = std::get<0>(GetParam());
    const int bad = std::get<1>(GetParam());
    std::string what = std::string(k.what) + " as UNTWINE" + std::to_string(bad) + ".LOG";
    TempTree t;
    make_dirs(t.at("C/WORK"));
    write_file(t.at("OUTSIDE"), "outside, not to be touched\n");
    int last = bad == 0 ? 9 : bad;
    for (int n = 0; n <= last; n++)
        if (n != bad) write_file(t.at("C/WORK/UNTWINE" + std::to_string(n) + ".LOG"), "old");
    std::string p = t.at("C/WORK/UNTWINE" + std::to_string(bad) + ".LOG");
    if (!k.make(t, p)) GTEST_SKIP() << "cannot be made here (another owner needs root): " << what;
    std::string before = state_of(p);
    RunResult r = run_untwine(t, {"?", "-l"}, "", "C/WORK");
    if (bad == 0) {
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, refused("UNTWINE0.LOG")) << what;
        EXPECT_EQ(r.out, std::string(BANNER) + " UNTWINE0.LOG: UNTWINE cannot open this file.\n" +
                             ERROR_NOTE)
            << what;
    } else {
        EXPECT_EQ(r.status, 3) << what;
        EXPECT_NE(r.out.find(" Logging actions in UNTWINE4.LOG.\n"), std::string::npos) << what;
    }
    EXPECT_EQ(state_of(p), before) << what;
    EXPECT_EQ(read_file(t.at("OUTSIDE")), "outside, not to be touched\n") << what;
}

INSTANTIATE_TEST_SUITE_P(OwnFiles, ForeignLog,
                         ::testing::Combine(::testing::ValuesIn(kinds()), ::testing::Values(0, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, int>> &p) {
                             return test_name_of(std::get<0>(p.param).what) + "_AsLog" +
                                    std::to_string(std::get<1>(p.param));
                         });

// A second run started in the same directory while a first one works is
// refused and removes nothing; the first goes on with its files intact.
TEST_F(OwnFiles, ASecondRunInTheSameDirectoryIsRefused) {
    PtySession first;
    RunOptions o;
    o.cwd = "C/WORK";
    ASSERT_TRUE(first.start(tree, {"r", "\\T"}, o));
    ASSERT_TRUE(first.wait_for(PROMPT)) << first.output;
    std::string spool = state_of(work("UNTWINE$.$$$")), sorted = state_of(work("UNTWINE$.SRT"));

    RunResult second = run_untwine(tree, {"r", "-l", "\\T"}, "", "C/WORK");
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(
        second.err,
        " UNTWINE Error - UNTWINE$.$$$: another run of UNTWINE is working in this directory.\n"
        " UNTWINE Error - UNTWINE$.$$$: Unable to open file.\n");
    EXPECT_TRUE(second.out.ends_with(ERROR_NOTE)) << second.out;
    EXPECT_EQ(state_of(work("UNTWINE$.$$$")), spool);
    EXPECT_EQ(state_of(work("UNTWINE$.SRT")), sorted);

    // a purge has no work files and takes no lock
    write_file(work("OLD.BAK"), "bak");
    RunResult purge = run_untwine(tree, {"p", "-p"}, "y\n", "C/WORK");
    EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
    EXPECT_FALSE(exists(work("OLD.BAK")));

    first.send("q\r");
    EXPECT_EQ(first.wait_exit(), 0) << first.output;
    EXPECT_EQ(work_dir(), std::vector<std::string>{"UNTWINE0.LOG"});
}

// The lock is taken before an existing spool file is emptied: one that a
// run holds locked keeps its records, and nothing of the directory goes.
TEST_F(OwnFiles, ALockedSpoolFileIsNotEmptied) {
    write_file(work("UNTWINE$.$$$"), "another run's records");
    write_file(work("UNTWINE$.SRT"), "its sorted file");
    int fd = open(work("UNTWINE$.$$$").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult r = run_untwine(tree, {"r", "\\T"}, "", "C/WORK");
    close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("another run of UNTWINE is working in this directory"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(work("UNTWINE$.$$$")), "another run's records");
    EXPECT_EQ(read_file(work("UNTWINE$.SRT")), "its sorted file");
}

namespace {

struct NoWorkCase {
    const char *name;
    std::vector<std::string> args;
};
void PrintTo(const NoWorkCase &c, std::ostream *os) { *os << c.name; }

const NoWorkCase NO_WORK_CASES[] = {
    {"Help", {"?"}}, {"Purge", {"p", "-p"}}, {"DuplicatesOfNoTarget", {"r", "\\NONE"}}};

}  // namespace

// A run that makes no work file removes none: files of those names that
// the user or an earlier run left stay.
struct RunWithoutWorkFiles : OwnFiles, ::testing::WithParamInterface<NoWorkCase> {};

TEST_P(RunWithoutWorkFiles, LeavesThoseNamesAlone) {
    const std::vector<std::string> &args = GetParam().args;
    for (const char *name : WORK_NAMES) write_file(work(name), std::string("left: ") + name);
    RunResult r = run_untwine(tree, args, "", "C/WORK");
    EXPECT_FALSE(r.timed_out);
    for (const char *name : WORK_NAMES)
        EXPECT_EQ(read_file(work(name)), std::string("left: ") + name) << args[0];
}

INSTANTIATE_TEST_SUITE_P(OwnFiles, RunWithoutWorkFiles, ::testing::ValuesIn(NO_WORK_CASES),
                         CaseName());

// The sorted file rewritten in place while the first question waits: the
// forged record (an index past the directories) ends the command.
TEST_F(OwnFiles, AForgedRecordInTheSortedFileEndsTheCommand) {
    // more records than the reader's buffer holds, so the forged one is
    // read from the disk after the question
    for (const char *d : {"C/T/A", "C/T/B"}) write_file(tree.at(std::string(d) + "/AAA.TXT"), "a");
    for (int i = 0; i < 400; i++) {
        char name[16];
        snprintf(name, sizeof name, "F%04d.TXT", i);
        write_file(tree.at(std::string("C/T/A/") + name), "");
    }
    PtySession s;
    RunOptions o;
    o.cwd = "C/WORK";
    ASSERT_TRUE(s.start(tree, {"r", "\\T"}, o));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    std::string sorted = read_file(work("UNTWINE$.SRT"));
    ASSERT_EQ(sorted.size(), 15u * 404);
    // AAA.TXT twice, F0000.TXT to F0399.TXT, SAME.TXT twice: the first
    // copy of SAME.TXT becomes a name in a directory the scan never saw
    std::string forged = std::string("Z.TXT") + std::string(8, '\0') + "\x10\x27";
    {
        FILE *f = fopen(work("UNTWINE$.SRT").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, 15L * 402, SEEK_SET), 0);
        ASSERT_EQ(fwrite(forged.data(), 1, 15, f), 15u);
        fclose(f);
    }
    s.send("\r");
    EXPECT_EQ(s.wait_exit(), 1) << s.output;
    EXPECT_NE(s.output.find(" UNTWINE Error - UNTWINE$.SRT: record 403 is not one this run wrote."),
              std::string::npos)
        << s.output;
    EXPECT_EQ(work_dir(), std::vector<std::string>{});
}

// Files swapped in under the work files' names while a question waits
// survive the exit; the run's own, moved away, are not chased.
TEST_F(OwnFiles, TheExitRemovesOnlyTheRunsOwnFiles) {
    PtySession s;
    RunOptions o;
    o.cwd = "C/WORK";
    ASSERT_TRUE(s.start(tree, {"r", "\\T"}, o));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    ASSERT_EQ(rename(work("UNTWINE$.SRT").c_str(), work("MOVED.SRT").c_str()), 0);
    write_file(work("UNTWINE$.SRT"), "swapped in");
    write_file(work("UNTWINE$.TMP"), "made meanwhile");
    s.send("q\r");
    EXPECT_EQ(s.wait_exit(), 0) << s.output;
    EXPECT_EQ(work_dir(), (std::vector<std::string>{"MOVED.SRT", "UNTWINE$.SRT", "UNTWINE$.TMP"}));
    EXPECT_EQ(read_file(work("UNTWINE$.SRT")), "swapped in");
    EXPECT_EQ(read_file(work("UNTWINE$.TMP")), "made meanwhile");
}

namespace {

// What a killed run of this user left under every work name is taken over
// and removed: the next run finds its groups, as if nothing had been left,
// and leaves nothing behind.
TEST(OwnFilesLeftovers, AKilledRunsWorkFilesDoNotStopTheNext) {
    TempTree tree;
    write_file(tree.at("C/A/SAME.TXT"), "a");
    write_file(tree.at("C/B/SAME.TXT"), "b");
    make_dirs(tree.at("C/WORK"));
    for (const char *name : WORK_NAMES)
        write_file(tree.at(std::string("C/WORK/") + name), "left by a killed run");
    RunResult r = run_untwine(tree, {"r", "\\"}, "", "C/WORK");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" Duplicate file < SAME.TXT > was found at:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(list_dir(tree.at("C/WORK")), std::vector<std::string>{});
}

}  // namespace

namespace {

// A start directory the user may not write: a work file or a log that
// cannot be made is named with the system's reason and its directory, in
// the perror form, after the line that always said it could not be opened.
struct Unwritable {
    const char *name;
    std::vector<std::string> args;
    std::string out_tail, err;
};

TEST(StartDirectory, AFileThatCannotBeMadeIsNamedWithItsReason) {
    if (geteuid() != 0) GTEST_SKIP() << "the other user is made by root";
    const Unwritable cases[] = {
        {"a work file",
         {"r", "\\T"},
         ERROR_NOTE,
         " UNTWINE Error - UNTWINE$.$$$: Unable to open file.\n"
         "C:\\WORK\\UNTWINE$.$$$: Permission denied\n"},
        {"a log",
         {"p", "-l", "\\T"},
         "UNTWINE0.LOG: UNTWINE cannot open this file.\n" + ERROR_NOTE,
         "C:\\WORK\\UNTWINE0.LOG: Permission denied\n"},
    };
    for (const Unwritable &c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        write_file(tree.at("C/T/A.TXT"), "a");
        make_dirs(tree.at("C/WORK"));
        ASSERT_EQ(chmod(tree.root.c_str(), 0755), 0);
        ASSERT_EQ(chmod(tree.at("C/WORK").c_str(), 0555), 0);
        RunOptions o;
        o.cwd = "C/WORK";
        o.before_exec = [] {  // nobody's ids: no right to write the start directory
            return setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                   setresuid(65534, 65534, 65534) != 0;
        };
        RunResult r = run_untwine(tree, c.args, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.ends_with(c.out_tail)) << r.out;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(list_dir(tree.at("C/WORK")), std::vector<std::string>{});
    }
}

}  // namespace
