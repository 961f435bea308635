// test_bad_input_tree.cpp - bad trees: a name in more than a group holds,
// more directories than a 15-byte record numbers, more records than one
// merge takes, a directory that cannot be read or vanishes during the
// walk, files that change between the search and the action, and host
// names that must reach the screen only as their aliases.  Every case checks the messages, the status, and that only what
// the user chose changed on disk.
#include "case_name.h"
#include "test_bad_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "platform/platform.h"
#include "platform/platform_test.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

using namespace bad;

namespace {

const time_t T0 = 778773789;  // Mon Sep 05 14:03:09 1994 UTC

// "D" and the number with leading zeros to the width: D007, D00042.
std::string dname(int n, size_t width) {
    std::string digits = std::to_string(n);
    return "D" + std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}

// A part of a group as listed: copies first..first+count-1 of the part,
// numbered from 1, with the key pause before [8], [15], ...
std::string listed_part(const std::vector<std::string> &paths, size_t first, size_t count) {
    std::string s = group_head("FILE.TXT");
    for (size_t k = 1; k <= count; k++) {
        if (k > 1 && (k - 1) % 7 == 0) s += PRESS;
        s += copy_line((int)k, paths[first + k - 1], 1, T0);
    }
    return s;
}

std::string dialogue(const std::string &out) {
    size_t from = out.find(" Duplicate file <");
    EXPECT_NE(from, std::string::npos) << out.substr(0, 2000);
    if (from == std::string::npos) return out;
    return out.substr(from);
}

}  // namespace

// 101 and 250 copies of one name: one group holds them all, numbered from
// 1 to the last, so every copy is reached by its own number.  Deleting the
// last one removes the copy in the directory the walk visited first, and
// nothing else.
struct ManyCopies : ::testing::TestWithParam<int> {};

TEST_P(ManyCopies, ListedAsOneGroupNumberedToTheLast) {
    const int n = GetParam();
    SCOPED_TRACE(n);
    TempTree tree;
    std::vector<std::string> paths;  // as listed: the last directory first
    for (int i = 0; i < n; i++) {
        std::string host = tree.at("C/T/" + dname(i, 3) + "/FILE.TXT");
        write_file(host, "x");
        set_mtime(host, T0);
    }
    for (int i = n - 1; i >= 0; i--) paths.push_back("\\T\\" + dname(i, 3) + "\\FILE.TXT");
    std::string input = std::string((size_t)(n - 1) / 7, '\n') + "d\n" + std::to_string(n) + "\n";
    std::string want = listed_part(paths, 0, (size_t)n) + PROMPT + key("d") +
                       " Which files to delete? " +
                       " Delete \\T\\D000\\FILE.TXT.\n \\T\\D000\\FILE.TXT deleted.\n" + PRESS +
                       listed_part(paths, 0, (size_t)n - 1) + PROMPT + "\n";
    Snapshot before = snapshot(tree.root);
    RunResult r = run_untwine(tree, {"r", "-p", "\\T"}, input);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_text(dialogue(r.out), want + CLOSING);
    EXPECT_EQ(changed(before, snapshot(tree.root)), std::vector<std::string>{"C/T/D000/FILE.TXT"});
}

INSTANTIATE_TEST_SUITE_P(OneName, ManyCopies, ::testing::Values(101, 250),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return "Copies" + std::to_string(p.param);
                         });

// A tree made where directories are cheap to make and remove (a memory
// file system when there is one): tens of thousands of them take seconds
// on a disk.
struct FastTree {
    std::string saved;
    bool had = false;
    std::unique_ptr<TempTree> tree;
    FastTree() {
        if (const char *t = getenv("TMPDIR")) {
            had = true;
            saved = t;
        }
        struct statfs fs;
        if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
            access("/dev/shm", W_OK | X_OK) == 0)
            setenv("TMPDIR", "/dev/shm", 1);
        tree = std::make_unique<TempTree>();
        if (had)
            setenv("TMPDIR", saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
};

namespace {

// The directories in the order of the walk, their index in it, as the
// status lines showed them.
std::vector<std::string> searched(const std::string &out) {
    std::vector<std::string> dirs;
    const std::string head = " Now searching ";
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at)) {
        at += head.size();
        size_t end = out.find('\r', at);
        if (end == std::string::npos) break;
        size_t last = out.find_last_not_of(' ', end - 1);
        dirs.push_back(out.substr(at, last + 1 - at));
        at = end;
    }
    return dirs;
}

// The paths of every copy listed, one a line, in the order shown.
std::string listed_paths(const std::string &out) {
    std::string paths;
    for (size_t at = out.find("\n ["); at != std::string::npos; at = out.find("\n [", at + 1)) {
        size_t num = at + 3, close = out.find_first_not_of("0123456789", num);
        if (close == num || close == std::string::npos || out.compare(close, 2, "] ") != 0)
            continue;
        size_t end = out.find('\n', close);
        paths.append(out, close + 2, end + 1 - (close + 2));
    }
    return paths;
}

// Quick fixtures of many entries: one mkdir or open each.
void add_dirs(TempTree &tree, int from, int to) {
    for (int i = from; i < to; i++) {
        std::string d = tree.at("C/T/" + dname(i, 5));
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    }
}

}  // namespace

// Past 32 767 directories the records are wide and the job goes on: the
// copies of a name are listed from the directory visited last, those
// after the switch before those before it.  Deleting [1] removes the copy
// in the last directory and nothing else; the rest stay for the next case.
TEST(ManyDirectories, CopiesPastThe32767thDirectoryAreListedInOrderAndDeleted) {
    FastTree fast;
    TempTree &tree = *fast.tree;
    make_dirs(tree.at("C/WORK"));
    make_dirs(tree.at("C/T"));
    struct Case {
        int dirs;                        // with \T itself
        std::vector<std::string> added;  // directories given a copy
    } cases[] = {
        {32768, {"\\T", "\\T\\D16000", "\\T\\D32766", "\\T\\D32767"}},
        {40000, {"\\T\\D00001", "\\T\\D32767", "\\T\\D39999"}},
    };
    std::map<std::string, long long> copies;  // directory: size of its copy
    auto host = [&](const std::string &dir) {
        std::string rel = "C" + dir + "\\SAME.TXT";
        std::replace(rel.begin(), rel.end(), '\\', '/');
        return rel;
    };
    int made = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dirs);
        add_dirs(tree, made, c.dirs);
        made = c.dirs;
        for (const std::string &dir : c.added) {
            copies[dir] = (long long)copies.size() + 1;
            write_file(tree.at(host(dir)), std::string((size_t)copies[dir], 'x'));
            set_mtime(tree.at(host(dir)), T0);
        }
        Snapshot before = snapshot(tree.root);

        RunResult r = run_untwine(tree, {"r", "-p", "\\T"}, "d\n1\n", "C/WORK");
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> order = searched(r.out);
        ASSERT_EQ(order.size(), (size_t)c.dirs);
        // the copies by the index of their directory, the highest first
        std::vector<std::pair<size_t, std::string>> listed;
        for (const auto &[dir, size] : copies) {
            size_t index = (size_t)(std::find(order.begin(), order.end(), dir) - order.begin());
            ASSERT_LT(index, order.size()) << dir;
            listed.emplace_back(index, dir);
        }
        std::sort(listed.rbegin(), listed.rend());
        ASSERT_GE(listed[0].first, 32767u);  // numbered by a wide record
        std::string want = " Now analyzing data...\n" + group_head("SAME.TXT");
        for (size_t k = 0; k < listed.size(); k++)
            want += copy_line((int)k + 1, listed[k].second + "\\SAME.TXT", copies[listed[k].second],
                              T0);
        std::string first = listed[0].second + "\\SAME.TXT";
        want += PROMPT + key("d") + " Which files to delete? " + " Delete " + first + ".\n " +
                first + " deleted.\n" + PRESS + group_head("SAME.TXT");
        size_t at = r.out.find(" Now analyzing data...\n");
        ASSERT_NE(at, std::string::npos);
        EXPECT_TRUE(r.out.compare(at, want.size(), want) == 0) << r.out.substr(at, 1500);
        EXPECT_EQ(changed(before, snapshot(tree.root)),
                  std::vector<std::string>{host(listed[0].second)});
        copies.erase(listed[0].second);
    }
}

// Sorts of more records than one merge takes (more than 32 runs of 3 412),
// seen in the groups: every name is in three directories far apart, so
// every record is listed, and the listing must be the spool's names and
// directory numbers sorted independently: names in byte order, the higher
// number first.
void expect_sorted_listing(int total) {
    FastTree fast;
    TempTree &tree = *fast.tree;
    make_dirs(tree.at("C/WORK"));
    make_dirs(tree.at("C/T"));
    const int per_dir = 100, dirs = (total + per_dir - 1) / per_dir, names = total / 3;
    std::vector<std::vector<std::string>> files((size_t)dirs);
    for (int d = 0; d < dirs; d++) {
        std::string dir = tree.at("C/T/" + dname(d, 4));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        for (int j = 0; j < per_dir && d * per_dir + j < total; j++) {
            char name[16];
            snprintf(name, sizeof name, "F%06d.TXT", (d * per_dir + j) % names);
            int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0) << name;
            close(fd);
            files[(size_t)d].push_back(name);
        }
    }
    RunResult r = run_untwine(tree, {"r", "\\T"}, "", "C/WORK");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> order = searched(r.out);
    ASSERT_EQ(order.size(), (size_t)dirs + 1);  // \T first, without files

    struct Rec {
        std::string name;
        size_t index;
    };
    std::vector<Rec> spool;
    for (size_t i = 1; i < order.size(); i++) {
        size_t d = (size_t)std::stoi(order[i].substr(4));  // "\T\D0042"
        ASSERT_LT(d, files.size()) << order[i];
        for (const std::string &n : files[d]) spool.push_back({n, i});
    }
    ASSERT_EQ(spool.size(), (size_t)total);
    std::sort(spool.begin(), spool.end(), [](const Rec &a, const Rec &b) {
        int c = strcmp(a.name.c_str(), b.name.c_str());
        return c != 0 ? c < 0 : a.index > b.index;
    });
    std::string want;
    for (size_t i = 0; i < spool.size(); i++) {
        bool alone = (i == 0 || spool[i - 1].name != spool[i].name) &&
                     (i + 1 == spool.size() || spool[i + 1].name != spool[i].name);
        if (!alone) want += order[spool[i].index] + "\\" + spool[i].name + "\n";
    }
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), total);
    expect_text(listed_paths(r.out), want);
}

TEST(ManyRecords, OneMoreThanOneMergeTakesSortInOrder) { expect_sorted_listing(109185); }
TEST(ManyRecords, ThreeHundredThousandSortInOrder) { expect_sorted_listing(300000); }

// A directory the program may not read and enter is passed by, with one
// line that says so: nothing in it is offered or recorded, the job is done
// and the run ends with status 1, since not everything was seen.  As a
// target it cannot be entered.  As root, permission bits stop nobody, so
// the program runs without the capabilities that pass them.
TEST(UnreadableDirectory, IsPassedByOrRefused) {
    TempTree tree;
    write_file(tree.at("C/T/A.BAK"), "1");
    write_file(tree.at("C/T/SAME.TXT"), "a");
    write_file(tree.at("C/T/LOCKED/IN.BAK"), "2");
    write_file(tree.at("C/T/LOCKED/SAME.TXT"), "b");
    write_file(tree.at("C/T/Z/Z.BAK"), "333");
    ASSERT_EQ(chmod(tree.at("C/T/LOCKED").c_str(), 0), 0);
    if (!unreadable_for_program(tree.at("C/T/LOCKED")))
        GTEST_SKIP() << "no way here to start the program without the power to read any directory";
    SessionOptions o;
    o.drop_dac = true;

    Snapshot before = snapshot(tree.root);
    Session p;
    ASSERT_TRUE(p.start(tree, {"p", "-p", "\\T"}, o));
    p.send("a\n");
    EXPECT_EQ(p.finish(), 1);
    EXPECT_EQ(p.output, BANNER + NO_CONFIRM + purge_head("C:\\T") + offered("\\T\\A.BAK") + ASK +
                            key("a") + " \\T\\A.BAK deleted.\n" + offered("\\T\\Z\\Z.BAK") +
                            " \\T\\Z\\Z.BAK deleted.\n" + totals(2, 2, 2, 4) + CLOSING);
    EXPECT_EQ(p.errors, "\\T\\LOCKED: Permission denied\n");
    EXPECT_EQ(changed(before, snapshot(tree.root)),
              (std::vector<std::string>{"C/T/A.BAK", "C/T/Z/Z.BAK"}));

    before = snapshot(tree.root);
    Session r;
    ASSERT_TRUE(r.start(tree, {"r", "-p", "\\T"}, o));
    r.send("d\n1,2\n");
    EXPECT_EQ(r.finish(), 1);
    EXPECT_EQ(r.errors, "\\T\\LOCKED: Permission denied\n");
    EXPECT_EQ(r.output, BANNER + NO_CONFIRM +
                            " Now resolving C:\\T - Please be patient.\n"
                            " Searching for files matching *.*\n Now searching \\T" +
                            std::string(62, ' ') + "\r Now searching \\T\\Z\r" +
                            "\n Now analyzing data...\n" + CLOSING);

    Session t;
    ASSERT_TRUE(t.start(tree, {"p", "-p", "\\T\\LOCKED"}, o));
    t.send("a\n");
    EXPECT_EQ(t.finish(), 1);
    EXPECT_EQ(t.output, BANNER + NO_CONFIRM + purge_head("C:\\T\\LOCKED") +
                            "ERROR - Cannot access directory \\T\\LOCKED.\n" + ERROR_NOTE);
    EXPECT_EQ(changed(before, snapshot(tree.root)), std::vector<std::string>{});
}

namespace {

struct VanishCase {
    const char *name;
    std::string what, removed, out, err;
    int status;
    std::vector<std::string> changed;
};
void PrintTo(const VanishCase &c, std::ostream *os) { *os << c.name; }

std::vector<VanishCase> vanish_cases() {
    return {
        {"ALaterDirectory",
         "a later directory",
         "C/T/B",
         offered("\\T\\A\\A1.BAK") + ASK + key("y") + " \\T\\A\\A1.BAK deleted.\n" +
             offered("\\T\\A\\A2.BAK") + ASK + key("y") + " \\T\\A\\A2.BAK deleted.\n" +
             offered("\\T\\C\\C.BAK") + ASK + key("y") + " \\T\\C\\C.BAK deleted.\n" +
             totals(3, 3, 3, 7) + CLOSING,
         "\\T\\B: No such file or directory\n",
         1,
         {"C/T/A/A1.BAK", "C/T/A/A2.BAK", "C/T/B", "C/T/B/B.BAK", "C/T/C/C.BAK"}},
        {"TheDirectoryBeingWalked",
         "the directory being walked",
         "C/T/A",
         offered("\\T\\A\\A1.BAK") + ASK + key("y") + offered("\\T\\A\\A2.BAK") + ASK + key("y") +
             offered("\\T\\B\\B.BAK") + ASK + key("y") + " \\T\\B\\B.BAK deleted.\n" +
             offered("\\T\\C\\C.BAK") + ASK + key("n") + " \\T\\C\\C.BAK not deleted.\n" +
             totals(4, 4, 1, 3) + CLOSING,
         "\\T\\A\\A1.BAK: No such file or directory\n"
         "\\T\\A\\A2.BAK: No such file or directory\n",
         0,
         {"C/T/A", "C/T/A/A1.BAK", "C/T/A/A2.BAK", "C/T/B/B.BAK"}},
    };
}

}  // namespace

// While the purge waits at its question, a directory the walk has still to
// enter is removed: the walk says so in one line and goes on past it, and
// the run ends with status 1 after its totals.  When the directory being
// walked goes, the files already found in it fail one by one and the walk
// goes on with the next directory.
struct VanishingDirectory : ::testing::TestWithParam<VanishCase> {};

TEST_P(VanishingDirectory, AtThePurgeQuestion) {
    const VanishCase &c = GetParam();
    SCOPED_TRACE(c.what);
    TempTree tree;
    write_file(tree.at("C/T/A/A1.BAK"), "1");
    write_file(tree.at("C/T/A/A2.BAK"), "22");
    write_file(tree.at("C/T/B/B.BAK"), "333");
    write_file(tree.at("C/T/C/C.BAK"), "4444");
    Snapshot before = snapshot(tree.root);
    Session s;
    ASSERT_TRUE(s.start(tree, {"p", "-p", "\\T"}));
    ASSERT_TRUE(s.wait_for(ASK));
    std::filesystem::remove_all(tree.at(c.removed));
    s.send("y\ny\ny\nn\n");
    EXPECT_EQ(s.finish(), c.status);
    EXPECT_EQ(s.output, BANNER + NO_CONFIRM + purge_head("C:\\T") + c.out);
    EXPECT_EQ(s.errors, c.err);
    EXPECT_EQ(changed(before, snapshot(tree.root)), c.changed);
}

INSTANTIATE_TEST_SUITE_P(Purge, VanishingDirectory, ::testing::ValuesIn(vanish_cases()),
                         CaseName());

// Another program makes and removes directories all through the walk (its
// temporary ones, say): each of 20 runs reaches its dialogue, and each
// directory it lost on the way gets one line in the perror form and makes
// the status 1.
TEST(ChangingTree, EveryRunReachesItsDialogue) {
    TempTree tree;
    write_file(tree.at("C/T/A/SAME.TXT"), "a");
    write_file(tree.at("C/T/B/SAME.TXT"), "b");
    for (int k = 0; k < 40; k++) write_file(tree.at("C/T/K" + std::to_string(k) + "/F.TXT"), "k");
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::error_code ec;
        for (int i = 0; !stop.load(); i++) {
            std::filesystem::create_directories(tree.at("C/T/ZZ" + std::to_string(i % 5) + "/SUB"),
                                                ec);
            std::filesystem::remove_all(tree.at("C/T/ZZ" + std::to_string((i + 2) % 5)), ec);
        }
    });
    const std::regex lost("(\\\\T\\\\ZZ[0-4](\\\\SUB)?: No such file or directory\n)*");
    int with_lost = 0;
    for (int run = 0; run < 20; run++) {
        RunResult r = run_untwine(tree, {"r", "-t", "\\T"}, "q\n");
        EXPECT_NE(r.out.find(" Duplicate file < SAME.TXT > was found at:"), std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
        EXPECT_TRUE(std::regex_match(r.err, lost)) << r.err;
        EXPECT_EQ(r.status, r.err.empty() ? 0 : 1) << r.err;
        with_lost += !r.err.empty();
    }
    stop = true;
    churn.join();
    printf("%d of 20 runs lost a directory on the way\n", with_lost);
}

// Helper threads read ahead the directories the walk enters next.  While
// the purge waits at its first question another user replaces one of them
// (the old one moved out of the drive, a new one under its name) and
// removes the next: with one thread and with four alike, the walk enters
// the directory the host holds now, never the one read ahead, and says
// the removed one is gone and goes on; the moved one is never touched.
struct ReadAhead : ::testing::TestWithParam<const char *> {
    // Starts the run with the test's count of threads.
    bool start(Session &s, const TempTree &tree, const std::vector<std::string> &args) {
        SessionOptions o;
        o.env = {{"UNTWINE_THREADS", GetParam()}};
        return s.start(tree, args, o);
    }
};

TEST_P(ReadAhead, ADirectoryChangedMeanwhileIsTheHostsOwnNow) {
    TempTree tree;
    write_file(tree.at("C/T/A/A1.BAK"), "1");
    for (int k = 0; k < 20; k++)  // enough that the helpers read ahead of the walk
        write_file(tree.at("C/T/A/S" + std::to_string(k) + "/KEEP.TXT"), "k");
    write_file(tree.at("C/T/B/OLD.BAK"), "old");
    write_file(tree.at("C/T/C/C.BAK"), "cc");
    write_file(tree.at("C/T/D/D.BAK"), "ddd");
    Session s;
    ASSERT_TRUE(start(s, tree, {"p", "-p", "\\T"}));
    ASSERT_TRUE(s.wait_for(ASK));
    ASSERT_EQ(rename(tree.at("C/T/B").c_str(), tree.at("OUT").c_str()), 0);
    write_file(tree.at("C/T/B/NEW.BAK"), "new!");
    std::filesystem::remove_all(tree.at("C/T/C"));
    // n: nothing is deleted, so nothing reads \T again before the walk
    // comes back to it
    s.send("n\n");
    ASSERT_TRUE(s.wait_for(offered("\\T\\B\\NEW.BAK") + ASK));
    s.send("a\n");
    EXPECT_EQ(s.finish(), 1);
    EXPECT_EQ(s.output, BANNER + NO_CONFIRM + purge_head("C:\\T") + offered("\\T\\A\\A1.BAK") +
                            ASK + key("n") + " \\T\\A\\A1.BAK not deleted.\n" +
                            offered("\\T\\B\\NEW.BAK") + ASK + key("a") +
                            " \\T\\B\\NEW.BAK deleted.\n" + offered("\\T\\D\\D.BAK") +
                            " \\T\\D\\D.BAK deleted.\n" + totals(3, 24, 2, 7) + CLOSING);
    EXPECT_EQ(s.errors, "\\T\\C: No such file or directory\n");
    EXPECT_EQ(read_file(tree.at("OUT/OLD.BAK")), "old");
    EXPECT_FALSE(std::filesystem::exists(tree.at("C/T/D/D.BAK")));
    EXPECT_FALSE(std::filesystem::exists(tree.at("C/T/B/NEW.BAK")));
    EXPECT_EQ(read_file(tree.at("C/T/A/A1.BAK")), "1");
}

INSTANTIATE_TEST_SUITE_P(Threads, ReadAhead, ::testing::Values("1", "4"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string("Threads") + i.param;
                         });

// The status of a copy to be listed is read ahead from its directory's
// listing, found by what the scan knew of the directory, without its path
// being looked up again.  At the first group, another user moves \T\B
// away and makes a new \T\B, and the answer deletes the copy in \T: the
// program's own change lets \T's listing go, and when \T is read again its
// subdirectories differ.  A later group (past the records read ahead at
// that answer) says that its copy in \T\B changed since it was listed,
// since its path leads to another directory now, and shows neither file,
// with one thread and with four alike.
TEST_P(ReadAhead, ACopyIsListedFromTheDirectoryItsPathLeadsToNow) {
    TempTree tree;
    write_file(tree.at("C/T/A.TXT"), "a");
    write_file(tree.at("C/T/D/A.TXT"), "aa");
    for (int k = 1; k <= 40; k++) {  // more records than are read ahead
        char name[16];
        snprintf(name, sizeof name, "F%02d.TXT", k);
        write_file(tree.at("C/T/C/") + name, "c");
        write_file(tree.at("C/T/D/") + name, "d");
    }
    write_file(tree.at("C/T/B/NEXT.TXT"), "old");
    write_file(tree.at("C/T/C/NEXT.TXT"), "c");
    Session s;
    ASSERT_TRUE(start(s, tree, {"r", "-p", "\\T"}));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output;
    // the copies are listed in the sort's order: the one in \T by its line
    const char *in_t = s.output.find(" [1] \\T\\A.TXT\n") != std::string::npos ? "1" : "2";
    ASSERT_EQ(rename(tree.at("C/T/B").c_str(), tree.at("C/T/Z").c_str()), 0);
    write_file(tree.at("C/T/B/NEXT.TXT"), "new!!");
    set_mtime(tree.at("C/T/B/NEXT.TXT"), 778773789);
    // the copy in \T deleted, the 40 groups after it passed, then quit
    s.send(std::string("d\n") + in_t + "\n\n" + std::string(40, '\n') + "q\n");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_NE(s.output.find(" \\T\\A.TXT deleted."), std::string::npos) << s.output;
    size_t next = s.output.find(group_head("NEXT.TXT"));
    ASSERT_NE(next, std::string::npos) << s.output;
    EXPECT_NE(s.output.find("] \\T\\B\\NEXT.TXT\n"
                            "      (cannot read this file: Changed since it was listed)\n",
                            next),
              std::string::npos)
        << s.output.substr(next);
    EXPECT_EQ(read_file(tree.at("C/T/Z/NEXT.TXT")), "old");
}

namespace {

struct PurgeChangeCase {
    const char *name;
    std::string what, err;
    void (*change)(const std::string &host, const std::string &outside);
    std::vector<std::string> changed;
    int dirs = 1;
};
void PrintTo(const PurgeChangeCase &c, std::ostream *os) { *os << c.name; }

std::vector<PurgeChangeCase> purge_change_cases() {
    return {
        {"Deleted",
         "deleted",
         "No such file or directory",
         [](const std::string &h, const std::string &) { unlink(h.c_str()); },
         {"C/T/A.BAK"}},
        {"MadeReadOnly",
         "made read-only",
         "Permission denied",
         [](const std::string &h, const std::string &) { chmod(h.c_str(), 0444); },
         {"C/T/A.BAK"}},
        {"ReplacedByALink",
         "replaced by a link",
         "Changed since it was listed",
         [](const std::string &h, const std::string &o) {
             unlink(h.c_str());
             if (symlink(o.c_str(), h.c_str()) != 0) ADD_FAILURE() << "symlink";
         },
         {"C/T/A.BAK"}},
        {"ReplacedByADirectory",
         "replaced by a directory",
         "Changed since it was listed",
         [](const std::string &h, const std::string &) {
             unlink(h.c_str());
             mkdir(h.c_str(), 0755);
         },
         {"C/T/A.BAK"},
         2},  // and walked as a directory
    };
}

}  // namespace

// A file deleted, made read-only, replaced by a link or by a directory
// while the purge asks about it: the deletion fails with the system's
// text, the file is not counted, and the link's target is never reached.
struct ChangedBeforeThePurge : ::testing::TestWithParam<PurgeChangeCase> {};

TEST_P(ChangedBeforeThePurge, TheDeletionFailsAndIsNotCounted) {
    PurgeChangeCase c = GetParam();
    SCOPED_TRACE(c.what);
    TempTree tree;
    write_file(tree.at("C/T/A.BAK"), "1");
    write_file(tree.at("C/T/B.BAK"), "22");
    write_file(tree.at("C/OUTSIDE.TXT"), "keep");
    Snapshot before = snapshot(tree.root);
    Session s;
    ASSERT_TRUE(s.start(tree, {"p", "-p", "-l", "\\T"}));
    ASSERT_TRUE(s.wait_for(ASK));
    c.change(tree.at("C/T/A.BAK"), tree.at("C/OUTSIDE.TXT"));
    s.send("y\nn\n");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_EQ(s.output, BANNER + NO_CONFIRM + " Logging actions in UNTWINE0.LOG.\n" +
                            purge_head("C:\\T") + offered("\\T\\A.BAK") + ASK + key("y") +
                            offered("\\T\\B.BAK") + ASK + key("n") + " \\T\\B.BAK not deleted.\n" +
                            totals(2, c.dirs, 0, 0) + CLOSING);
    EXPECT_EQ(s.errors, "\\T\\A.BAK: " + c.err + "\n");
    c.changed.push_back("C/UNTWINE0.LOG");
    EXPECT_EQ(changed(before, snapshot(tree.root)), c.changed);
    EXPECT_EQ(read_file(tree.at("C/UNTWINE0.LOG")), "");
    EXPECT_EQ(read_file(tree.at("C/OUTSIDE.TXT")), "keep");
}

INSTANTIATE_TEST_SUITE_P(Changed, ChangedBeforeThePurge, ::testing::ValuesIn(purge_change_cases()),
                         CaseName());

namespace {

const std::string Z = "\\T\\Z\\FILE.TXT", Y = "\\T\\Y\\FILE.TXT", X = "\\T\\X\\FILE.TXT";
const std::string gone = "      (cannot read this file: No such file or directory)\n\n";
std::string line(int k, const std::string &p, long long size) { return copy_line(k, p, size, T0); }
const std::string all = line(1, Z, 6) + line(2, Y, 8) + line(3, X, 10);

struct DupsChangeCase {
    const char *name;
    std::string what, input, out, err, relisted;
    void (*change)(TempTree &t);
    std::vector<std::string> changed;
};
void PrintTo(const DupsChangeCase &c, std::ostream *os) { *os << c.name; }

std::vector<DupsChangeCase> dups_change_cases() {
    return {
        {"ACopyDeleted",
         "a copy deleted",
         "d\n2\n",
         " Which files to delete?  Delete " + Y + ".\n",
         Y + ": No such file or directory\n",
         line(1, Z, 6) + " [2] " + Y + "\n" + gone + line(3, X, 10),
         [](TempTree &t) { unlink(t.at("C/T/Y/FILE.TXT").c_str()); },
         {"C/T/Y/FILE.TXT"}},
        {"ACopyMadeReadOnly",
         "a copy made read-only",
         "d\n1\n",
         " Which files to delete?  Delete " + Z + ".\n",
         Z + ": Permission denied\n",
         all,
         [](TempTree &t) { chmod(t.at("C/T/Z/FILE.TXT").c_str(), 0444); },
         {"C/T/Z/FILE.TXT"}},
        {"AnUpdateOntoALink",
         "an update onto a link",
         "u\n3\n1\n",
         " Which files to update?  According to which file?  Updating according to " + Z + ".\n",
         X + ": Changed since it was listed\n",
         line(1, Z, 6) + line(2, Y, 8) + line(3, X, 0),
         [](TempTree &t) {
             std::string h = t.at("C/T/X/FILE.TXT");
             unlink(h.c_str());
             if (symlink(t.at("C/OUTSIDE.TXT").c_str(), h.c_str()) != 0) ADD_FAILURE();
             struct timespec ts[2] = {{T0, 0}, {T0, 0}};
             utimensat(AT_FDCWD, h.c_str(), ts, AT_SYMLINK_NOFOLLOW);
         },
         {"C/T/X/FILE.TXT"}},
        {"AnUpdateFromADeletedSource",
         "an update from a deleted source",
         "u\n1,3\n2\n",
         " Which files to update?  According to which file?  Updating according to " + Y + ".\n",
         Y + ": No such file or directory\n" + Y + ": No such file or directory\n",
         line(1, Z, 6) + " [2] " + Y + "\n" + gone + line(3, X, 10),
         [](TempTree &t) { unlink(t.at("C/T/Y/FILE.TXT").c_str()); },
         {"C/T/Y/FILE.TXT"}},
        {"ACopysDirectoryReplacedByALink",
         "a copy's directory replaced by a link",
         "d\n2\n",
         " Which files to delete?  Delete " + Y + ".\n",
         Y + ": Changed since it was listed\n",
         line(1, Z, 6) + " [2] " + Y + "\n      (cannot read this file: Not a directory)\n\n" +
             line(3, X, 10),
         [](TempTree &t) {
             std::filesystem::remove_all(t.at("C/T/Y"));
             write_file(t.at("D/Y/FILE.TXT"), "elsewhere");
             if (symlink(t.at("D/Y").c_str(), t.at("C/T/Y").c_str()) != 0) ADD_FAILURE();
         },
         {"C/T/Y", "C/T/Y/FILE.TXT", "D/Y", "D/Y/FILE.TXT"}},
        {"ARenameAfterTheDirectoryWent",
         "a rename after the directory went",
         "r\n1\nNEW.TXT\n",
         " Which file to rename?  New name (including path) ? ",
         "NEW.TXT: No such file or directory\n",
         " [1] " + Z + "\n" + gone + line(2, Y, 8) + line(3, X, 10),
         [](TempTree &t) { std::filesystem::remove_all(t.at("C/T/Z")); },
         {"C/T/Z", "C/T/Z/FILE.TXT"}},
    };
}

}  // namespace

// The same between the search and an action of the duplicates job, done at
// the group's question: the action fails under the right name, the copy
// stays in the group, and the next listing says what it found.
struct ChangedBeforeTheDuplicatesJob : ::testing::TestWithParam<DupsChangeCase> {};

TEST_P(ChangedBeforeTheDuplicatesJob, TheActionFailsAndTheCopyStays) {
    DupsChangeCase c = GetParam();
    SCOPED_TRACE(c.what);
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    const char *content[] = {"alpha\n", "bravo-b\n", "charlie-c\n"};
    const char *host[] = {"C/T/Z/FILE.TXT", "C/T/Y/FILE.TXT", "C/T/X/FILE.TXT"};
    for (int i = 0; i < 3; i++) {
        write_file(tree.at(host[i]), content[i]);
        set_mtime(tree.at(host[i]), T0);
    }
    write_file(tree.at("C/OUTSIDE.TXT"), "keep");
    Snapshot before = snapshot(tree.root);
    SessionOptions o;
    o.cwd = "C/WORK";
    Session s;
    ASSERT_TRUE(s.start(tree, {"r", "-p", "-l", "\\T"}, o));
    ASSERT_TRUE(s.wait_for(PROMPT));
    c.change(tree);
    s.send(c.input);
    EXPECT_EQ(s.finish(), 0);
    expect_text(dialogue(s.output),
                group_head("FILE.TXT") + all + PROMPT + key(c.input.substr(0, 1)) + c.out + PRESS +
                    group_head("FILE.TXT") + c.relisted + PROMPT + "\n" + CLOSING);
    EXPECT_EQ(s.errors, c.err);
    c.changed.push_back("C/WORK/UNTWINE0.LOG");
    std::sort(c.changed.begin(), c.changed.end());
    EXPECT_EQ(changed(before, snapshot(tree.root)), c.changed);
    EXPECT_EQ(read_file(tree.at("C/WORK/UNTWINE0.LOG")), "");
    EXPECT_EQ(read_file(tree.at("C/OUTSIDE.TXT")), "keep");
    if (exists(tree.at("D/Y/FILE.TXT"))) {
        EXPECT_EQ(read_file(tree.at("D/Y/FILE.TXT")), "elsewhere");
    }
}

INSTANTIATE_TEST_SUITE_P(Changed, ChangedBeforeTheDuplicatesJob,
                         ::testing::ValuesIn(dups_change_cases()), CaseName());

// Host names with blanks, line ends, escape sequences and bytes that are
// no UTF-8 show under their aliases, with the host path below, its control
// bytes and invalid UTF-8 escaped: no raw byte of them reaches the screen,
// the error stream or the log, and an action on an alias reaches exactly
// its host file, which the log names.
TEST(HostileHostNames, ShowAsAliasesWithTheirHostPathsEscaped) {
    const std::vector<std::string> dirs = {"dir with space", "new\nline",
                                           "esc\033[31mred\033[0m\033]0;title\a",
                                           "bad\xff\xfeutf8\xc3\x28"};
    const std::string same = "same name\r.txt";
    const std::vector<std::string> baks = {"\033[2J\033[Hwipe.bak", "tab\there.bak",
                                           "x\xff\xc0.bak", "two  spaces .bak"};
    TempTree tree;
    make_dirs(tree.at("C/WORK"));
    char real[PATH_MAX];
    ASSERT_NE(realpath(tree.at("C").c_str(), real), nullptr);
    // a host path of the drive as shown: escaped
    auto shown = [&](const std::string &rel) {
        std::string out;
        dos_escape_host((std::string(real) + "/" + rel).c_str(), &out);
        return out;
    };
    std::vector<std::pair<std::string, std::string>> dir_alias;  // alias, host
    for (auto &d : dirs) {
        char a[DOS_NAME_MAX + 1];
        dos_alias_for_host(d.c_str(), a);
        dir_alias.emplace_back(a, d);
        write_file(tree.at("C/T/" + d + "/" + same), "s");
        set_mtime(tree.at("C/T/" + d + "/" + same), T0);
    }
    std::sort(dir_alias.begin(), dir_alias.end());               // the walk's order
    std::vector<std::pair<std::string, std::string>> bak_alias;  // alias, host
    for (auto &b : baks) {
        char a[DOS_NAME_MAX + 1];
        dos_alias_for_host(b.c_str(), a);
        bak_alias.emplace_back(a, b);
        write_file(tree.at("C/T/" + b), "b");
    }
    std::sort(bak_alias.begin(), bak_alias.end());
    char same_alias[DOS_NAME_MAX + 1];
    dos_alias_for_host(same.c_str(), same_alias);
    std::string same_shown;
    dos_escape_host(same.c_str(), &same_shown);

    auto no_raw_bytes = [&](const std::string &text, const char *where) {
        SCOPED_TRACE(where);
        // the names that hold such bytes never show raw (the others may)
        for (auto &d : dirs) {
            if (d != dirs[0]) {
                EXPECT_EQ(text.find(d), std::string::npos) << d;
            }
        }
        for (auto &b : baks) {
            if (b != baks[3]) {
                EXPECT_EQ(text.find(b), std::string::npos) << b;
            }
        }
        EXPECT_EQ(text.find("same name\r"), std::string::npos);
        for (char c : {'\033', '\a', '\t', '\xff', '\xfe', '\xc0', '\xc3'})
            EXPECT_EQ(text.find(c), std::string::npos) << (int)(unsigned char)c;
    };

    // The duplicates job: the four copies under their aliases; [2] deleted.
    Snapshot before = snapshot(tree.root);
    RunResult r = run_untwine(tree, {"r", "-p", "-l", "\\T"}, "d\n2\n\n", "C/WORK");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> listed, hosts;
    for (auto it = dir_alias.rbegin(); it != dir_alias.rend(); ++it) {
        listed.push_back("\\T\\" + it->first + "\\" + same_alias);
        hosts.push_back(shown("T/" + it->second + "/" + same));
    }
    std::string all, left;
    int number = 1;
    for (size_t k = 0; k < listed.size(); k++) {
        all += copy_line((int)k + 1, listed[k], hosts[k], 1, T0);
        if (k != 1) left += copy_line(number++, listed[k], hosts[k], 1, T0);  // [2] is deleted
    }
    const std::string head = group_head(same_alias, same_shown);
    expect_text(dialogue(r.out), head + all + PROMPT + key("d") +
                                     " Which files to delete?  Delete " + listed[1] + ".\n " +
                                     listed[1] + " deleted.\n" + PRESS + head + left + PROMPT +
                                     "\n" + CLOSING);
    EXPECT_EQ(r.err, "");
    no_raw_bytes(r.out, "duplicates, screen");
    std::string host_deleted = "C/T/" + dir_alias[dir_alias.size() - 2].second + "/" + same;
    EXPECT_EQ(changed(before, snapshot(tree.root)),
              (std::vector<std::string>{host_deleted, "C/WORK/UNTWINE0.LOG"}));
    std::string log = read_file(tree.at("C/WORK/UNTWINE0.LOG"));
    EXPECT_TRUE(log.starts_with(listed[1] + " deleted: ")) << log;
    EXPECT_NE(log.find("\n host: " + hosts[1] + "\n"), std::string::npos) << log;
    no_raw_bytes(log, "duplicates, log");

    // The purge: every .bak offered as its alias; the first one made
    // read-only, so its failure names it on the error stream.
    chmod(tree.at("C/T/" + baks[0]).c_str(), 0444);
    unlink(tree.at("C/WORK/UNTWINE0.LOG").c_str());
    before = snapshot(tree.root);
    r = run_untwine(tree, {"p", "-p", "-l", "\\T"}, "a\n", "C/WORK");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    char ro_alias[DOS_NAME_MAX + 1];
    dos_alias_for_host(baks[0].c_str(), ro_alias);
    std::string body, err;
    std::vector<std::string> gone;
    for (size_t i = 0; i < bak_alias.size(); i++) {
        std::string p = "\\T\\" + bak_alias[i].first;
        body += offered(p, shown("T/" + bak_alias[i].second)) + (i == 0 ? ASK + key("a") : "");
        if (bak_alias[i].first == ro_alias)
            err = p + ": Permission denied\n";
        else
            body += " " + p + " deleted.\n";
    }
    for (auto &b : baks)
        if (b != baks[0]) gone.push_back("C/T/" + b);
    gone.push_back("C/WORK/UNTWINE0.LOG");
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(r.out, BANNER + NO_CONFIRM + " Logging actions in UNTWINE0.LOG.\n" +
                         purge_head("C:\\T") + body + totals(4, 5, 3, 3) + CLOSING);
    EXPECT_EQ(r.err, err);
    no_raw_bytes(r.out, "purge, screen");
    no_raw_bytes(r.err, "purge, errors");
    no_raw_bytes(read_file(tree.at("C/WORK/UNTWINE0.LOG")), "purge, log");
    EXPECT_EQ(changed(before, snapshot(tree.root)), gone);
}
