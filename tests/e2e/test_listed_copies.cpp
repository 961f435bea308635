// test_listed_copies.cpp - an action reaches only the copy the program
// showed.  A directory of the copy's path swapped for another user's, a
// copy replaced by another file or rewritten in place since it was listed:
// the action is refused under the copy's path and nothing is done, and the
// next listing shows the copy as it is now.  An update's new file is the
// copy from then on.  The run's own log is never listed or offered, through
// whichever drive it is seen.  An update does not cross owners, and across
// groups it keeps no group permission.
#include "case_name.h"
#include "harness.h"
#include "other_users.h"
#include "test_bad_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bad::ASK;
using bad::NEW_NAME;
using bad::PROMPT;
using bad::SURE;
using bad::WHICH_DELETE;
using bad::WHICH_RENAME;
using bad::WHICH_SOURCE;
using bad::WHICH_UPDATE;
const std::string PRESS = " Press any key to continue...";  // its start: the line is rewritten

const std::string CHANGED = ": Changed since it was listed\n";
const time_t T0 = 778773789;  // Mon Sep 05 14:03:09 1994 UTC

// "\T\X\FILE.TXT", the copy of the groups here in directory \T\<letter>.
std::string copy_in(char letter) { return std::string("\\T\\") + letter + "\\FILE.TXT"; }

// ---- what the tree holds ----------------------------------------------------

// Every entry below dir with its type, mode and owner, and for a file its
// inode, size, time and content (hashed): two snapshots compare equal only
// when nothing was deleted, replaced, written or moved.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> all;
    for (const std::string &rel : list_tree(dir)) {
        std::string path = dir + "/" + rel;
        if (rel.back() == '/') path.pop_back();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode))
            what += " #" + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                    " " + std::to_string(std::hash<std::string>()(read_file(path)));
        all[rel] = what;
    }
    return all;
}

// A copy as a listing shows it, without its number.
std::string listed(const std::string &dos, const std::string &host) {
    struct stat st = {};
    lstat(host.c_str(), &st);
    return "] " + dos + "\n      " + std::to_string(st.st_size) + " bytes.  Last modified " +
           bad::time_text(st.st_mtime) + "\n";
}

// The lines of a text, sorted: for actions whose order is the directory's.
std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// ---- answering the program's questions --------------------------------------

// In an answer, {X} stands for the number that the last listing gave the
// copy in \T\X (any letter).
std::string filled(std::string answer, const std::string &output) {
    for (size_t at; (at = answer.find('{')) != std::string::npos && at + 2 < answer.size();)
        answer.replace(at, 3, number_shown(output, copy_in(answer[at + 1])));
    return answer;
}

// Waits for each question, changes the tree where the step says, answers.
// False when a question never came (reported) or the change failed.
bool answer(PipeSession &s, const std::vector<Step> &steps,
            const std::function<bool()> &change = nullptr) {
    return answer_steps(s, steps, filled, change);
}

// As answer, then lets the program take its defaults to the end: the exit
// status, -1 when a question never came or the program did not end.
int answer_all(PipeSession &s, const std::vector<Step> &steps,
               const std::function<bool()> &change = nullptr) {
    return answer(s, steps, change) ? s.wait_exit() : -1;
}

}  // namespace

// ---- another user's directory swapped in while a question waits ----------------

namespace {

// In the drive, \T is the second user's; so are \T\A and \T\B.  \T\V is
// the third user's and holds the same names as \T\A.  At the question the
// second user moves \T\A away and \T\V into its place.
struct SwapQuestion {
    const char *name;
    std::vector<std::string> args;
    std::vector<Step> steps;
    std::vector<std::string> refused;  // the paths the refusals name
    std::vector<std::string> done;     // the lines of success without a swap
};

const std::vector<std::string> DUPS = {"r", "-p", "-i*.TXT", "\\T"};
const std::string A_FILE = copy_in('A'), B_FILE = copy_in('B');
const std::string A_BAK = "\\T\\A\\A.BAK", B_BAK = "\\T\\A\\B.BAK";

const SwapQuestion SWAP_QUESTIONS[] = {
    {"DeleteList",
     DUPS,
     {{PROMPT, "d\n"}, {WHICH_DELETE, "{A}\n", true}},
     {A_FILE},
     {" " + A_FILE + " deleted.\n"}},
    {"DeleteAreYouSure",
     {"r", "-i*.TXT", "\\T"},
     // the Enter after the list answers the first question for the copy
     // (no), and the list names it again for the second
     {{PROMPT, "d\n"}, {WHICH_DELETE, "{A},{A}\n"}, {SURE, ""}, {SURE, "y\n", true}},
     {A_FILE},
     {" " + A_FILE + " deleted.\n"}},
    {"UpdateDestination",
     DUPS,
     {{PROMPT, "u\n"}, {WHICH_UPDATE, "{A}\n"}, {WHICH_SOURCE, "{B}\n", true}},
     {A_FILE},
     {" Updated " + A_FILE + ".\n"}},
    {"UpdateSource",
     DUPS,
     {{PROMPT, "u\n"}, {WHICH_UPDATE, "{B}\n"}, {WHICH_SOURCE, "{A}\n", true}},
     {A_FILE},
     {" Updated " + B_FILE + ".\n"}},
    {"Rename",
     DUPS,
     {{PROMPT, "r\n"}, {WHICH_RENAME, "{A}\n"}, {NEW_NAME, "MOVED.TXT\n", true}},
     {A_FILE},
     {" Renamed " + A_FILE + " to MOVED.TXT.\n"}},
    {"PurgeYes",
     {"p", "-p", "-iA.BAK", "\\T\\A"},
     {{ASK, "y\n", true}},
     {A_BAK},
     {" " + A_BAK + " deleted.\n"}},
    {"PurgeAreYouSure",
     {"p", "-iA.BAK", "\\T\\A"},
     {{ASK, "y\n"}, {SURE, "y\n", true}},
     {A_BAK},
     {" " + A_BAK + " deleted.\n"}},
    {"PurgeAll",
     {"p", "-p", "\\T\\A"},
     {{ASK, "a\n", true}},
     {A_BAK, B_BAK},
     {" " + A_BAK + " deleted.\n", " " + B_BAK + " deleted.\n"}},
    {"PurgeRestOfDirectory",
     {"p", "-p", "\\T\\A"},
     {{ASK, "d\n", true}},
     {A_BAK, B_BAK},
     {" " + A_BAK + " deleted.\n", " " + B_BAK + " deleted.\n"}},
};

struct SwapCase {
    const SwapQuestion *q;
    bool swap;  // false: the same answers with nothing swapped succeed
};
void PrintTo(const SwapCase &c, std::ostream *os) {
    *os << c.q->name << (c.swap ? "" : "_Unswapped");
}

std::vector<SwapCase> swap_cases() {
    std::vector<SwapCase> all;
    for (const SwapQuestion &q : SWAP_QUESTIONS) {
        all.push_back({&q, true});
        all.push_back({&q, false});
    }
    return all;
}

struct ListedSwapTree : ::testing::Test {
    TempTree tree;
    std::vector<Ids> users;  // the second and the third
    std::string t;

    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the program runs as root beside two other users";
        if (!unused_ids(&users, 2)) GTEST_SKIP() << "no two unused ids for the other users";
        chmod(tree.root.c_str(), 0755);
        chmod(tree.c.c_str(), 0755);
        t = tree.c + "/T";
        fill("A", users[0], "the second user");
        fill("B", users[0], "the second user");
        fill("V", users[1], "the third user");
        ASSERT_EQ(chown(t.c_str(), users[0].uid, users[0].gid), 0);
        std::string probe = t + "/probe";
        if (!run_as(users[0], [&] { return mkdir(probe.c_str(), 0700) || rmdir(probe.c_str()); }))
            GTEST_SKIP() << "the second user (id " << users[0].uid << ") cannot write in "
                         << tree.root << ": is a directory above it closed to others?";
    }

    // T/dir, its files holding whose they are and where they were made.
    void fill(const std::string &dir, const Ids &owner, const std::string &who) {
        make_dirs(t + "/" + dir);
        ASSERT_EQ(chown((t + "/" + dir).c_str(), owner.uid, owner.gid), 0);
        for (const char *name : {"FILE.TXT", "A.BAK", "B.BAK"}) {
            std::string path = t + "/" + dir + "/" + name;
            write_file(path, who + " made " + dir + "/" + name + "\n");
            ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0);
        }
    }

    bool swap() {
        std::string a = t + "/A", away = t + "/A.old", v = t + "/V";
        return run_as(users[0], [&] {
            return rename(a.c_str(), away.c_str()) || rename(v.c_str(), a.c_str());
        });
    }
};

struct ListedSwap : ListedSwapTree, ::testing::WithParamInterface<SwapCase> {};

// What the snapshot of T should be after the swap: A's entries under
// A.old, V's under A, the rest as they were.
std::map<std::string, std::string> swapped(const std::map<std::string, std::string> &before) {
    std::map<std::string, std::string> after;
    for (const auto &[rel, what] : before) {
        size_t slash = rel.find('/');
        std::string head = rel.substr(0, slash), tail = rel.substr(slash);
        if (head == "A")
            head = "A.old";
        else if (head == "V")
            head = "A";
        after[head + tail] = what;
    }
    return after;
}

}  // namespace

// Whatever the question, the copy behind the swapped directory is not the
// one listed: the action is refused under the path shown, the third user's
// files and the second user's moved ones stay byte for byte, and the run
// goes on.  Without the swap the same answers do what they say.
TEST_P(ListedSwap, TheActionIsRefusedAndNoFileChanges) {
    const SwapQuestion &q = *GetParam().q;
    const bool swap_it = GetParam().swap;
    auto before = snapshot(t);
    PipeSession s;
    s.start(tree, q.args);
    int status = answer_all(s, q.steps, [&] { return !swap_it || swap(); });
    ASSERT_NE(status, -1) << s.output << s.errors;
    EXPECT_EQ(status, 0) << s.output << s.errors;

    if (!swap_it) {
        EXPECT_EQ(s.errors, "");
        for (const std::string &line : q.done)
            EXPECT_NE(s.output.find(line), std::string::npos) << s.output;
        return;
    }
    std::string want;
    for (const std::string &path : q.refused) want += path + CHANGED;
    EXPECT_EQ(sorted_lines(s.errors), sorted_lines(want));
    for (const std::string &line : q.done)
        EXPECT_EQ(s.output.find(line), std::string::npos) << s.output;
    EXPECT_EQ(snapshot(t), swapped(before));
    EXPECT_FALSE(exists(tree.c + "/MOVED.TXT"));
    if (q.args[0] == "p") {
        EXPECT_NE(s.output.find("\n 0 file(s) deleted, freeing 0 bytes"), std::string::npos)
            << s.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Listed, ListedSwap, ::testing::ValuesIn(swap_cases()),
                         [](const ::testing::TestParamInfo<SwapCase> &p) {
                             return std::string(p.param.q->name) +
                                    (p.param.swap ? "" : "_Unswapped");
                         });

// After the refusal the group is listed afresh: \T\A\FILE.TXT as a copy
// that is not the one listed (its path leads to the third user's now),
// never the second user's copy moved away to \T\A.old; \T\V\FILE.TXT,
// whose directory is gone, as a copy that cannot be read.
TEST_F(ListedSwapTree, TheRelistingShowsWhatThePathsLeadToNow) {
    PipeSession s;
    s.start(tree, DUPS);
    ASSERT_TRUE(
        answer(s, {{PROMPT, "d\n"}, {WHICH_DELETE, "{A}\n", true}}, [&] { return swap(); }));
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output << s.errors;
    ASSERT_EQ(s.wait_exit(), 0);
    EXPECT_EQ(s.errors, A_FILE + CHANGED);
    const size_t press = s.output.find(PRESS);
    ASSERT_NE(press, std::string::npos) << s.output;
    const std::string relisting = s.output.substr(press);
    const std::string not_listed =
        "] " + A_FILE + "\n      (cannot read this file: Changed since it was listed)\n";
    EXPECT_NE(relisting.find(not_listed), std::string::npos) << relisting;
    EXPECT_EQ(relisting.find(listed(A_FILE, t + "/A.old/FILE.TXT")), std::string::npos)
        << relisting;
    EXPECT_NE(relisting.find("] " + copy_in('V') + "\n      (cannot read this file: "),
              std::string::npos)
        << relisting;
}

// ---- a copy replaced or rewritten in place while a question waits -------------

namespace {

struct Change {
    const char *name;
    bool (*make)(const std::string &host);
};
void PrintTo(const Change &c, std::ostream *os) { *os << c.name; }

const Change CHANGES[] = {
    // another file of the same size and time moved over it: only the
    // inode tells
    {"Replaced",
     [](const std::string &h) {
         std::string other = h + ".NEW", text = read_file(h);
         for (char &c : text) c = c == 'x' ? 'y' : 'x';
         write_file(other, text);
         set_mtime(other, T0);
         return rename(other.c_str(), h.c_str()) == 0;
     }},
    // the same file grown, its time put back
    {"Grown",
     [](const std::string &h) {
         FILE *f = fopen(h.c_str(), "ab");
         if (!f) return false;
         fputs("grown\n", f);
         fclose(f);
         set_mtime(h, T0);
         return true;
     }},
    // the same file rewritten to the same size, at a later time
    {"Rewritten",
     [](const std::string &h) {
         std::string text(read_file(h).size(), 'r');
         int fd = open(h.c_str(), O_WRONLY);
         bool ok = fd >= 0 && pwrite(fd, text.data(), text.size(), 0) == (ssize_t)text.size();
         if (fd >= 0) close(fd);
         struct timespec ts[2] = {{T0 + 3600, 0}, {T0 + 3600, 0}};
         return ok && utimensat(AT_FDCWD, h.c_str(), ts, 0) == 0;
     }},
};

const std::string X_FILE = copy_in('X'), Y_FILE = copy_in('Y');
const std::string NEW_FILE = "\\T\\X\\NEW.TXT";

struct Action {
    const char *name;
    std::vector<Step> steps;  // the change comes before the last answer
    std::string changed;      // the copy changed, and the path refused
    std::string success;      // the line of the second attempt
};
void PrintTo(const Action &a, std::ostream *os) { *os << a.name; }

const std::vector<Step> UPDATE_X_FROM_Y = {
    {PROMPT, "u\n"}, {WHICH_UPDATE, "{X}\n"}, {WHICH_SOURCE, "{Y}\n", true}};

const Action ACTIONS[] = {
    {"Delete",
     {{PROMPT, "d\n"}, {WHICH_DELETE, "{X}\n", true}},
     X_FILE,
     " " + X_FILE + " deleted.\n"},
    {"UpdateDestination", UPDATE_X_FROM_Y, X_FILE, " Updated " + X_FILE + ".\n"},
    {"UpdateSource", UPDATE_X_FROM_Y, Y_FILE, " Updated " + X_FILE + ".\n"},
    {"Rename",
     {{PROMPT, "r\n"}, {WHICH_RENAME, "{X}\n"}, {NEW_NAME, NEW_FILE + "\n", true}},
     X_FILE,
     " Renamed " + X_FILE + " to " + NEW_FILE + ".\n"},
};

std::string host_in(const TempTree &tree, const std::string &dos) { return tree.c + host_of(dos); }

struct ListedChange : ::testing::TestWithParam<std::tuple<Action, Change>> {
    TempTree tree;
    void SetUp() override {
        write_file(tree.at("C/T/X/FILE.TXT"), "xxxxxxx\n");
        write_file(tree.at("C/T/Y/FILE.TXT"), "the copy in y\n");
        set_mtime(tree.at("C/T/X/FILE.TXT"), T0);
        set_mtime(tree.at("C/T/Y/FILE.TXT"), T0);
    }
};

}  // namespace

// The action is refused under the changed copy's path and does nothing;
// the next listing shows the copy as it is now, and the same action asked
// again then does what it says, on what was shown.
TEST_P(ListedChange, IsRefusedThenDoneAfterTheRelisting) {
    const Action &a = std::get<0>(GetParam());
    const Change &c = std::get<1>(GetParam());
    const std::string t = tree.at("C/T"), changed = host_in(tree, a.changed);
    std::map<std::string, std::string> after_change;
    std::string content;  // of the changed copy
    PipeSession s;
    s.start(tree, {"r", "-p", "\\T"});
    ASSERT_TRUE(answer(s, a.steps, [&] {
        bool ok = c.make(changed);
        after_change = snapshot(t);
        content = read_file(changed);
        return ok;
    }));
    ASSERT_TRUE(s.wait_for(PRESS)) << s.output << s.errors;
    EXPECT_EQ(snapshot(t), after_change);
    const size_t press = s.output.find(PRESS);
    const std::string shown = listed(a.changed, changed);

    std::vector<Step> again = a.steps;
    again.back().change_first = false;
    int status = answer_all(s, again);
    ASSERT_NE(status, -1) << s.output << s.errors;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.errors, a.changed + CHANGED);
    size_t relisted = s.output.find(PROMPT, press);
    ASSERT_NE(relisted, std::string::npos) << s.output;
    EXPECT_NE(s.output.substr(press, relisted - press).find(shown), std::string::npos)
        << "expected:\n"
        << shown << "in:\n"
        << s.output.substr(press);
    const size_t done = s.output.find(a.success);  // once, and only after the relisting
    ASSERT_NE(done, std::string::npos) << s.output;
    EXPECT_GT(done, relisted) << s.output;
    EXPECT_EQ(done, s.output.rfind(a.success)) << s.output;

    const std::string x = host_in(tree, X_FILE);
    if (a.success.find("deleted") != std::string::npos) {
        EXPECT_FALSE(exists(x));
    } else if (a.success.find("Renamed") != std::string::npos) {
        EXPECT_FALSE(exists(x));
        EXPECT_EQ(read_file(host_in(tree, NEW_FILE)), content);
    } else {  // X updated from Y
        const std::string y = read_file(host_in(tree, Y_FILE));
        EXPECT_EQ(read_file(x), y);
        EXPECT_EQ(y, a.changed == Y_FILE ? content : "the copy in y\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Listed, ListedChange,
                         ::testing::Combine(::testing::ValuesIn(ACTIONS),
                                            ::testing::ValuesIn(CHANGES)),
                         [](const ::testing::TestParamInfo<std::tuple<Action, Change>> &p) {
                             return std::string(std::get<0>(p.param).name) + "_" +
                                    std::get<1>(p.param).name;
                         });

namespace {
struct ListedPurgeChange : ::testing::TestWithParam<Change> {};
}  // namespace

// The purge holds the file it offered: changed before the answer, it is
// not deleted, not counted, and nothing of the directory changes.
TEST_P(ListedPurgeChange, TheDeletionIsRefusedAndNotCounted) {
    const Change &c = GetParam();
    TempTree tree;
    const std::string t = tree.at("C/T"), bak = tree.at("C/T/A.BAK");
    write_file(bak, "xxxxx\n");
    set_mtime(bak, T0);
    std::map<std::string, std::string> after_change;
    PipeSession s;
    s.start(tree, {"p", "-p", "\\T"});
    int status = answer_all(s, {{ASK, "y\n", true}}, [&] {
        bool ok = c.make(bak);
        after_change = snapshot(t);
        return ok;
    });
    ASSERT_NE(status, -1) << s.output << s.errors;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.errors, "\\T\\A.BAK" + CHANGED);
    EXPECT_EQ(s.output.find(" \\T\\A.BAK deleted."), std::string::npos) << s.output;
    EXPECT_NE(s.output.find(bad::totals(1, 1, 0, 0)), std::string::npos) << s.output;
    EXPECT_EQ(snapshot(t), after_change);
}

INSTANTIATE_TEST_SUITE_P(Listed, ListedPurgeChange, ::testing::ValuesIn(CHANGES), CaseName());

// ---- the new file of an update is the copy from then on ----------------------

namespace {

struct AfterUpdate {
    const char *name;
    std::vector<Step> next;  // after X is updated from Y, in the same group
    std::string success;
    std::string host;    // where the new file of X is then, relative to C/T
    bool three = false;  // a third copy, in \T\Z
};
void PrintTo(const AfterUpdate &a, std::ostream *os) { *os << a.name; }

const AfterUpdate AFTER_UPDATE[] = {
    {"Deleted", {{PROMPT, "d\n"}, {WHICH_DELETE, "{X}\n"}}, " " + X_FILE + " deleted.\n", ""},
    {"Renamed",
     {{PROMPT, "r\n"}, {WHICH_RENAME, "{X}\n"}, {NEW_NAME, NEW_FILE + "\n"}},
     " Renamed " + X_FILE + " to " + NEW_FILE + ".\n",
     "X/NEW.TXT"},
    {"TheSourceOfTheNext",
     {{PROMPT, "u\n"}, {WHICH_UPDATE, "{Z}\n"}, {WHICH_SOURCE, "{X}\n"}},
     " Updated " + copy_in('Z') + ".\n",
     "Z/FILE.TXT",
     true},
};

struct ListedAfterUpdate : ::testing::TestWithParam<AfterUpdate> {};

}  // namespace

// The update's new file, of another size, is what the group holds for the
// copy: the next action on it is done, not refused as changed.
TEST_P(ListedAfterUpdate, TheUpdatedCopyIsActedOn) {
    const AfterUpdate &a = GetParam();
    TempTree tree;
    write_file(tree.at("C/T/X/FILE.TXT"), "x\n");
    write_file(tree.at("C/T/Y/FILE.TXT"), "the longer copy in y\n");
    if (a.three) write_file(tree.at("C/T/Z/FILE.TXT"), "zz\n");
    std::vector<Step> steps = UPDATE_X_FROM_Y;
    steps.push_back({PRESS, ""});  // the key is the Enter that ended the number
    steps.insert(steps.end(), a.next.begin(), a.next.end());
    PipeSession s;
    s.start(tree, {"r", "-p", "\\T"});
    int status = answer_all(s, steps);
    ASSERT_NE(status, -1) << s.output << s.errors;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.errors, "");
    EXPECT_NE(s.output.find(" Updated " + X_FILE + ".\n"), std::string::npos) << s.output;
    EXPECT_NE(s.output.find(a.success), std::string::npos) << s.output;
    if (!a.three) {
        EXPECT_FALSE(exists(tree.at("C/T/X/FILE.TXT")));
    }
    if (!a.host.empty()) {
        EXPECT_EQ(read_file(tree.at("C/T/" + a.host)), "the longer copy in y\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Listed, ListedAfterUpdate, ::testing::ValuesIn(AFTER_UPDATE), CaseName());

// ---- the run's own log, seen through a second drive ---------------------------

namespace {

const std::string TIME =
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n";

// C: is the tree's C, D: its folder Y, where the run starts and logs: the
// log is C:\Y\UNTWINE0.LOG and D:\UNTWINE0.LOG.  Two old logs of that name
// and two files under work-file names lie elsewhere on C:.
struct ListedOwnLog : ::testing::Test {
    TempTree tree;
    RunOptions options;
    void SetUp() override {
        write_file(tree.at("C/OTHER/UNTWINE0.LOG"), "an old log\n");
        write_file(tree.at("C/Y/SUB/UNTWINE0.LOG"), "another old log\n");
        write_file(tree.at("C/OTHER/UNTWINE$.$$$"), "not this run's\n");
        write_file(tree.at("C/OTHER/UNTWINE$.SRT"), "not this run's\n");
        options.cwd = "C/Y";
        options.map_d = false;
        options.env = {{"UNTWINE_DRIVE_D", tree.at("C/Y")}};
    }
    std::string log() { return tree.at("C/Y/UNTWINE0.LOG"); }
};

}  // namespace

// The duplicates of C: are the two old logs, not the run's; the run's own
// work files make no group with the names elsewhere; the deletion is
// logged in the run's log, which stays.
TEST_F(ListedOwnLog, IsNotACopyOnTheOtherDrive) {
    PipeSession s;
    s.start(tree, {"r", "-p", "-l", "C:\\"}, options);
    ASSERT_TRUE(s.wait_for(PROMPT)) << s.output << s.errors;
    const std::string listing = s.output;
    EXPECT_NE(listing.find(bad::group_head("UNTWINE0.LOG")), std::string::npos) << listing;
    EXPECT_NE(listing.find("] \\OTHER\\UNTWINE0.LOG\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("] \\Y\\SUB\\UNTWINE0.LOG\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("] \\Y\\UNTWINE0.LOG\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" [3] "), std::string::npos) << listing;
    s.send("d\n" + number_shown(listing, "\\OTHER\\UNTWINE0.LOG") + "\n");
    ASSERT_EQ(s.wait_exit(), 0) << s.output << s.errors;
    EXPECT_EQ(s.errors, "");
    EXPECT_NE(s.output.find(" \\OTHER\\UNTWINE0.LOG deleted.\n"), std::string::npos) << s.output;
    EXPECT_EQ(s.output.find("< UNTWINE$"), std::string::npos) << s.output;
    EXPECT_FALSE(exists(tree.at("C/OTHER/UNTWINE0.LOG")));
    EXPECT_EQ(read_file(tree.at("C/Y/SUB/UNTWINE0.LOG")), "another old log\n");
    std::string text = read_file(log());
    EXPECT_TRUE(std::regex_match(text, std::regex("\\\\OTHER\\\\UNTWINE0\\.LOG deleted: " + TIME)))
        << text;
}

// The purge of C: offers and deletes the two old logs, never the run's.
TEST_F(ListedOwnLog, IsNotOfferedOnTheOtherDrive) {
    options.input = "a\n";
    RunResult r = run_untwine(tree, {"p", "-p", "-l", "-i*.LOG", "C:\\"}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const char *old : {"\\OTHER\\UNTWINE0.LOG", "\\Y\\SUB\\UNTWINE0.LOG"}) {
        EXPECT_NE(r.out.find(bad::offered(old)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" " + std::string(old) + " deleted.\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find("\\Y\\UNTWINE0.LOG"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(bad::totals(2, 4, 2, 11 + 16)), std::string::npos) << r.out;
    EXPECT_FALSE(exists(tree.at("C/OTHER/UNTWINE0.LOG")));
    EXPECT_FALSE(exists(tree.at("C/Y/SUB/UNTWINE0.LOG")));
    std::string text = read_file(log());
    EXPECT_TRUE(
        std::regex_match(text, std::regex("\\\\OTHER\\\\UNTWINE0\\.LOG deleted: " + TIME +
                                          "\\\\Y\\\\SUB\\\\UNTWINE0\\.LOG deleted: " + TIME + "|" +
                                          "\\\\Y\\\\SUB\\\\UNTWINE0\\.LOG deleted: " + TIME +
                                          "\\\\OTHER\\\\UNTWINE0\\.LOG deleted: " + TIME)))
        << text;
}

// ---- owners and groups of an update -------------------------------------------

namespace {

// Who a copy belongs to: users[user].uid, users[group].gid.
struct Owner {
    int user, group;
    unsigned mode;
};

struct OwnerCase {
    const char *name;
    Owner destination, source;
    bool refused;
    unsigned result;  // the destination's mode once updated
};
void PrintTo(const OwnerCase &c, std::ostream *os) { *os << c.name; }

const int ALICE = 0, BOB = 1;
const OwnerCase OWNER_CASES[] = {
    {"AnotherOwner", {BOB, BOB, 0640}, {ALICE, ALICE, 0640}, true, 0640},
    {"AnotherOwnerOfTheSameGroup", {BOB, BOB, 0640}, {ALICE, BOB, 0640}, true, 0640},
    {"AnotherGroup", {BOB, BOB, 0640}, {BOB, ALICE, 0640}, false, 0600},
    {"AnotherGroupOthersStillMatched", {BOB, BOB, 0666}, {BOB, ALICE, 0644}, false, 0604},
    {"SameOwnerAndGroup", {BOB, BOB, 0664}, {BOB, BOB, 0640}, false, 0640},
};

struct ListedOwner : ::testing::TestWithParam<OwnerCase> {};

}  // namespace

// An update never puts one user's bytes into another's file; between two
// groups of one owner the copy keeps no group permission, as a group that
// could not read the source must not read the copy.
TEST_P(ListedOwner, AnUpdateKeepsToTheOwnerAndGroup) {
    const OwnerCase &c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the copies belong to two other users";
    std::vector<Ids> users;
    if (!unused_ids(&users, 2)) GTEST_SKIP() << "no two unused ids";
    TempTree tree;
    const std::string dst = tree.at("C/T/X/FILE.TXT"), src = tree.at("C/T/Y/FILE.TXT");
    const std::pair<std::string, Owner> copies[] = {{dst, c.destination}, {src, c.source}};
    for (const auto &[path, o] : copies) {
        write_file(path, path == dst ? "bob's own\n" : "the source's bytes\n", o.mode);
        ASSERT_EQ(chown(path.c_str(), users[o.user].uid, users[o.group].gid), 0);
        ASSERT_EQ(chmod(path.c_str(), o.mode), 0);
    }
    auto before = snapshot(tree.at("C/T/X"));
    PipeSession s;
    s.start(tree, {"r", "-p", "\\T"});
    int status = answer_all(s, UPDATE_X_FROM_Y);
    ASSERT_NE(status, -1) << s.output << s.errors;
    EXPECT_EQ(status, 0);
    struct stat st;
    ASSERT_EQ(lstat(dst.c_str(), &st), 0);
    if (c.refused) {
        EXPECT_EQ(s.errors, X_FILE + ": Belongs to another user\n");
        EXPECT_EQ(s.output.find(" Updated "), std::string::npos) << s.output;
        EXPECT_EQ(snapshot(tree.at("C/T/X")), before);
        return;
    }
    EXPECT_EQ(s.errors, "");
    EXPECT_NE(s.output.find(" Updated " + X_FILE + ".\n"), std::string::npos) << s.output;
    EXPECT_EQ(read_file(dst), "the source's bytes\n");
    EXPECT_EQ(st.st_mode & 07777, c.result) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, users[c.destination.user].uid);
    EXPECT_EQ(st.st_gid, users[c.destination.group].gid);
}

INSTANTIATE_TEST_SUITE_P(Listed, ListedOwner, ::testing::ValuesIn(OWNER_CASES), CaseName());
