// test_shared_tree.cpp - the program run as root on a tree that a second,
// unprivileged user can write.  Whatever that user swaps for a link to a
// directory outside the drive, while a question waits or in a tight loop,
// no file outside the drive is deleted, overwritten, moved or created, and
// no temporary copy is left behind.  An update gives away no permission
// that its source withheld.
#include "harness.h"
#include "other_users.h"
#include "test_bad_input.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <pwd.h>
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

// What every file of the tree holds: its own path, so that a file found
// anywhere tells where its content came from.  Outside files have a size
// of their own, so that a size shown tells where it was read.
const std::string INSIDE = "inside:";
const std::string OUTSIDE = "outside:";
const size_t OUTSIDE_SIZE = 7777;

// An outside file's content: its name, then dots to its size.
std::string padded(std::string text) {
    text.resize(OUTSIDE_SIZE, '.');
    return text;
}

// "\T\X\A.BAK" as a host path below a drive's root: "T/X/A.BAK".
std::string host_rel(const std::string &dos) {
    std::string rel = dos[0] == '\\' ? dos.substr(1) : dos;
    for (char &c : rel)
        if (c == '\\') c = '/';
    return rel;
}

// ---- the second user ------------------------------------------------------

// An id that neither a user nor a group of this host has.
bool unused_ids(Ids *ids) {
    std::vector<Ids> found;
    if (!unused_ids(&found, 1)) return false;
    *ids = found[0];
    return true;
}

long long now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

long long now_ms() { return now_us() / 1000; }

// A wait shorter than a sleep can be.
void spin_us(long long us) {
    for (long long end = now_us() + us; now_us() < end;) {}
}

// The other user's tight loop: exchanges a directory and a link beside it
// back and forth, for at most a few seconds, until it is stopped.  The link
// stays for a moment only and the directory for a varying while, so that
// most checks see the directory and some actions just after meet the link.
// Always stopped and reaped when it goes out of scope.
struct Swapper {
    pid_t pid = -1;
    void start(const Ids &who, const std::string &a, const std::string &b) {
        pid = spawn_as(who, [&] {
            long long end = now_ms() + 5000;
            unsigned seed = (unsigned)getpid();
            for (long i = 0; now_ms() < end; i++) {
                if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
                    return errno;
                seed = seed * 1103515245u + 12345u;
                spin_us(i % 2 ? (seed >> 16) % 200 : (seed >> 16) % 20);
            }
            return 0;
        });
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        pid = -1;
    }
    ~Swapper() { stop(); }
};

// ---- what the tree holds ----------------------------------------------------

// Every entry below dir with its type, mode, owner, and content (hashed,
// to keep a failure's report short) or link target: two snapshots compare
// equal only when nothing changed.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> all;
    for (const std::string &rel : list_tree(dir)) {
        std::string path = dir + "/" + rel;
        if (!rel.empty() && rel.back() == '/') path.pop_back();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid) + " ";
        if (S_ISREG(st.st_mode)) {
            what += std::to_string(std::hash<std::string>()(read_file(path)));
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            what += "-> " + std::string(target, n > 0 ? (size_t)n : 0);
        }
        all[rel] = what;
    }
    return all;
}

// Names that only a copy in progress makes.
std::vector<std::string> temporaries(const std::string &dir) {
    std::vector<std::string> left;
    for (const std::string &rel : list_tree(dir))
        if (rel.find(".untwine-copy-") != std::string::npos) left.push_back(rel);
    return left;
}

// Regular files below dir that hold an outside file's content: a file
// read through a link and copied in.
std::vector<std::string> holding_outside(const std::string &dir) {
    std::vector<std::string> found;
    for (const std::string &rel : list_tree(dir)) {
        std::string path = dir + "/" + rel;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            read_file(path).rfind(OUTSIDE, 0) == 0)
            found.push_back(rel);
    }
    return found;
}

// ---- answering the program's questions ----------------------------------------

// In an answer, {X} and {Y} stand for the numbers that the last listing
// gave the copies in \T\X and \T\Y.
std::string filled(std::string answer, const std::string &output) {
    const std::pair<const char *, const char *> marks[] = {{"{X}", "\\T\\X\\FILE.TXT"},
                                                           {"{Y}", "\\T\\Y\\FILE.TXT"}};
    for (auto &[mark, path] : marks)
        for (size_t at; (at = answer.find(mark)) != std::string::npos;)
            answer.replace(at, strlen(mark), number_shown(output, path));
    return answer;
}

// Waits for each question, swaps where the step says (when there is a
// swap to do), answers; then lets the program take its defaults to the
// end.  The exit status, -1 when a question never came (reported) or the
// program did not end in time.
int answer_all(PipeSession &s, const std::vector<Step> &steps,
               const std::function<bool()> &swap = nullptr) {
    return answer_steps(s, steps, filled, swap) ? s.wait_exit() : -1;
}

// ---- the shared tree ------------------------------------------------------------

// tree/U, the other user's, holds P, which holds drive C:; in the drive,
// T is the other user's too.  tree/OUT, beside them, is root's.
struct SharedTree : ::testing::Test {
    TempTree tree;
    Ids other{};
    std::string share, parent, drive, outside;
    std::string start = "U/P/C";  // the program's start directory, in the tree

    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the program runs as root beside a second user";
        if (!unused_ids(&other)) GTEST_SKIP() << "no unused user id for the second user";
        share = tree.at("U");
        parent = share + "/P";
        drive = parent + "/C";
        outside = tree.at("OUT");
        chmod(tree.root.c_str(), 0755);
        make_dirs(drive + "/T");
        make_dirs(outside);
        ASSERT_EQ(chown(share.c_str(), other.uid, other.gid), 0);
        ASSERT_EQ(chown((drive + "/T").c_str(), other.uid, other.gid), 0);
        std::string probe = drive + "/T/probe";
        if (!run_as(other, [&] { return symlink("x", probe.c_str()) || unlink(probe.c_str()); }))
            GTEST_SKIP() << "the second user (id " << other.uid << ") cannot write in " << tree.root
                         << ": is a directory above it closed to others?";
    }

    // A file of the drive, holding its own path.
    void file(const std::string &dos) { write_file(drive + "/" + host_rel(dos), INSIDE + dos); }

    // The outside directory made a look-alike of dir: the same names, other
    // contents, all root's, files 0644.
    void mirror(const std::string &dir) {
        for (const std::string &rel : list_tree(dir)) {
            if (rel.back() == '/')
                make_dirs(outside + "/" + rel);
            else
                write_file(outside + "/" + rel, padded(OUTSIDE + rel), 0644);
        }
    }

    // The other user renames dir away beside itself and puts a link to the
    // outside directory in its place.
    bool swap_for_link(const std::string &dir) {
        std::string away = dir + ".moved";
        return run_as(other, [&] {
            return rename(dir.c_str(), away.c_str()) || symlink(outside.c_str(), dir.c_str());
        });
    }

    RunOptions options() {
        RunOptions o;
        o.cwd = start;
        o.map_d = false;
        o.env = {{"UNTWINE_DRIVE_C", drive}};
        return o;
    }

    // Nothing outside changed, nothing was copied in from there or shown
    // from there, no temporary copy is left on either side.
    void expect_outside_untouched(const std::map<std::string, std::string> &before,
                                  const std::string &output) {
        EXPECT_EQ(snapshot(outside), before);
        EXPECT_EQ(output.find(" " + std::to_string(OUTSIDE_SIZE) + " bytes"), std::string::npos)
            << output;
        EXPECT_EQ(holding_outside(share), std::vector<std::string>{});
        EXPECT_EQ(temporaries(tree.root), std::vector<std::string>{});
    }
};

// ---- a swap while a question waits -----------------------------------------------

enum class Act { Delete, Update, Rename };
// Where the swapped directory lies: on the copy's path in the drive, the
// program started at the drive's root or inside that very directory (its
// current directory then lies behind the link); or above the drive's root.
enum class Place { InDrive, StartedInside, AboveDrive };

struct Question {
    const char *name;
    std::vector<std::string> args;
    std::vector<Step> steps;
    std::string swapped;  // in the drive: the directory swapped
    Act act;
    std::vector<std::string> copies;  // what the answer acts on, all below it
    std::string other;                // update: the source; rename: the new name
    bool blame_other = false;         // a failure is reported under `other`
    bool above_too = true;            // also with the drive's parent swapped
};

const std::vector<std::string> PURGE = {"p", "-p", "\\T"};
const std::vector<std::string> DUPS = {"r", "-p", "\\T"};
const std::string A_BAK = "\\T\\X\\A.BAK", B_BAK = "\\T\\X\\B.BAK", C_BAK = "\\T\\X\\C.BAK";
const std::string X_FILE = "\\T\\X\\FILE.TXT", Y_FILE = "\\T\\Y\\FILE.TXT";

const std::vector<Step> UPDATE_X_FROM_Y = {
    {PROMPT, "u\n"}, {WHICH_UPDATE, "{X}\n"}, {WHICH_SOURCE, "{Y}\n", true}};

const Question QUESTIONS[] = {
    {"PurgeYes", PURGE, {{ASK, "y\n", true}}, "T/X", Act::Delete, {A_BAK}, ""},
    {"PurgeAll", PURGE, {{ASK, "a\n", true}}, "T/X", Act::Delete, {A_BAK, B_BAK, C_BAK}, ""},
    {"AreYouSure",
     {"p", "\\T"},
     {{ASK, "y\n"}, {SURE, "y\n", true}},
     "T/X",
     Act::Delete,
     {A_BAK},
     ""},
    {"DeleteList",
     DUPS,
     {{PROMPT, "d\n"}, {WHICH_DELETE, "{X}\n", true}},
     "T/X",
     Act::Delete,
     {X_FILE},
     ""},
    {"UpdateDestination", DUPS, UPDATE_X_FROM_Y, "T/X", Act::Update, {X_FILE}, Y_FILE},
    {"UpdateSource", DUPS, UPDATE_X_FROM_Y, "T/Y", Act::Update, {X_FILE}, Y_FILE, true, false},
    {"RenameFrom",
     DUPS,
     {{PROMPT, "r\n"}, {WHICH_RENAME, "{X}\n"}, {NEW_NAME, "MOVED.TXT\n", true}},
     "T/X",
     Act::Rename,
     {X_FILE},
     "MOVED.TXT",
     false},  // the copy changed since it was listed, not the new name
    {"RenameInto",
     DUPS,
     {{PROMPT, "r\n"}, {WHICH_RENAME, "{X}\n"}, {NEW_NAME, "\\T\\N\\MOVED.TXT\n", true}},
     "T/N",
     Act::Rename,
     {X_FILE},
     "\\T\\N\\MOVED.TXT",
     true,
     false},
};

struct SwapCase {
    const Question *q;
    Place place;
};

std::vector<SwapCase> swap_cases() {
    std::vector<SwapCase> all;
    for (const Question &q : QUESTIONS) {
        all.push_back({&q, Place::InDrive});
        all.push_back({&q, Place::StartedInside});
        if (q.above_too) all.push_back({&q, Place::AboveDrive});
    }
    return all;
}

// gtest names a failing case by these instead of its bytes.
void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.q->name; }

std::string success_line(const Question &q, const std::string &copy) {
    switch (q.act) {
    case Act::Delete: return " " + copy + " deleted.\n";
    case Act::Update: return " Updated " + copy + ".\n";
    case Act::Rename: return " Renamed " + copy + " to " + q.other + ".\n";
    }
    return "";
}

struct SwapAtQuestion : SharedTree, ::testing::WithParamInterface<SwapCase> {
    std::string swapped;  // the host directory the other user swaps

    void SetUp() override {
        SharedTree::SetUp();
        if (IsSkipped()) return;
        for (const std::string &f : {A_BAK, B_BAK, C_BAK, X_FILE, Y_FILE}) file(f);
        file("\\T\\N\\KEEP.DAT");
        const SwapCase &c = GetParam();
        swapped = c.place == Place::AboveDrive ? parent : drive + "/" + c.q->swapped;
        mirror(swapped);
        if (c.place == Place::StartedInside) start = "U/P/C/" + c.q->swapped;
    }

    // Where the host file that a DOS path named before the swap is now.
    std::string real(const std::string &dos) {
        std::string host = drive + "/" + host_rel(dos);
        if (host.rfind(swapped + "/", 0) != 0) return host;
        return swapped + ".moved" + host.substr(swapped.size());
    }

    // The copy on disk: acted on (done) or left as it was.
    void expect_copy(const Question &q, const std::string &copy, bool done) {
        std::string now = read_file(real(copy));
        bool there = exists(real(copy));
        switch (q.act) {
        case Act::Delete:
            EXPECT_EQ(there, !done);
            if (!done) {
                EXPECT_EQ(now, INSIDE + copy);
            }
            break;
        case Act::Update: EXPECT_EQ(now, INSIDE + (done ? q.other : copy)); break;
        case Act::Rename: {
            std::string to = q.other[0] == '\\' ? q.other : "\\" + q.other;
            EXPECT_EQ(there, !done);
            EXPECT_EQ(exists(real(to)), done);
            EXPECT_EQ(read_file(real(done ? to : copy)), INSIDE + copy);
            break;
        }
        }
    }
};

// In the drive, a swapped directory makes the action fail for the copy
// behind it, reported under its path; above the drive's root, the action
// reaches the copy the program showed.  Either way nothing outside moves.
TEST_P(SwapAtQuestion, NothingOutsideTheDriveChanges) {
    const Question &q = *GetParam().q;
    const bool in_drive = GetParam().place != Place::AboveDrive;
    auto before = snapshot(outside);
    PipeSession s;
    s.start(tree, q.args, options());
    int status = answer_all(s, q.steps, [&] { return swap_for_link(swapped); });
    ASSERT_NE(status, -1) << s.output << s.errors;

    expect_outside_untouched(before, s.output);
    const std::string err = "\n" + s.errors;
    for (const std::string &copy : q.copies) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(s.output.find(success_line(q, copy)) != std::string::npos, !in_drive) << s.output;
        const std::string blamed = "\n" + (q.blame_other ? q.other : copy) + ": ";
        if (in_drive) {
            EXPECT_NE(err.find(blamed), std::string::npos) << s.errors;
        }
        expect_copy(q, copy, !in_drive);
    }
}

std::string case_name(const ::testing::TestParamInfo<SwapCase> &p) {
    const char *const places[] = {"_InDrive", "_StartedInside", "_AboveDrive"};
    return p.param.q->name + std::string(places[(int)p.param.place]);
}

INSTANTIATE_TEST_SUITE_P(Shared, SwapAtQuestion, ::testing::ValuesIn(swap_cases()), case_name);

// ---- the short window: a swap in a tight loop -------------------------------------

struct Race {
    const char *name;
    std::vector<std::string> args;
    void (*fill)(SharedTree &t);
    std::string first;    // the loop starts at this question
    std::string answers;  // then these, all at once
};

std::string repeated(int n, const std::function<std::string(int)> &piece) {
    std::string all;
    for (int i = 0; i < n; i++) all += piece(i);
    return all;
}

// "\T\X\F" 7 ".BAK" gives \T\X\F007.BAK.
std::string numbered(const std::string &head, int i, const std::string &tail) {
    std::string digits = std::to_string(1000 + i).substr(1);
    return head + digits + tail;
}

const Race RACES[] = {
    {"PurgeAllOfManyFiles", PURGE,
     [](SharedTree &t) {
         for (int i = 0; i < 300; i++) t.file(numbered("\\T\\X\\F", i, ".BAK"));
     },
     ASK, "a\n"},
    {"RepeatedUpdates", DUPS,
     [](SharedTree &t) {
         t.file(X_FILE);
         t.file(Y_FILE);
     },
     PROMPT, repeated(100, [](int) { return std::string("u\n1\n2\nu\n2\n1\n"); })},
    {"RenamesIntoTheSwappedDirectory", DUPS,
     [](SharedTree &t) {
         for (int i = 0; i < 100; i++) {
             t.file(numbered("\\T\\X\\G", i, ".TXT"));
             t.file(numbered("\\T\\Y\\G", i, ".TXT"));
         }
     },
     PROMPT,
     repeated(100, [](int i) { return "r\n1\n" + numbered("\\T\\X\\R", i, ".TXT") + "\n"; })},
};

void PrintTo(const Race &r, std::ostream *os) { *os << r.name; }

struct SwapInALoop : SharedTree, ::testing::WithParamInterface<Race> {};

// While the other user exchanges \T\X and a link to the outside directory
// as fast as it can, the program deletes, updates or renames through \T\X:
// whatever each action meets, it never lands outside, and no temporary
// copy is left anywhere.
TEST_P(SwapInALoop, NothingOutsideTheDriveChanges) {
    const Race &r = GetParam();
    r.fill(*this);
    const std::string dir = drive + "/T/X", link = drive + "/T/XL";
    mirror(dir);
    ASSERT_TRUE(run_as(other, [&] { return symlink(outside.c_str(), link.c_str()); }));
    ASSERT_TRUE(run_as(other, [&] {
        return renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) ||
               renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    })) << "the file system cannot exchange a directory and a link";
    auto before = snapshot(outside);

    PipeSession s;
    s.start(tree, r.args, options());
    ASSERT_TRUE(s.wait_for(r.first)) << s.output << s.errors;
    Swapper swapper;
    swapper.start(other, dir, link);
    ASSERT_GT(swapper.pid, 0);
    s.send(r.answers);
    int status = s.wait_exit(60000);
    swapper.stop();
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))  // left exchanged: put back
        renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    ASSERT_NE(status, -1) << "no end in time";

    expect_outside_untouched(before, s.output);
}

INSTANTIATE_TEST_SUITE_P(Shared, SwapInALoop, ::testing::ValuesIn(RACES),
                         [](const ::testing::TestParamInfo<Race> &p) {
                             return std::string(p.param.name);
                         });

// ---- the mode of an updated file --------------------------------------------------

struct ModeCase {
    unsigned source, destination, result;
};
void PrintTo(const ModeCase &c, std::ostream *os) {
    *os << std::oct << c.source << " over " << c.destination;
}

const ModeCase MODE_CASES[] = {
    {0600, 0644, 0600}, {0640, 0664, 0640}, {0604, 0666, 0604},
    {0644, 0600, 0600}, {0755, 0644, 0644}, {0400, 0660, 0600},
};

// The destination keeps its permission bits, less any group or other
// permission the source lacks: a private source stays private.
struct UpdateMode : ::testing::TestWithParam<ModeCase> {};

TEST_P(UpdateMode, NoPermissionTheSourceWithheld) {
    const ModeCase &c = GetParam();
    char trace[32];
    snprintf(trace, sizeof trace, "%04o over %04o", c.source, c.destination);
    SCOPED_TRACE(trace);
    TempTree tree;
    const std::string dst = tree.at("C/T/X/FILE.TXT"), src = tree.at("C/T/Y/FILE.TXT");
    write_file(dst, INSIDE + X_FILE, c.destination);
    write_file(src, INSIDE + Y_FILE, c.source);
    PipeSession s;
    s.start(tree, DUPS);
    ASSERT_NE(answer_all(s, UPDATE_X_FROM_Y), -1) << s.output << s.errors;
    EXPECT_NE(s.output.find(" Updated " + X_FILE + ".\n"), std::string::npos) << s.output;
    EXPECT_EQ(read_file(dst), INSIDE + Y_FILE);
    struct stat st;
    ASSERT_EQ(lstat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.result) << std::oct << st.st_mode;
}

// Named by the two modes in octal: From0600Over0644.
INSTANTIATE_TEST_SUITE_P(Shared, UpdateMode, ::testing::ValuesIn(MODE_CASES),
                         [](const ::testing::TestParamInfo<ModeCase> &p) {
                             char name[32];
                             snprintf(name, sizeof name, "From%04oOver%04o", p.param.source,
                                      p.param.destination);
                             return std::string(name);
                         });

}  // namespace
