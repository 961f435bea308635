// test_scan.cpp - the name scan of the duplicates command through the real
// binary: its messages and status line, the spool and sorted files as they
// stand while the first dialogue question waits, and that no work file
// survives any way the run ends.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char PROMPT[] = " [h]elp [i]gnore [u]pdate [d]el [r]en [a]gain [q]uit (Default: [i]) ? ";

std::string status(const std::string &path, size_t fill) {
    return " Now searching " + path + std::string(fill, ' ') + "\r";
}

std::string record(const std::string &name, int dir) {
    std::string r(15, '\0');
    r.replace(0, name.size(), name);
    r[13] = (char)(dir & 0xff);
    r[14] = (char)(dir >> 8);
    return r;
}

// The work files left in the start directory C:\WORK.
std::vector<std::string> work_files_left(const TempTree &t) {
    std::vector<std::string> left;
    for (auto &n : list_dir(t.at("C/WORK")))
        if (n.rfind("UNTWINE$", 0) == 0) left.push_back(n);
    return left;
}

// The spool file as the scan writes it: records go through 99 slots, and
// a slot's bytes after a shorter name keep the tail of an earlier one.
struct SpoolModel {
    std::string slots[99];
    int used = 0;
    std::string bytes;
    SpoolModel() {
        for (auto &s : slots) s.assign(15, '\0');
    }
    void add(const std::string &name, int dir) {
        std::string &s = slots[used];
        s.replace(0, name.size() + 1, name + '\0');
        s[13] = (char)(dir & 0xff);
        s[14] = (char)(dir >> 8);
        if (++used == 99) flush();
    }
    void flush() {
        for (int i = 0; i < used; i++) bytes += slots[i];
        used = 0;
    }
};

struct Scan : ::testing::Test {
    TempTree tree;
    void SetUp() override { make_dirs(tree.at("C/WORK")); }
    void file(const std::string &rel) { write_file(tree.at("C/" + rel), "x"); }
};

}  // namespace

TEST_F(Scan, MessagesAndTheStatusLine) {
    make_dirs(tree.at("C/T/ABCDEFGH.IJK/SUB"));
    make_dirs(tree.at("C/T/Z"));
    file("T/ONE.TXT");
    RunResult r = run_untwine(tree, {"r", "\\T"}, "", "C/WORK");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string want = std::string(" Now resolving C:\\T - Please be patient.\n") +
                       " Searching for files matching *.*\n" + status("\\T", 62) +
                       status("\\T\\ABCDEFGH.IJK", 0) + status("\\T\\ABCDEFGH.IJK\\SUB", 0) +
                       status("\\T\\Z", 15) + "\n Now analyzing data...\n";
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    EXPECT_EQ(work_files_left(tree), std::vector<std::string>{});
}

TEST_F(Scan, ResolvingNamesTheDriveAndTheTemplate) {
    make_dirs(tree.at("D/X"));
    RunResult r = run_untwine(tree, {"r", "d:\\X", "-i*.txt"}, "", "C/WORK");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" Now resolving D:\\X - Please be patient.\n"
                         " Searching for files matching *.TXT\n" +
                         status("\\X", 62) + "\n Now analyzing data...\n"),
              std::string::npos)
        << r.out;

    // No target: the current directory's tree, with the current drive.
    r = run_untwine(tree, {"r"}, "", "C/WORK");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" Now resolving C:\\WORK - Please be patient.\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(work_files_left(tree), std::vector<std::string>{});
}

// While the first question waits, the spool file holds the records in the
// order of the walk and the sorted file the same records by name, higher
// directory numbers first.  Work files are not recorded; the run file's
// name is an ordinary one.
TEST_F(Scan, SpoolAndSortedFilesWhileTheDialogueWaits) {
    for (const char *f :
         {"T/A.TXT", "T/B.TXT", "T/S1/A.TXT", "T/S1/UNTWINE$.$$$", "T/S1/UNTWINE$.SRT",
          "T/S1/UNTWINE$.TMP", "T/S2/C.TXT", "T/S2/UNTWINE$.TMP"})
        file(f);
    PtySession s;
    RunOptions o;
    o.cwd = "C/WORK";
    ASSERT_TRUE(s.start(tree, {"r", "\\T"}, o));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;

    EXPECT_EQ(read_file(tree.at("C/WORK/UNTWINE$.$$$")),
              record("A.TXT", 0) + record("B.TXT", 0) + record("A.TXT", 1) +
                  record("UNTWINE$.TMP", 1) + record("C.TXT", 2) + record("UNTWINE$.TMP", 2));
    EXPECT_EQ(read_file(tree.at("C/WORK/UNTWINE$.SRT")),
              record("A.TXT", 1) + record("A.TXT", 0) + record("B.TXT", 0) + record("C.TXT", 2) +
                  record("UNTWINE$.TMP", 2) + record("UNTWINE$.TMP", 1));
    // One run: the run file became the sorted file.
    EXPECT_EQ(work_files_left(tree), (std::vector<std::string>{"UNTWINE$.$$$", "UNTWINE$.SRT"}));

    s.send("q\r");
    EXPECT_EQ(s.wait_exit(), 0) << s.output;
    EXPECT_EQ(work_files_left(tree), std::vector<std::string>{});
    EXPECT_TRUE(exists(tree.at("C/T/S1/UNTWINE$.SRT")));  // the user's files stay
    EXPECT_TRUE(exists(tree.at("C/T/S1/UNTWINE$.$$$")));
}

// 98, 99 and 100 files: whole blocks during the walk, the rest at its
// end, each slot of the record buffer reused with its old tail.
struct SpoolBlocks : Scan, ::testing::WithParamInterface<int> {};

TEST_P(SpoolBlocks, HoldEveryRecord) {
    const int n = GetParam();
    TempTree t;
    make_dirs(t.at("C/WORK"));
    SpoolModel model;
    std::vector<std::string> names;
    for (int i = 0; i < n - 1; i++) {
        char buf[16];
        // long names first, short ones last, so reused slots show tails
        snprintf(buf, sizeof buf, i < 60 ? "A%07d.TXT" : "B%d", i);
        names.push_back(buf);
    }
    std::sort(names.begin(), names.end());
    for (auto &nm : names) {
        write_file(t.at("C/T/" + nm), "x");
        model.add(nm, 0);
    }
    // One duplicate, short: with 100 files its record reuses the slot
    // of the first, long name and keeps that name's tail.
    write_file(t.at("C/T/SUB/" + names.back()), "x");
    model.add(names.back(), 1);
    model.flush();

    PtySession s;
    RunOptions o;
    o.cwd = "C/WORK";
    ASSERT_TRUE(s.start(t, {"r", "\\T"}, o));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    std::string spool = read_file(t.at("C/WORK/UNTWINE$.$$$"));
    EXPECT_EQ(spool.size(), 15u * (size_t)n) << n;
    EXPECT_EQ(spool, model.bytes) << n;
    EXPECT_EQ(read_file(t.at("C/WORK/UNTWINE$.SRT")).size(), 15u * (size_t)n);
    s.signal(SIGINT);  // Ctrl-Break at the question
    EXPECT_EQ(s.wait_exit(), 0) << s.output;
    EXPECT_EQ(work_files_left(t), std::vector<std::string>{}) << n;
}

INSTANTIATE_TEST_SUITE_P(Scan, SpoolBlocks, ::testing::Values(98, 99, 100),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return "Files" + std::to_string(p.param);
                         });

namespace {

struct EndCase {
    const char *name;
    const char *input;
    int status;
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

const EndCase END_CASES[] = {
    {"EndOfTheGroups", "i\ni\n", 0}, {"EndOfTheInput", "", 0}, {"Quit", "q\n", 0}};

}  // namespace

// Every way out removes the work files: the end of the groups, the end of
// the input, quitting, also after a walk through a directory past 80
// characters.
struct WorkFilesAtTheEnd : Scan, ::testing::WithParamInterface<EndCase> {};

TEST_P(WorkFilesAtTheEnd, NoneSurvivesAnyEnd) {
    const EndCase &c = GetParam();
    file("T/A.TXT");
    file("T/S/A.TXT");
    file("T/S/B.TXT");
    file("T/R/B.TXT");
    RunResult r = run_untwine(tree, {"r", "\\T"}, c.input, "C/WORK");
    EXPECT_EQ(r.status, c.status) << c.input << r.err;
    EXPECT_EQ(work_files_left(tree), std::vector<std::string>{}) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Scan, WorkFilesAtTheEnd, ::testing::ValuesIn(END_CASES), CaseName());

TEST_F(Scan, NoWorkFileSurvivesAWalkPastEightyCharacters) {
    file("T/A.TXT");
    file("T/S/A.TXT");
    file("T/S/B.TXT");
    file("T/R/B.TXT");
    // A directory deeper than 80 characters is walked like any other.
    std::string deep = "C/T/S";
    for (int i = 0; i < 9; i++) deep += "/DIRNAME" + std::to_string(i);
    file(deep.substr(2) + "/A.TXT");
    RunResult r = run_untwine(tree, {"r", "\\T"}, "", "C/WORK");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" [1] \\T\\S\\DIRNAME0\\DIRNAME1\\DIRNAME2\\DIRNAME3\\DIRNAME4"
                         "\\DIRNAME5\\DIRNAME6\\DIRNAME7\\DIRNAME8\\A.TXT\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(work_files_left(tree), std::vector<std::string>{});
}

// The start directory inside the tree: its own spool file is never a name.
TEST_F(Scan, TheSpoolFileInTheTreeIsNotRecorded) {
    file("WORK/A.TXT");
    file("WORK/S/A.TXT");
    PtySession s;
    RunOptions o;
    o.cwd = "C/WORK";
    ASSERT_TRUE(s.start(tree, {"r"}, o));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    EXPECT_EQ(read_file(tree.at("C/WORK/UNTWINE$.$$$")), record("A.TXT", 0) + record("A.TXT", 1));
    s.send("q\r");
    EXPECT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(work_files_left(tree), std::vector<std::string>{});
}

namespace {

// A work file's name and how a test calls it.
struct WorkName {
    const char *name;
    const char *file;
};
void PrintTo(const WorkName &w, std::ostream *os) { *os << w.file; }

const WorkName WORK_NAMES[] = {
    {"SpoolFile", "UNTWINE$.$$$"}, {"SortedFile", "UNTWINE$.SRT"}, {"RunFile", "UNTWINE$.TMP"}};

}  // namespace

// A directory in the way of a work file: the command stops before the
// scan, when the spool file is made and the others' names are taken.
struct WorkFileInTheWay : Scan, ::testing::WithParamInterface<WorkName> {};

TEST_P(WorkFileInTheWay, EndsWithStatusOne) {
    const char *name = GetParam().file;
    file("T/A.TXT");
    std::string n = name;
    make_dirs(tree.at("C/WORK/" + n));
    RunResult r = run_untwine(tree, {"r", "\\T"}, "", "C/WORK");
    EXPECT_EQ(r.status, 1) << n;
    EXPECT_EQ(r.err, " UNTWINE Error - " + n +
                         ": not a plain file of this user with one link; left as it is.\n"
                         " UNTWINE Error - " +
                         n + ": Unable to open file.\n");
    EXPECT_EQ(r.out.find(" Now resolving"), std::string::npos) << r.out;
    EXPECT_EQ(work_files_left(tree), std::vector<std::string>{n});
    std::filesystem::remove(tree.at("C/WORK/" + n));
}

INSTANTIATE_TEST_SUITE_P(Scan, WorkFileInTheWay, ::testing::ValuesIn(WORK_NAMES), CaseName());
