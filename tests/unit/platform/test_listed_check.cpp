// test_listed_check.cpp - the checks test mode makes in place of an
// action on a listed copy.  Each gives the result and the error that the
// action itself then gives, also where only the system call would refuse
// (another user's entry of a sticky directory, a read-only mount, a bind
// mount that a rename cannot leave, the limit of a file's size), and none
// makes a host call that changes or syncs anything.
#include "drive_fixture.h"
#include "platform/platform_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The host calls that change the disk or sync it, counted while a check runs.
int g_changes;
int (*g_openat)(int, const char *, int, ...);
int (*g_unlinkat)(int, const char *, int);
int (*g_renameat)(int, const char *, int, const char *);
int (*g_renameat2)(int, const char *, int, const char *, unsigned);
int (*g_linkat)(int, const char *, int, const char *, int);
int (*g_fsync)(int);
int (*g_fchmod)(int, mode_t);
int (*g_ftruncate)(int, off_t);

int counted_openat(int d, const char *p, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
    va_end(ap);
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC))) ++g_changes;
    return g_openat(d, p, flags, mode);
}
int counted_unlinkat(int d, const char *n, int f) {
    ++g_changes;
    return g_unlinkat(d, n, f);
}
int counted_renameat(int a, const char *f, int b, const char *t) {
    ++g_changes;
    return g_renameat(a, f, b, t);
}
int counted_renameat2(int a, const char *f, int b, const char *t, unsigned fl) {
    ++g_changes;
    return g_renameat2(a, f, b, t, fl);
}
int counted_linkat(int a, const char *f, int b, const char *t, int fl) {
    ++g_changes;
    return g_linkat(a, f, b, t, fl);
}
int counted_fsync(int fd) {
    ++g_changes;
    return g_fsync(fd);
}
int counted_fchmod(int fd, mode_t m) {
    ++g_changes;
    return g_fchmod(fd, m);
}
int counted_ftruncate(int fd, off_t n) {
    ++g_changes;
    return g_ftruncate(fd, n);
}

void count_changes() {
    g_changes = 0;
    g_openat = plat_syscall_swap("openat", counted_openat);
    g_unlinkat = plat_syscall_swap("unlinkat", counted_unlinkat);
    g_renameat = plat_syscall_swap("renameat", counted_renameat);
    g_renameat2 = plat_syscall_swap("renameat2", counted_renameat2);
    g_linkat = plat_syscall_swap("linkat", counted_linkat);
    g_fsync = plat_syscall_swap("fsync", counted_fsync);
    g_fchmod = plat_syscall_swap("fchmod", counted_fchmod);
    g_ftruncate = plat_syscall_swap("ftruncate", counted_ftruncate);
}

// Every file below dir with its mode and contents.
std::vector<std::string> contents(const std::string &dir) {
    std::vector<std::string> all;
    for (const std::string &rel : list_tree(dir)) {
        struct stat st = {};
        lstat((dir + "/" + rel).c_str(), &st);
        std::string what = rel + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
        all.push_back(rel.back() == '/' ? what : what + "=" + read_file(dir + "/" + rel));
    }
    return all;
}

// An id that no user or group of this host has.
uid_t unused_id(uid_t from) {
    for (uid_t id = from; id < from + 100; id++)
        if (!getpwuid(id) && !getgrgid(id)) return id;
    return 0;
}

enum { CANNOT_HERE = 77 };

// In a child, before the drives are read: what makes the system refuse.
int nothing(const TempTree &) { return 0; }

// \T\A sticky and a third user's, both copies a second user's, and the
// process "nobody": it may write in \T\A but remove no entry there.
int sticky_of_others(const TempTree &t) {
    uid_t dir_owner = unused_id(64123), file_owner = unused_id(dir_owner + 1);
    if (geteuid() != 0 || dir_owner == 0 || file_owner == 0) return CANNOT_HERE;
    bool ok = chmod(t.root.c_str(), 0755) == 0 && chmod(t.at("C/T").c_str(), 0777) == 0 &&
              chown(t.at("C/T/A").c_str(), dir_owner, dir_owner) == 0 &&
              chmod(t.at("C/T/A").c_str(), 01777) == 0;
    for (const char *f : {"C/T/A/F.TXT", "C/T/B/F.TXT"})
        ok = ok && chown(t.at(f).c_str(), file_owner, file_owner) == 0;
    return ok && setgid(65534) == 0 && setuid(65534) == 0 ? 0 : 1;
}

// \T\A mounted again on itself, read-only: its own mount.
int read_only_mount(const TempTree &t) {
    std::string a = t.at("C/T/A");
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(a.c_str(), a.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, a.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return CANNOT_HERE;
    return 0;
}

// Files of at most 4 bytes; past it a write fails, with no signal.
int small_files(const TempTree &) {
    struct rlimit rl = {4, 4};
    signal(SIGXFSZ, SIG_IGN);
    return setrlimit(RLIMIT_FSIZE, &rl);
}

enum class Act { Delete, Rename, Update };

struct Situation {
    const char *name;
    int (*enter)(const TempTree &t);
    Act act;
    int err;  // what the action and its check give: 0 when done
};

const Situation SITUATIONS[] = {
    {"DeleteDone", nothing, Act::Delete, 0},
    {"RenameDone", nothing, Act::Rename, 0},
    {"UpdateDone", nothing, Act::Update, 0},
    {"DeleteInAStickyDirectory", sticky_of_others, Act::Delete, EPERM},
    {"RenameOutOfAStickyDirectory", sticky_of_others, Act::Rename, EPERM},
    {"UpdateInAStickyDirectory", sticky_of_others, Act::Update, EPERM},
    {"DeleteOnAReadOnlyMount", read_only_mount, Act::Delete, EROFS},
    {"RenameOffABindMount", read_only_mount, Act::Rename, EXDEV},
    {"UpdateOnAReadOnlyMount", read_only_mount, Act::Update, EROFS},
    {"UpdatePastTheFileSizeLimit", small_files, Act::Update, EFBIG},
};

void PrintTo(const Situation &s, std::ostream *os) { *os << s.name; }

// What an action or its check gave: its result, errno and which copy failed.
struct Outcome {
    int r, err, src_failed;
    bool operator==(const Outcome &o) const {
        return r == o.r && err == o.err && src_failed == o.src_failed;
    }
};

// \T\A\F.TXT (a) and \T\B\F.TXT (b) listed as a scan lists \T, \T\A and
// \T\B; the update is a's from b, the rename a's to \T\MOVED.TXT.
Outcome act(Act what, bool check_only, const dos_listed &a, const dos_listed &b) {
    struct dos_file_id now;
    int src_failed = 0, r = -1;
    errno = 0;
    switch (what) {
    case Act::Delete: r = check_only ? dos_delete_listed_check(&a) : dos_delete_listed(&a); break;
    case Act::Rename:
        r = check_only ? dos_rename_listed_check(&a, "\\T\\MOVED.TXT")
                       : dos_rename_listed(&a, "\\T\\MOVED.TXT");
        break;
    case Act::Update:
        r = check_only ? dos_copy_listed_check(&b, &a, &src_failed)
                       : dos_copy_listed(&b, &a, &now, &src_failed);
        break;
    }
    return {r, r == 0 ? 0 : errno, src_failed};
}

// The child's verdict: 0, or what went wrong.
enum { SET_UP_FAILED = 1, CHECK_CHANGED = 2, CHECK_WRONG = 3, ACTION_DIFFERS = 4 };

int check_then_act(const TempTree &t, const Situation &s) {
    int entered = s.enter(t);
    if (entered != 0) return entered;
    ScopedDrives sd(t);
    if (sd.init_status != 0) return SET_UP_FAILED;
    const char *dirs[] = {"\\T", "\\T\\A", "\\T\\B"};
    for (int32_t n = 0; n < 3; n++)
        if (dos_chdir(dirs[n]) != 0 || dos_dir_listed(n) != 0) return SET_UP_FAILED;
    struct dos_listed a = {1, "\\T\\A\\F.TXT", {}}, b = {2, "\\T\\B\\F.TXT", {}};
    struct dos_stat st;
    if (dos_stat_listed(a.dir, a.path, &st, &a.id) != 0 ||
        dos_stat_listed(b.dir, b.path, &st, &b.id) != 0)
        return SET_UP_FAILED;

    std::vector<std::string> before = contents(t.root);
    count_changes();
    Outcome checked = act(s.act, true, a, b);
    plat_syscall_reset();
    if (g_changes != 0 || contents(t.root) != before) return CHECK_CHANGED;
    if (checked.r != (s.err ? -1 : 0) || checked.err != s.err) return CHECK_WRONG;
    return act(s.act, false, a, b) == checked ? 0 : ACTION_DIFFERS;
}

struct ListedCheck : ::testing::TestWithParam<Situation> {};

}  // namespace

TEST_P(ListedCheck, GivesWhatTheActionGivesAndChangesNothing) {
    TempTree t;
    write_file(t.at("C/T/A/F.TXT"), "alpha\n");
    write_file(t.at("C/T/B/F.TXT"), "bravo-b\n");
    const Situation &s = GetParam();
    int r = run_in_child([&] { return check_then_act(t, s); });
    if (r == CANNOT_HERE) GTEST_SKIP() << "not to be had here (root, a mount namespace)";
    EXPECT_NE(r, SET_UP_FAILED);
    EXPECT_NE(r, CHECK_CHANGED) << "the check changed something";
    EXPECT_NE(r, CHECK_WRONG) << "the check did not give " << strerror(s.err);
    EXPECT_NE(r, ACTION_DIFFERS) << "the action gave another result than its check";
    EXPECT_EQ(r, 0);
}

INSTANTIATE_TEST_SUITE_P(Check, ListedCheck, ::testing::ValuesIn(SITUATIONS),
                         [](const ::testing::TestParamInfo<Situation> &p) { return p.param.name; });
