// test_listed.cpp - actions on copies as they were listed: each refused,
// with nothing changed, when the copy or a directory on its way is no
// longer what was shown, and done when all is as shown.
#include "drive_fixture.h"
#include "platform/platform_test.h"
#include "platform/ahead/ahead.h"
#include "platform/files/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every file below dir with its contents: two snapshots compare equal
// only when nothing was deleted, moved or written.
std::vector<std::string> contents(const std::string &dir) {
    std::vector<std::string> all;
    for (const std::string &rel : list_tree(dir))
        all.push_back(rel.back() == '/' ? rel : rel + "=" + read_file(dir + "/" + rel));
    return all;
}

// What happens to \T\A\F.TXT between its listing and the action.
struct Change {
    const char *name;
    void (*apply)(const TempTree &t);
    bool refused;
    bool b_too = false;  // \T\B is no longer as listed either
};

void nothing(const TempTree &) {}
// Another file put under its name: another inode.
void replaced(const TempTree &t) {
    write_file(t.at("C/T/A/new"), "alpha\n");
    set_mtime(t.at("C/T/A/new"), 1000000000);
    rename(t.at("C/T/A/new").c_str(), t.at("C/T/A/F.TXT").c_str());
}
// Written again in place, to the same size: only its time tells.
void rewritten(const TempTree &t) {
    FILE *f = fopen(t.at("C/T/A/F.TXT").c_str(), "r+");
    if (f == nullptr) return;
    fputs("ALPHA\n", f);
    fclose(f);
}
// Grown in place, its time put back: only its size tells.
void grown(const TempTree &t) {
    FILE *f = fopen(t.at("C/T/A/F.TXT").c_str(), "a");
    if (f == nullptr) return;
    fputs("more\n", f);
    fclose(f);
    set_mtime(t.at("C/T/A/F.TXT"), 1000000000);
}
// Its directory renamed away and a look-alike put in its place.
void dir_swapped(const TempTree &t) {
    rename(t.at("C/T/A").c_str(), t.at("C/T/A.OLD").c_str());
    rename(t.at("C/V").c_str(), t.at("C/T/A").c_str());
}
// A directory above it, and above the first directory listed, swapped.
void top_swapped(const TempTree &t) {
    rename(t.at("C/T").c_str(), t.at("C/T.OLD").c_str());
    make_dirs(t.at("C/T"));
    rename(t.at("C/V").c_str(), t.at("C/T/A").c_str());
}

const Change CHANGES[] = {
    {"Unchanged", nothing, false},           {"Replaced", replaced, true},
    {"RewrittenInPlace", rewritten, true},   {"GrownInPlace", grown, true},
    {"DirectorySwapped", dir_swapped, true}, {"AboveSwapped", top_swapped, true, true},
};

enum class Act { Delete, Rename, UpdateFrom, UpdateOnto };
const char *const ACT_NAMES[] = {"Delete", "Rename", "UpdateFrom", "UpdateOnto"};

// checked: the action's check ran before the change, as a test run's
// does, so the directories it opened are kept for the action.
struct Case {
    const Change *change;
    Act act;
    bool checked;
};
std::string case_name(const Case &c) {
    std::string name = c.change->name;
    name += ACT_NAMES[(int)c.act];
    if (c.checked) name += "AfterACheck";
    return name;
}
void PrintTo(const Case &c, std::ostream *os) { *os << case_name(c); }

std::vector<Case> cases() {
    std::vector<Case> all;
    for (bool checked : {false, true})
        for (const Change &c : CHANGES)
            for (Act a : {Act::Delete, Act::Rename, Act::UpdateFrom, Act::UpdateOnto})
                all.push_back({&c, a, checked});
    return all;
}

// \T\A\F.TXT and \T\B\F.TXT listed, as a scan lists \T, \T\A and \T\B;
// \V looks like \T\A with other contents.
struct Listed : ::testing::TestWithParam<Case> {
    TempTree t;
    std::unique_ptr<ScopedDrives> sd;
    struct dos_listed a = {1, "\\T\\A\\F.TXT", {}}, b = {2, "\\T\\B\\F.TXT", {}};

    void SetUp() override {
        write_file(t.at("C/T/A/F.TXT"), "alpha\n");
        write_file(t.at("C/T/B/F.TXT"), "bravo-b\n");
        write_file(t.at("C/V/F.TXT"), "victor\n");
        for (const char *f : {"C/T/A/F.TXT", "C/T/B/F.TXT", "C/V/F.TXT"})
            set_mtime(t.at(f), 1000000000);
        sd.reset(new ScopedDrives(t));
        ASSERT_EQ(sd->init_status, 0);
        const char *dirs[] = {"\\T", "\\T\\A", "\\T\\B"};
        for (int32_t n = 0; n < 3; n++) {
            ASSERT_EQ(dos_chdir(dirs[n]), 0);
            ASSERT_EQ(dos_dir_listed(n), 0);
        }
        ASSERT_EQ(dos_chdir("\\"), 0);
        struct dos_stat st;
        ASSERT_EQ(dos_stat_listed(a.dir, a.path, &st, &a.id), 0);
        ASSERT_EQ(dos_stat_listed(b.dir, b.path, &st, &b.id), 0);
        EXPECT_EQ(st.size, 8);
    }
    void TearDown() override { sd.reset(); }

    // The action, or with check_only its check (which sets no new id).
    int act(Act what, bool check_only, struct dos_file_id *now, int *src_failed) {
        const char *to = "\\T\\MOVED.TXT";
        switch (what) {
        case Act::Delete: return check_only ? dos_delete_listed_check(&a) : dos_delete_listed(&a);
        case Act::Rename:
            return check_only ? dos_rename_listed_check(&a, to) : dos_rename_listed(&a, to);
        case Act::UpdateFrom:
            return check_only ? dos_copy_listed_check(&a, &b, src_failed)
                              : dos_copy_listed(&a, &b, now, src_failed);
        case Act::UpdateOnto:
            return check_only ? dos_copy_listed_check(&b, &a, src_failed)
                              : dos_copy_listed(&b, &a, now, src_failed);
        }
        return -1;
    }
};

TEST_P(Listed, ActsOnlyOnTheCopyAsShown) {
    const Case &c = GetParam();
    if (c.checked) {
        struct dos_file_id unused;
        int checked_src = -1;
        ASSERT_EQ(act(c.act, true, &unused, &checked_src), 0) << strerror(errno);
    }
    c.change->apply(t);
    auto before = contents(t.root);
    struct dos_file_id now;
    int src_failed = -1;
    errno = 0;
    int r = act(c.act, false, &now, &src_failed);
    if (c.change->refused) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, DOS_ECHANGED);
        EXPECT_EQ(contents(t.root), before);
        if (c.act == Act::UpdateFrom) {
            EXPECT_EQ(src_failed, 1);
        }
        if (c.act == Act::UpdateOnto) {
            EXPECT_EQ(src_failed, c.change->b_too ? 1 : 0);  // the source is found first
        }
        return;
    }
    ASSERT_EQ(r, 0) << strerror(errno);
    switch (c.act) {
    case Act::Delete: EXPECT_FALSE(exists(t.at("C/T/A/F.TXT"))); break;
    case Act::Rename: EXPECT_EQ(read_file(t.at("C/T/MOVED.TXT")), "alpha\n"); break;
    case Act::UpdateFrom: {
        EXPECT_EQ(read_file(t.at("C/T/B/F.TXT")), "alpha\n");
        // the group holds the new file: an action on it is not refused
        b.id = now;
        EXPECT_EQ(dos_delete_listed(&b), 0) << strerror(errno);
        break;
    }
    case Act::UpdateOnto: EXPECT_EQ(read_file(t.at("C/T/A/F.TXT")), "bravo-b\n"); break;
    }
}

INSTANTIATE_TEST_SUITE_P(Listed, Listed, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &p) {
                             return case_name(p.param);
                         });

// The run's own files are known by their identity: a search never shows
// them, through any drive, and no action on a copy reaches one.
TEST(ListedOwn, TheRunsOwnFilesAreNeverShownNorActedOn) {
    TempTree t;
    make_dirs(t.at("C/X/Y"));
    write_file(t.at("C/X/Y/OTHER.LOG"), "someone's");
    ScopedDrives sd(t);
    // D: lies inside C:
    setenv("UNTWINE_DRIVE_D", t.at("C/X/Y").c_str(), 1);
    ASSERT_EQ(dos_init(), 0);
    ASSERT_EQ(dos_chdir("D:\\"), 0);
    dos_set_drive(3);
    struct dos_file *f = dos_create_own("UNTWINE0.LOG", OWN_CREATE, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(find_names("*.LOG", 0), (std::vector<std::string>{"OTHER.LOG"}));
    dos_set_drive(2);
    ASSERT_EQ(dos_chdir("\\X\\Y"), 0);
    EXPECT_EQ(find_names("*.LOG", 0), (std::vector<std::string>{"OTHER.LOG"}));
    // reached by its path all the same, it is not acted on as a copy
    ASSERT_EQ(dos_dir_listed(0), 0);
    struct dos_listed own = {0, "\\X\\Y\\UNTWINE0.LOG", {}};
    struct dos_stat st;
    ASSERT_EQ(dos_stat_listed(own.dir, own.path, &st, &own.id), 0);
    errno = 0;
    EXPECT_EQ(dos_delete_listed(&own), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(exists(t.at("C/X/Y/UNTWINE0.LOG")));
    EXPECT_EQ(dos_close(f), 0);
}

}  // namespace

namespace {

// The reads of files, counted.
int g_reads;
ssize_t (*g_real_read)(int, void *, size_t);
ssize_t counting_read(int fd, void *buf, size_t n) {
    ++g_reads;
    return g_real_read(fd, buf, n);
}

// Copies of one name in \A .. \E, listed, for the comparison of their
// bytes: what a listing would hold them to.
struct Compared : ::testing::Test {
    TempTree t;
    std::unique_ptr<ScopedDrives> sd;
    std::vector<std::string> paths;
    std::vector<struct dos_listed> copies;

    void list(const std::vector<std::string> &contents) {
        for (size_t i = 0; i < contents.size(); i++) {
            std::string d(1, (char)('A' + i));
            write_file(t.at("C/" + d + "/F.TXT"), contents[i]);
            set_mtime(t.at("C/" + d + "/F.TXT"), 1000000000);
        }
        sd.reset(new ScopedDrives(t));
        ASSERT_EQ(sd->init_status, 0);
        paths.clear();
        for (size_t i = 0; i < contents.size(); i++)
            paths.push_back("\\" + std::string(1, (char)('A' + i)) + "\\F.TXT");
        copies.assign(contents.size(), dos_listed{});
        for (size_t i = 0; i < contents.size(); i++) {
            ASSERT_EQ(dos_chdir(("\\" + std::string(1, (char)('A' + i))).c_str()), 0);
            ASSERT_EQ(dos_dir_listed((int32_t)i), 0);
        }
        for (size_t i = 0; i < contents.size(); i++) shown(i);
    }
    // What the listing shows of copy i now.
    void shown(size_t i) {
        struct dos_stat st;
        copies[i] = {(int32_t)i, paths[i].c_str(), {}};
        ASSERT_EQ(dos_stat_listed(copies[i].dir, copies[i].path, &st, &copies[i].id), 0);
    }
    int same(size_t a, size_t b) { return dos_same_contents(&copies[a], &copies[b]); }
    // The hint that all of them will be compared: made ahead, by helpers.
    void compare_hint() {
        struct dos_hint_copies c = {copies.data(), (int32_t)copies.size()};
        dos_hint(DOS_HINT_COMPARE, &c);
    }
    void TearDown() override { sd.reset(); }
};

}  // namespace

// Equal bytes are the same, a last byte that differs is not, two empty
// files are, and copies of other sizes are never read at all; made ahead
// or now, the answers are those.
TEST_F(Compared, OnlyEqualBytesAreTheSame) {
    const std::string big(200000, 'z');
    std::string last = big;
    last.back() = 'y';
    list({big, big, last, "", "", "short"});
    for (int ahead = 0; ahead < 2; ahead++) {
        SCOPED_TRACE(ahead ? "made ahead" : "made now");
        if (ahead) compare_hint();
        EXPECT_EQ(same(0, 1), 1);
        EXPECT_EQ(same(0, 2), 0);
        EXPECT_EQ(same(1, 2), 0);
        EXPECT_EQ(same(3, 4), 1);
        g_reads = 0;
        g_real_read = plat_syscall_swap("read", counting_read);
        EXPECT_EQ(same(0, 5), 0);
        EXPECT_EQ(same(3, 5), 0);
        plat_syscall_reset();
        EXPECT_EQ(g_reads, 0);
    }
}

// A copy rewritten after it was compared, to the same size: what the
// comparison found holds for the file it read, not for this one, which is
// compared again as it is shown now.
TEST_F(Compared, ACopyChangedSinceItWasComparedIsComparedAgain) {
    list({"same bytes", "same bytes"});
    compare_hint();
    EXPECT_EQ(same(0, 1), 1);
    write_file(t.at("C/B/F.TXT"), "other byte");
    shown(1);
    EXPECT_EQ(same(0, 1), 0);
    // and back to the same bytes under a new time: the same again
    write_file(t.at("C/B/F.TXT"), "same bytes");
    set_mtime(t.at("C/B/F.TXT"), 1000000500);
    shown(1);
    EXPECT_EQ(same(0, 1), 1);
}

namespace {

// The calls that change the disk, and the syncs, in the order they came.
std::vector<std::string> g_trace;
int (*g_real_fsync)(int);
int (*g_real_renameat)(int, const char *, int, const char *);
int (*g_real_renameat2)(int, const char *, int, const char *, unsigned);
int (*g_real_unlinkat)(int, const char *, int);
int traced_fsync(int fd) {
    struct stat st;
    g_trace.push_back(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "sync dir" : "sync file");
    return g_real_fsync(fd);
}
int traced_renameat(int a, const char *from, int b, const char *to) {
    g_trace.push_back("rename");
    return g_real_renameat(a, from, b, to);
}
int traced_renameat2(int a, const char *from, int b, const char *to, unsigned flags) {
    g_trace.push_back("rename");
    return g_real_renameat2(a, from, b, to, flags);
}
int traced_unlinkat(int d, const char *name, int flags) {
    g_trace.push_back("unlink");
    return g_real_unlinkat(d, name, flags);
}
int (*g_real_linkat)(int, const char *, int, const char *, int);
int traced_linkat(int a, const char *from, int b, const char *to, int flags) {
    g_trace.push_back("link");
    return g_real_linkat(a, from, b, to, flags);
}
void trace_on() {
    g_trace.clear();
    g_real_fsync = plat_syscall_swap("fsync", traced_fsync);
    g_real_renameat = plat_syscall_swap("renameat", traced_renameat);
    g_real_renameat2 = plat_syscall_swap("renameat2", traced_renameat2);
    g_real_unlinkat = plat_syscall_swap("unlinkat", traced_unlinkat);
    g_real_linkat = plat_syscall_swap("linkat", traced_linkat);
}

}  // namespace

// What is reported done reaches the disk first: an update's new copy
// before it is named (it is written unnamed) and replaces the old one,
// and its directory after; a deletion's
// or a rename's directories before the call returns, so before any log
// line.
TEST_F(Compared, EveryChangeReachesTheDiskBeforeItReturns) {
    list({"new", "old", "gone"});
    struct dos_file_id now;
    int src_failed;
    trace_on();
    ASSERT_EQ(dos_copy_listed(&copies[0], &copies[1], &now, &src_failed), 0);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"sync file", "link", "rename", "sync dir"}));
    g_trace.clear();
    ASSERT_EQ(dos_delete_listed(&copies[2]), 0);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"unlink", "sync dir"}));
    g_trace.clear();
    shown(1);
    ASSERT_EQ(dos_rename_listed(&copies[1], "\\MOVED.TXT"), 0);
    EXPECT_EQ(g_trace, (std::vector<std::string>{"rename", "sync dir", "sync dir"}));
    plat_syscall_reset();
    EXPECT_EQ(read_file(t.at("C/MOVED.TXT")), "new");
}

namespace {

// The source of an update changed at the copy's first read: cut short, or
// written again at its head.
std::string g_source;
bool g_cut;
int g_changes;
ssize_t changing_read(int fd, void *buf, size_t n) {
    if (g_changes == 0) {
        ++g_changes;
        if (g_cut) {
            if (truncate(g_source.c_str(), 1000) != 0) ++g_changes;
        } else {
            FILE *f = fopen(g_source.c_str(), "r+");
            if (f) {
                fputc('X', f);
                fclose(f);
            }
        }
    }
    return g_real_read(fd, buf, n);
}

}  // namespace

// A source cut short or written again while it is copied gives no copy:
// the temporary one is dropped, the destination keeps its bytes, and the
// failure is the source's.
TEST_F(Compared, ASourceChangedWhileItIsCopiedGivesNoCopy) {
    const std::string big(300000, 's');
    list({big, "old bytes", big, "old bytes too"});
    for (bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "cut short" : "written again");
        size_t from = cut ? 0 : 2, to = from + 1;
        g_source = t.at(std::string("C/") + (char)('A' + from) + "/F.TXT");
        g_cut = cut;
        g_changes = 0;
        g_real_read = plat_syscall_swap("read", changing_read);
        struct dos_file_id now;
        int src_failed = 0;
        errno = 0;
        EXPECT_EQ(dos_copy_listed(&copies[from], &copies[to], &now, &src_failed), -1);
        EXPECT_EQ(errno, DOS_ECOPIED);
        plat_syscall_reset();
        EXPECT_EQ(g_changes, 1);
        EXPECT_EQ(src_failed, 1);
        std::string dir = t.at(std::string("C/") + (char)('A' + to));
        EXPECT_EQ(read_file(dir + "/F.TXT"), cut ? "old bytes" : "old bytes too");
        EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"F.TXT"}));  // no temporary left
    }
}

namespace {

// Whether two files hold the same bytes, read a block at a time.
bool same_bytes(const std::string &a, const std::string &b) {
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    std::string x(1 << 20, '\0'), y(1 << 20, '\0');
    while (same) {
        ssize_t n = read(fa, &x[0], x.size()), m = read(fb, &y[0], y.size());
        same = n == m && n >= 0 && memcmp(x.data(), y.data(), (size_t)n) == 0;
        if (n <= 0) break;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

}  // namespace

// A sparse source (data at its head, middle and tail, holes between and
// none after): the copy holds the same bytes, and its holes stay holes.
TEST_F(Compared, ASparseSourceGivesASparseCopy) {
    list({"", "old"});
    const std::string src = t.at("C/A/F.TXT"), dst = t.at("C/B/F.TXT");
    const off_t size = 64LL << 20;
    int fd = open(src.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (off_t at : {(off_t)0, size / 2 + 1, size - 5}) ASSERT_EQ(pwrite(fd, "data!", 5, at), 5);
    close(fd);
    set_mtime(src, 1000000000);
    struct stat a, b;
    ASSERT_EQ(stat(src.c_str(), &a), 0);
    if (a.st_blocks * 512 >= size) GTEST_SKIP() << "this file system keeps no holes";
    shown(0);
    struct dos_file_id now;
    int src_failed;
    ASSERT_EQ(dos_copy_listed(&copies[0], &copies[1], &now, &src_failed), 0);
    ASSERT_EQ(stat(dst.c_str(), &b), 0);
    EXPECT_EQ(b.st_size, size);
    EXPECT_LE(b.st_blocks, a.st_blocks);
    EXPECT_TRUE(same_bytes(src, dst));
}

namespace {

// The unnamed temporary copy is not to be had, or not to be named.
int (*g_real_openat)(int, const char *, int, ...);
int no_unnamed_files(int dirfd, const char *path, int flags, ...) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (mode_t)va_arg(ap, int);
    va_end(ap);
    return g_real_openat(dirfd, path, flags, mode);
}
int g_unnamed_asked;
int counting_unnamed(int dirfd, const char *path, int flags, ...) {
    if ((flags & O_TMPFILE) == O_TMPFILE) ++g_unnamed_asked;
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (mode_t)va_arg(ap, int);
    va_end(ap);
    return g_real_openat(dirfd, path, flags, mode);
}
int no_naming(int, const char *, int, const char *, int) {
    errno = ENOENT;  // as without the right to, and without /proc
    return -1;
}

}  // namespace

// Where no unnamed file is to be had, or one cannot be named, the update
// is made through a named temporary file instead, and nothing is left
// but the destination; a host where naming failed once is not asked again.
TEST_F(Compared, WithoutUnnamedFilesTheCopyIsMadeUnderAName) {
    const std::string data(300000, 'u');
    list({data, "old", data, "old too"});
    struct dos_file_id now;
    int src_failed;
    g_real_openat = plat_syscall_swap("openat", no_unnamed_files);
    EXPECT_EQ(dos_copy_listed(&copies[0], &copies[1], &now, &src_failed), 0);
    plat_syscall_reset();
    EXPECT_EQ(read_file(t.at("C/B/F.TXT")), data);
    EXPECT_EQ(list_dir(t.at("C/B")), (std::vector<std::string>{"F.TXT"}));

    plat_syscall_swap("linkat", no_naming);
    g_unnamed_asked = 0;
    g_real_openat = plat_syscall_swap("openat", counting_unnamed);
    EXPECT_EQ(dos_copy_listed(&copies[2], &copies[3], &now, &src_failed), 0);
    EXPECT_EQ(g_unnamed_asked, 1);
    EXPECT_EQ(read_file(t.at("C/D/F.TXT")), data);
    EXPECT_EQ(list_dir(t.at("C/D")), (std::vector<std::string>{"F.TXT"}));
    shown(1);
    shown(3);
    EXPECT_EQ(dos_copy_listed(&copies[1], &copies[3], &now, &src_failed), 0);
    EXPECT_EQ(g_unnamed_asked, 1);
    plat_syscall_reset();
}

namespace {

// A file system that shares extents, as the table makes it: the clone is
// made by copying through the real calls (unseen by the table's read),
// and once of a file that changed meanwhile, so it comes out short.
bool g_clone_short;
int cloning_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request != FICLONE) return ioctl(fd, request, arg);
    int in = (int)(intptr_t)arg;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(in, buf, sizeof buf, at)) > 0; at += n)
        if (pwrite(fd, buf, (size_t)(g_clone_short ? n / 2 : n), at) < 0) return -1;
    return 0;
}

}  // namespace

// Where the file system shares extents the copy is a clone, read by
// none of the program's reads, and held to the same checks: a clone of
// another size than the source had when opened is no copy.
TEST_F(Compared, AFileSystemThatSharesExtentsGivesAClone) {
    const std::string data(300000, 'c');
    list({data, "old", data, "old too"});
    for (bool short_clone : {false, true}) {
        SCOPED_TRACE(short_clone ? "a clone cut short" : "a clone");
        size_t from = short_clone ? 2 : 0, to = from + 1;
        g_clone_short = short_clone;
        g_reads = 0;
        plat_syscall_swap("ioctl", cloning_ioctl);
        g_real_read = plat_syscall_swap("read", counting_read);
        struct dos_file_id now;
        int src_failed = 0;
        errno = 0;
        int r = dos_copy_listed(&copies[from], &copies[to], &now, &src_failed);
        int e = errno;
        plat_syscall_reset();
        EXPECT_EQ(g_reads, 0);
        std::string dir = t.at(std::string("C/") + (char)('A' + to));
        EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"F.TXT"}));
        if (short_clone) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(e, DOS_ECOPIED);
            EXPECT_EQ(src_failed, 1);
            EXPECT_EQ(read_file(dir + "/F.TXT"), "old too");
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(read_file(dir + "/F.TXT"), data);
        }
    }
}
