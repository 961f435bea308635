// test_walk.cpp - the tree walk over real temporary trees, and path joining.
#include "case_name.h"
#include "harness.h"
#include "host_calls.h"

#include "platform/platform.h"
#include "platform/platform_test.h"
#include "walk/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What the callbacks saw: "D \PATH" or "F NAME", each with the current
// directory during the call ("C:\PATH").
struct Event {
    std::string what, cwd;
    bool operator==(const Event &o) const { return what == o.what && cwd == o.cwd; }
};

std::vector<Event> events;
// Called before recording; a non-zero result stops the walk.
std::function<int16_t(const std::string &)> on_event;

std::string current_dir() {
    char buf[128];
    if (dos_get_cwd(buf, sizeof buf) != 0) return "?";
    return buf;
}

int16_t record(const std::string &what) {
    events.push_back({what, current_dir()});
    return on_event ? on_event(what) : 0;
}

int rec_dir(const char *path) { return record(std::string("D ") + path); }
int rec_file(const char *name) { return record(std::string("F ") + name); }

std::vector<std::string> whats() {
    std::vector<std::string> out;
    for (auto &e : events) out.push_back(e.what);
    return out;
}

struct WalkTest : ::testing::Test {
    TempTree tree;
    void SetUp() override {
        events.clear();
        on_event = nullptr;
    }
    void TearDown() override { on_event = nullptr; }
    int16_t walk(int16_t drive, const char *path, const char *tmpl, std::string *out = nullptr) {
        ::testing::internal::CaptureStdout();
        int16_t r = walk_tree(drive, path, tmpl, 0, rec_dir, rec_file, nullptr);
        std::string o = ::testing::internal::GetCapturedStdout();
        if (out) *out = o;
        return r;
    }
    // The same, with the error stream too and the directories left unseen.
    int16_t walk_counting(const char *path, std::string *out, std::string *err, int32_t *unseen) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int16_t r = walk_tree(-1, path, "*.*", 0, rec_dir, rec_file, unseen);
        *err = ::testing::internal::GetCapturedStderr();
        *out = ::testing::internal::GetCapturedStdout();
        return r;
    }
};

// A small tree with files and subdirectories at several levels.
void make_games_tree(const TempTree &t) {
    write_file(t.at("C/ROOT.TXT"), "r");
    write_file(t.at("C/Z.BAK"), "z");
    write_file(t.at("C/DOCS/D.TXT"), "d");
    write_file(t.at("C/GAMES/G1.TXT"), "g");
    write_file(t.at("C/GAMES/G2.BAK"), "g");
    write_file(t.at("C/GAMES/SAVE/S1.BAK"), "s");
    make_dirs(t.at("C/OLD.BAK"));
    make_dirs(t.at("C/WORK"));
}

}  // namespace

TEST_F(WalkTest, PreOrderFilesBeforeSubdirectories) {
    make_games_tree(tree);
    ScopedDrives drives(tree, "C/WORK");
    ASSERT_EQ(drives.init_status, 0);

    std::string out;
    EXPECT_EQ(walk(-1, "\\", "*.*", &out), 0);
    EXPECT_EQ(out, "");
    std::vector<Event> want = {
        {"D \\", "C:\\"},
        {"F ROOT.TXT", "C:\\"},
        {"F Z.BAK", "C:\\"},
        {"D \\DOCS", "C:\\DOCS"},
        {"F D.TXT", "C:\\DOCS"},
        {"D \\GAMES", "C:\\GAMES"},
        {"F G1.TXT", "C:\\GAMES"},
        {"F G2.BAK", "C:\\GAMES"},
        {"D \\GAMES\\SAVE", "C:\\GAMES\\SAVE"},
        {"F S1.BAK", "C:\\GAMES\\SAVE"},
        {"D \\OLD.BAK", "C:\\OLD.BAK"},
        {"D \\WORK", "C:\\WORK"},
    };
    EXPECT_EQ(events, want);
    EXPECT_EQ(dos_get_drive(), 2);
    EXPECT_EQ(current_dir(), "C:\\WORK");
}

TEST_F(WalkTest, TemplateAppliesToFilesOnly) {
    make_games_tree(tree);
    ScopedDrives drives(tree, "C/WORK");
    ASSERT_EQ(drives.init_status, 0);

    // OLD.BAK is a directory: walked, never reported as a file.
    EXPECT_EQ(walk(-1, "\\", "*.BAK"), 0);
    EXPECT_EQ(whats(),
              (std::vector<std::string>{"D \\", "F Z.BAK", "D \\DOCS", "D \\GAMES", "F G2.BAK",
                                        "D \\GAMES\\SAVE", "F S1.BAK", "D \\OLD.BAK", "D \\WORK"}));

    // A template that matches nothing still announces every directory.
    events.clear();
    EXPECT_EQ(walk(-1, "\\GAMES", "*.XYZ"), 0);
    EXPECT_EQ(whats(), (std::vector<std::string>{"D \\GAMES", "D \\GAMES\\SAVE"}));
}

TEST_F(WalkTest, HiddenSystemAndLinksAreNeverWalked) {
    write_file(tree.at("C/A.BAK"), "a");
    write_file(tree.at("C/RO.BAK"), "r", 0444);
    write_file(tree.at("C/.hide.bak"), "h");
    write_file(tree.at("C/.hdir/IN.BAK"), "i");
    write_file(tree.at("C/SUB/X.BAK"), "x");
    ASSERT_EQ(symlink("A.BAK", tree.at("C/LINK.BAK").c_str()), 0);
    ASSERT_EQ(symlink("SUB", tree.at("C/LDIR").c_str()), 0);
    ScopedDrives drives(tree);
    ASSERT_EQ(drives.init_status, 0);

    EXPECT_EQ(walk(-1, "\\", "*.*"), 0);
    // A read-only file is an ordinary file and is reported.
    EXPECT_EQ(whats(),
              (std::vector<std::string>{"D \\", "F A.BAK", "F RO.BAK", "D \\SUB", "F X.BAK"}));
}

namespace {

struct StopCase {
    const char *name;
    std::string stop_at;
    int16_t value;
    std::vector<std::string> seen;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

std::vector<StopCase> stop_cases() {
    return {
        {"AtAFile", "F X.TXT", 1, {"D \\A", "D \\A\\B", "D \\A\\B\\C", "F X.TXT"}},
        {"AtAFileWithAnyValue", "F X.TXT", 7, {"D \\A", "D \\A\\B", "D \\A\\B\\C", "F X.TXT"}},
        // A directory callback's stop comes before that directory's files.
        {"AtADirectory", "D \\A\\B\\C", 1, {"D \\A", "D \\A\\B", "D \\A\\B\\C"}},
    };
}

}  // namespace

struct WalkStop : WalkTest, ::testing::WithParamInterface<StopCase> {};

TEST_P(WalkStop, EndsTheWalkAndRestoresTheEntry) {
    const StopCase &c = GetParam();
    write_file(tree.at("C/A/B/C/X.TXT"), "x");
    write_file(tree.at("C/A/B/C/Y.TXT"), "y");
    write_file(tree.at("C/A/B/C/SUB/Z.TXT"), "z");
    write_file(tree.at("C/A/B2/W.TXT"), "w");
    make_dirs(tree.at("C/WORK"));
    ScopedDrives drives(tree, "C/WORK");
    ASSERT_EQ(drives.init_status, 0);
    SCOPED_TRACE(c.stop_at + " " + std::to_string(c.value));
    events.clear();
    on_event = [&](const std::string &w) -> int16_t { return w == c.stop_at ? c.value : 0; };
    EXPECT_EQ(walk(-1, "\\A", "*.*"), c.value);
    EXPECT_EQ(whats(), c.seen);
    EXPECT_EQ(dos_get_drive(), 2);
    EXPECT_EQ(current_dir(), "C:\\WORK");
}

INSTANTIATE_TEST_SUITE_P(WalkTest, WalkStop, ::testing::ValuesIn(stop_cases()), CaseName());

TEST_F(WalkTest, WalkOnAnotherDriveRestoresOnlyTheEntryDrive) {
    write_file(tree.at("D/WORK/P/Q.TXT"), "q");
    write_file(tree.at("D/WORK/R.TXT"), "r");
    make_dirs(tree.at("C/WORK"));
    ScopedDrives drives(tree, "C/WORK");
    ASSERT_EQ(drives.init_status, 0);

    // No path: the entry directory's path, on the given drive.
    on_event = [](const std::string &w) -> int16_t { return w == "F Q.TXT"; };
    EXPECT_EQ(walk(3, nullptr, "*.*"), 1);
    EXPECT_EQ(events, (std::vector<Event>{{"D \\WORK", "D:\\WORK"},
                                          {"F R.TXT", "D:\\WORK"},
                                          {"D \\WORK\\P", "D:\\WORK\\P"},
                                          {"F Q.TXT", "D:\\WORK\\P"}}));
    EXPECT_EQ(dos_get_drive(), 2);
    EXPECT_EQ(current_dir(), "C:\\WORK");
    // The walked drive stays where the walk stopped.
    dos_set_drive(3);
    EXPECT_EQ(current_dir(), "D:\\WORK\\P");
}

namespace {

struct EarlyCase {
    const char *name;
    int16_t drive;
    const char *path;
    std::string message;
};
void PrintTo(const EarlyCase &c, std::ostream *os) { *os << c.name; }

std::vector<EarlyCase> early_cases() {
    return {
        {"AnUnmappedDrive", 16, "\\", "ERROR: Cannot set disk as Q:\n"},
        {"NoSuchDirectory", -1, "\\NOSUCH", "ERROR - Cannot access directory \\NOSUCH.\n"},
        {"AFileForADirectory", -1, "\\FILE.TXT", "ERROR - Cannot access directory \\FILE.TXT.\n"},
    };
}

}  // namespace

struct EarlyFailure : WalkTest, ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyFailure, CallsNothing) {
    const EarlyCase &c = GetParam();
    write_file(tree.at("C/FILE.TXT"), "f");
    make_dirs(tree.at("C/WORK"));
    ScopedDrives drives(tree, "C/WORK");
    ASSERT_EQ(drives.init_status, 0);
    SCOPED_TRACE(c.message);
    events.clear();
    std::string out;
    EXPECT_EQ(walk(c.drive, c.path, "*.*", &out), -1);
    EXPECT_EQ(out, c.message);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(dos_get_drive(), 2);
    EXPECT_EQ(current_dir(), "C:\\WORK");
}

INSTANTIATE_TEST_SUITE_P(WalkTest, EarlyFailure, ::testing::ValuesIn(early_cases()), CaseName());

// \B is listed by the root's directory pass, then vanishes before the walk
// gets to it: one line in the perror form on the error stream, and the
// walk goes on to \C, counting \B as unseen.
TEST_F(WalkTest, AVanishedSubdirectoryIsSaidAndTheWalkGoesOn) {
    write_file(tree.at("C/A/A1.TXT"), "a");
    write_file(tree.at("C/B/B1.TXT"), "b");
    write_file(tree.at("C/C/C1.TXT"), "c");
    make_dirs(tree.at("C/WORK"));
    ScopedDrives drives(tree, "C/WORK");
    ASSERT_EQ(drives.init_status, 0);

    std::string b = tree.at("C/B");
    on_event = [&](const std::string &w) -> int16_t {
        if (w == "D \\A") std::filesystem::remove_all(b);
        return 0;
    };
    std::string out, err;
    int32_t unseen = 0;
    EXPECT_EQ(walk_counting("\\", &out, &err, &unseen), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "\\B: No such file or directory\n");
    EXPECT_EQ(unseen, 1);
    EXPECT_EQ(whats(), (std::vector<std::string>{"D \\", "D \\A", "F A1.TXT", "D \\C", "F C1.TXT",
                                                 "D \\WORK"}));
    EXPECT_EQ(current_dir(), "C:\\WORK");
}

// \B vanishes while the walk is in \B\S below it: the walk comes back
// (through the directories it holds, or by path, saying what is gone)
// and goes on to \C, never ending at it.
TEST_F(WalkTest, AParentThatVanishesBelowTheWalkIsSaidAndTheWalkGoesOn) {
    write_file(tree.at("C/A/A1.TXT"), "a");
    write_file(tree.at("C/B/S/S1.TXT"), "s");
    write_file(tree.at("C/C/C1.TXT"), "c");
    make_dirs(tree.at("C/WORK"));
    ScopedDrives drives(tree, "C/WORK");
    ASSERT_EQ(drives.init_status, 0);
    std::string b = tree.at("C/B");
    on_event = [&](const std::string &w) -> int16_t {
        if (w == "F S1.TXT") std::filesystem::remove_all(b);
        return 0;
    };
    std::string out, err;
    int32_t unseen = 0;
    EXPECT_EQ(walk_counting("\\", &out, &err, &unseen), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    std::vector<std::string> seen = whats();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "F C1.TXT"), seen.end());
    EXPECT_EQ(current_dir(), "C:\\WORK");
}

// Paths of any length are walked: 80, 81 and about 1 000 characters,
// each with its file, and the walk goes on to the sibling after them.
TEST_F(WalkTest, DeepPathsAreWalkedAndTheWalkGoesOn) {
    // Eight levels of "\LEVELnnn" make 72 characters; "\ABCDEFG" makes the
    // path exactly 80, "\ABCDEFGH" 81; 103 more levels of 9 reach 1 008.
    std::string host = tree.c, dos;
    for (int i = 0; i < 8; i++) {
        std::string name = "LEVEL00" + std::to_string(i);
        host += "/" + name;
        dos += "\\" + name;
    }
    std::string deep_host = host + "/ABCDEFGH", deep = dos + "\\ABCDEFGH";
    for (int i = 0; i < 103; i++) {
        std::string name = "DEEP" + std::to_string(1000 + i);
        deep_host += "/" + name;
        deep += "\\" + name;
    }
    write_file(host + "/ABCDEFG/IN.TXT", "i");
    write_file(host + "/ABCDEFGH/DEEP.TXT", "d");
    write_file(deep_host + "/LAST.TXT", "l");
    write_file(tree.at("C/ZZ/Z.TXT"), "z");
    ScopedDrives drives(tree);
    ASSERT_EQ(drives.init_status, 0);
    ASSERT_EQ((dos + "\\ABCDEFG").size(), 80u);
    ASSERT_GE(deep.size(), 1000u);

    std::string out;
    EXPECT_EQ(walk(-1, "\\", "*.*", &out), 0);
    EXPECT_EQ(out, "");
    auto at = [&](const std::string &what) {
        for (size_t i = 0; i < events.size(); i++)
            if (events[i].what == what) return i;
        return events.size();
    };
    size_t in80 = at("D " + dos + "\\ABCDEFG"), in81 = at("D " + dos + "\\ABCDEFGH");
    size_t in_deep = at("D " + deep), in_zz = at("D \\ZZ");
    ASSERT_LT(in_deep + 1, events.size());
    EXPECT_EQ(events[in80 + 1].what, "F IN.TXT");
    EXPECT_EQ(events[in81 + 1].what, "F DEEP.TXT");
    EXPECT_EQ(events[in81 + 1].cwd, "C:" + dos + "\\ABCDEFGH");
    EXPECT_EQ(events[in_deep + 1].what, "F LAST.TXT");
    EXPECT_LT(in80, in81);
    EXPECT_LT(in81, in_deep);
    EXPECT_LT(in_deep, in_zz);
    EXPECT_EQ(events.back().what, "F Z.TXT");
    EXPECT_EQ(current_dir(), "C:\\");
}

TEST_F(WalkTest, TrailingBackslashOnTheStartPath) {
    write_file(tree.at("C/GAMES/SAVE/S.TXT"), "s");
    ScopedDrives drives(tree);
    ASSERT_EQ(drives.init_status, 0);

    EXPECT_EQ(walk(-1, "\\GAMES\\", "*.*"), 0);
    EXPECT_EQ(whats(), (std::vector<std::string>{"D \\GAMES\\", "D \\GAMES\\SAVE", "F S.TXT"}));
}

TEST_F(WalkTest, NoCallbacks) {
    write_file(tree.at("C/A/X.TXT"), "x");
    ScopedDrives drives(tree);
    ASSERT_EQ(drives.init_status, 0);
    EXPECT_EQ(walk_tree(-1, "\\", "*.*", 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(current_dir(), "C:\\");
}

TEST(WalkPaths, DotEntries) {
    EXPECT_EQ(is_dot_entry("."), 1);
    EXPECT_EQ(is_dot_entry(".."), 1);
    EXPECT_EQ(is_dot_entry("..."), 0);
    EXPECT_EQ(is_dot_entry(".A"), 0);
    EXPECT_EQ(is_dot_entry(""), 0);
}

namespace {

struct JoinCase {
    const char *name;
    std::string dir, file, want;
};
void PrintTo(const JoinCase &c, std::ostream *os) { *os << c.name; }

std::vector<JoinCase> join_cases() {
    std::string d72(72, 'A'), d999(999, 'B');
    d72[0] = d999[0] = '\\';
    return {
        {"UnderTheRoot", "\\", "GAMES", "\\GAMES"},
        {"UnderADirectory", "\\GAMES", "SAVE", "\\GAMES\\SAVE"},
        {"AfterABackslash", "\\GAMES\\", "X.TXT", "\\GAMES\\X.TXT"},
        {"AnEmptyDirectory", "", "X.TXT", "\\X.TXT"},
        {"Of80Characters", d72, "ABCDEFG", d72 + "\\ABCDEFG"},    // 80
        {"Of81Characters", d72, "ABCDEFGH", d72 + "\\ABCDEFGH"},  // 81
        {"Of81WithoutASecondBackslash", d72 + "\\", "ABCDEFGH",
         d72 + "\\ABCDEFGH"},  // 81 without a second backslash
        {"Of1012Characters", d999, "ABCDEFGH.TXT", d999 + "\\ABCDEFGH.TXT"},  // 1 012
    };
}

}  // namespace

struct WalkPathJoin : ::testing::TestWithParam<JoinCase> {};

TEST_P(WalkPathJoin, JoinAndSubdirTable) {
    const JoinCase &c = GetParam();
    void (*fns[])(const char *, const char *, std::string *) = {join_path};
    for (auto fn : fns) {
        SCOPED_TRACE(c.dir.substr(0, 20) + " + " + c.file);
        // What the string held before is replaced, never appended to.
        std::string out(2000, '#');
        fn(c.dir.c_str(), c.file.c_str(), &out);
        EXPECT_EQ(out, c.want);
    }
}

INSTANTIATE_TEST_SUITE_P(WalkPaths, WalkPathJoin, ::testing::ValuesIn(join_cases()), CaseName());

namespace {

// Opens by name or by path, as a test watches them: open_policy sees the
// last component and the flags of each, and an errno it returns refuses it.
std::atomic<int (*)(const char *last, long flags)> open_policy{nullptr};
int (*real_openat)(int, const char *, int, ...);
long (*real_openat2)(int, const char *, struct open_how *, size_t);
int refused(const char *path, long flags) {
    const char *last = strrchr(path, '/');
    int (*policy)(const char *, long) = open_policy;
    int err = policy ? policy(last ? last + 1 : path, flags) : 0;
    if (err != 0) errno = err;
    return err;
}
int watched_openat(int dirfd, const char *path, int flags, ...) {
    if (refused(path, flags) != 0) return -1;
    return real_openat(dirfd, path, flags, 0);
}
long watched_openat2(int dirfd, const char *path, struct open_how *how, size_t size) {
    if (refused(path, (long)how->flags) != 0) return -1;
    return real_openat2(dirfd, path, how, size);
}
// The platform's opens go through policy until plat_syscall_reset.
bool watch_opens(int (*policy)(const char *last, long flags)) {
    open_policy = policy;
    real_openat = plat_syscall_swap("openat", watched_openat);
    real_openat2 = plat_syscall_swap("openat2", watched_openat2);
    return real_openat != nullptr && real_openat2 != nullptr;
}

// The walk's thread's opens of a directory D<n> below \T.
pthread_t walk_thread;
std::atomic<int> dir_opens{0};
int count_dir_opens(const char *last, long flags) {
    if (pthread_equal(pthread_self(), walk_thread) && (flags & O_DIRECTORY) && last[0] == 'D')
        ++dir_opens;
    return 0;
}

// Opens of a directory T refused as if the descriptors had run out, once
// refuse_t is set.
std::atomic<bool> refuse_t{false};
int refuse_t_opens(const char *last, long) {
    return refuse_t && strcmp(last, "T") == 0 ? EMFILE : 0;
}

}  // namespace

// A search of the current directory that fails for another reason than
// finding nothing (here \T is looked at again for its subdirectories
// after its files, and its open finds no descriptor left) is reported as
// a directory that cannot be accessed, and ends the walk as one that
// cannot be entered does: its subdirectories are not taken for none.
TEST_F(WalkTest, ASearchThatFailsIsADirectoryThatCannotBeAccessed) {
    write_file(tree.at("C/T/F.TXT"), "f");
    write_file(tree.at("C/T/S/G.TXT"), "g");
    settle_cache();
    ScopedDrives drives(tree);
    ASSERT_EQ(drives.init_status, 0);
    refuse_t = false;
    on_event = [](const std::string &what) {
        if (what == "F F.TXT") {
            refuse_t = true;
            step_clock(120 * 1000 * 1000LL);  // past the time \T's check is trusted
        }
        return (int16_t)0;
    };
    ASSERT_TRUE(watch_opens(refuse_t_opens));
    std::string out;
    int16_t r = walk(-1, "\\T", "*.*", &out);
    refuse_t = false;
    plat_syscall_reset();
    EXPECT_EQ(r, -1);
    EXPECT_NE(out.find("ERROR - Cannot access directory \\T.\n"), std::string::npos) << out;
    EXPECT_EQ(whats(), (std::vector<std::string>{"D \\T", "F F.TXT"}));
}

// With helper threads, a directory the walk takes from them is checked as
// it is taken, by one status read of its name in the directory held open
// above it, and its files are listed from what the helper read, however
// long ago that was: it is never opened on the walk's thread.  (One the
// helpers had not read yet is opened there once: the first, and any they
// had no time for while the walk waited in the first.)
TEST_F(WalkTest, ADirectoryReadAheadIsNotOpenedAgainOnTheWalksThread) {
    if (!dos_reading_ahead()) GTEST_SKIP() << "one thread: nothing is read ahead";
    const int dirs = 20;
    for (int k = 0; k < dirs; k++) write_file(tree.at("C/T/D" + std::to_string(k) + "/F.TXT"), "f");
    settle_cache();  // no directory changed just before it is read
    ScopedDrives drives(tree);
    ASSERT_EQ(drives.init_status, 0);
    // in the first subdirectory, whose siblings the helpers are given
    // then: the clock moved on past the time a check of a directory shows
    // it fresh, and the helpers done with what they were given
    static bool waited;
    waited = false;
    on_event = [](const std::string &what) {
        if (!waited && what.rfind("D \\T\\D", 0) == 0) {
            waited = true;
            step_clock(100 * 1000 * 1000LL);
            for (int i = 0; i < 10000 && ahead_dirs_waiting() > 0; i++) usleep(1000);
        }
        return (int16_t)0;
    };
    walk_thread = pthread_self();
    dir_opens = 0;
    ASSERT_TRUE(watch_opens(count_dir_opens));
    int16_t r = walk(-1, "\\T", "*.*");
    plat_syscall_reset();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(events.size(), 1u + 2u * dirs);
    EXPECT_LT(dir_opens.load(), dirs / 2);
}

// The pool widens, once, when the directories it reads are slow (a cold
// disk): its window, and its helpers to one per processor unless the
// thread count was given; reads that are quick leave it as it started.
struct SlowCase {
    const char *name;
    long long slow_ns;  // a read slower than this is slow
    bool widens;
};

void PrintTo(const SlowCase &c, std::ostream *os) { *os << c.name; }

struct PoolWidens : WalkTest, ::testing::WithParamInterface<SlowCase> {
    void TearDown() override {
        ahead_slow_read_set(-1);
        WalkTest::TearDown();
    }
};

// What the pool is expected to be: its helpers, as the thread count was
// given or by the processors, and its directory window, an eighth of the
// descriptors the process may open at most.
void expected_shape(bool widened, int *helpers, int *window) {
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    const char *given = getenv("UNTWINE_THREADS");
    if (given && *given)
        *helpers = std::min(atoi(given) - 1, 15);
    else
        *helpers = std::min(CPU_COUNT(&set) - 1, widened ? 15 : 3);
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    long long part = rl.rlim_cur == RLIM_INFINITY ? 1LL << 30 : (long long)(rl.rlim_cur / 8);
    *window = (int)std::max(2LL, std::min(part, widened ? 2048LL : 128LL));
}

TEST_P(PoolWidens, OnlyWhenReadsAreSlow) {
    if (!dos_reading_ahead()) GTEST_SKIP() << "one thread: nothing is read ahead";
    for (int a = 0; a < 20; a++)
        for (int b = 0; b < 10; b++)
            make_dirs(tree.at("C/T/A" + std::to_string(a) + "/B" + std::to_string(b)));
    settle_cache();
    ahead_slow_read_set(GetParam().slow_ns);
    ScopedDrives drives(tree);
    ASSERT_EQ(drives.init_status, 0);
    // at the first directory the helpers read all they were given, more
    // than enough to judge the disk by
    static bool waited;
    waited = false;
    on_event = [](const std::string &what) {
        if (!waited && what.rfind("D \\T\\A", 0) == 0) {
            waited = true;
            for (int i = 0; i < 10000 && ahead_dirs_waiting() > 0; i++) usleep(1000);
        }
        return (int16_t)0;
    };
    ASSERT_EQ(walk(-1, "\\T", "*.*"), 0);
    int helpers, window, want_helpers, want_window;
    ahead_shape(&helpers, &window);
    expected_shape(GetParam().widens, &want_helpers, &want_window);
    EXPECT_EQ(helpers, want_helpers);
    EXPECT_EQ(window, want_window);
}

INSTANTIATE_TEST_SUITE_P(Walk, PoolWidens,
                         ::testing::Values(SlowCase{"SlowReads", 0, true},
                                           SlowCase{"QuickReads", 1000LL * 1000 * 1000 * 60,
                                                    false}),
                         [](const ::testing::TestParamInfo<SlowCase> &p) { return p.param.name; });
