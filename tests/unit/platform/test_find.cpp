// test_find.cpp - directory search: DOS names in a directory, attributes and
// masks, order, snapshots, and the listing cache.
#include "case_name.h"
#include "drive_fixture.h"
#include "host_calls.h"
#include "platform/ahead/ahead.h"
#include "platform/files/files.h"
#include "platform/platform_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Names = std::vector<std::string>;

// The hint that a path's status will be asked for, in no listed directory.
void stat_hint(const char *path) {
    struct dos_listed f = {-1, path, {}};
    dos_hint(DOS_HINT_STATUS, &f);
}

// Past the cache's time rules, so that the directories of a fresh tree are
// no longer "just changed" for it and its check by time stamps is what is
// tested: the platform's clock is stepped, and only a tick of the file
// system's own clock is waited for (host_calls.h).
void settle() { settle_cache(); }

// Where two host names would show under one DOS name, each still gets a
// name of its own, which no other entry shows: nothing is hidden, and
// nothing can act on the wrong file.
TEST(Find, DosNamesInOneDirectory) {
    TempTree t;
    const char *hosts[] = {
        "readme.txt",          // valid: its upper-case form
        "Annual Report.docx",  // alias
        "same.txt",
        "SAME.TXT",        // differ only in case: both aliases, apart
        "Clash Name.doc",  // its alias is taken below by a real name
        "new.dat",
    };
    for (const char *h : hosts) write_file(t.at(std::string("C/") + h), h);
    std::string clash = alias_of("Clash Name.doc");
    write_file(t.at("C/" + clash), "x");                         // as a real host name
    write_file(t.at("C/" + std::string("ne~") + "x.dat"), "x");  // valid, unrelated
    ScopedDrives sd(t);
    // the real name keeps its name; the long one takes a further alias
    char again[DOS_NAME_MAX + 1] = {};
    alias_of_round("Clash Name.doc", 1, again);
    ASSERT_NE(clash, again);
    // names equal but for case share an alias: the first in byte order
    // keeps it, the other takes a further one
    ASSERT_EQ(alias_of("SAME.TXT"), alias_of("same.txt"));
    char same_again[DOS_NAME_MAX + 1] = {};
    alias_of_round("same.txt", 1, same_again);
    Names want = {alias_of("Annual Report.docx"), "NE~X.DAT", "NEW.DAT", "README.TXT",
                  alias_of("SAME.TXT"),           same_again, clash,     again};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(find_names("*.*", 0), want);
    // each is reached by its own name, and only by it
    struct dos_file *f = dos_open(clash.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    EXPECT_EQ(dos_read(buf, 1, sizeof buf - 1, f), 1u);
    EXPECT_STREQ(buf, "x");
    dos_close(f);
    f = dos_open(again, "rb");
    ASSERT_NE(f, nullptr);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(dos_read(buf, 1, sizeof buf - 1, f), 14u);
    EXPECT_STREQ(buf, "Clash Name.doc");
    dos_close(f);
    // look-ups ignore case
    EXPECT_EQ(dos_exists("readme.TXT"), 1);
    EXPECT_EQ(dos_exists(alias_of("Annual Report.docx").c_str()), 1);
    std::string lower = alias_of("same.txt");
    for (auto &c : lower) c = (char)tolower((unsigned char)c);
    EXPECT_EQ(dos_exists(lower.c_str()), 1);
}

// Names that share beginnings, differ only past the eighth byte, or are
// prefixes of each other: each one is found as itself and none as another.
const char *const DIR_NAMES[] = {
    "A",        "A.B", "A.BC", "AB", "ABCDEFGH",    "ABCDEFGH.A", "ABCDEFGH.ABC", "ABCDEFGH.ABD",
    "ABCDEFGI", "B",   "_",    "~1", "ZZZZZZZZ.ZZZ"};
const char *const NAMES_NOT_THERE[] = {
    "AA", "A.", "ABCDEFG", "ABCDEFGH.AB", "ABCDEFGH.ABCD", "C", "ZZZZZZZZ.ZZ"};

// A directory holding every name of DIR_NAMES, each file as long as its name.
struct NamedFiles : ::testing::TestWithParam<const char *> {
    TempTree t;
    std::unique_ptr<ScopedDrives> sd;
    void SetUp() override {
        for (const char *n : DIR_NAMES) write_file(t.at(std::string("C/") + n), n);
        sd = std::make_unique<ScopedDrives>(t);
    }
};

std::string spelt_param(const ::testing::TestParamInfo<const char *> &p) {
    return spelt_name(p.param);
}

using NameInTheDirectory = NamedFiles;

TEST_P(NameInTheDirectory, IsFoundAsItself) {
    const char *n = GetParam();
    EXPECT_EQ(dos_exists(n), 1) << n;
    struct dos_stat st;
    ASSERT_EQ(dos_stat(n, &st), 0) << n;
    EXPECT_EQ(st.size, (int64_t)strlen(n)) << n;
}

INSTANTIATE_TEST_SUITE_P(Find, NameInTheDirectory, ::testing::ValuesIn(DIR_NAMES), spelt_param);

using NameNotInTheDirectory = NamedFiles;

TEST_P(NameNotInTheDirectory, IsNotFound) {
    const char *n = GetParam();
    EXPECT_EQ(dos_exists(n), 0) << n;
}

INSTANTIATE_TEST_SUITE_P(Find, NameNotInTheDirectory, ::testing::ValuesIn(NAMES_NOT_THERE),
                         spelt_param);

struct MaskCase {
    int mask;
    Names names;
};

// C:\SUB with a file, a read-only file, a hidden file and directory, a
// directory, links to both and a fifo; C:\SUB is current.
struct AttribTree : ::testing::Test {
    TempTree t;
    std::unique_ptr<ScopedDrives> sd;
    void SetUp() override {
        write_file(t.at("C/sub/file.txt"), "abc");
        write_file(t.at("C/sub/ro.txt"), "r", 0444);
        write_file(t.at("C/sub/.hid"), "h");
        make_dirs(t.at("C/sub/dir"));
        make_dirs(t.at("C/sub/.hdir"));
        ASSERT_EQ(symlink("file.txt", t.at("C/sub/flink").c_str()), 0);
        ASSERT_EQ(symlink("dir", t.at("C/sub/dlink").c_str()), 0);
        ASSERT_EQ(mkfifo(t.at("C/sub/fifo").c_str(), 0644), 0);
        sd = std::make_unique<ScopedDrives>(t, "C/sub");
    }
};

struct Want {
    std::string name;
    int attrib;
};
void PrintTo(const Want &w, std::ostream *os) { *os << w.name; }

std::vector<Want> attrib_cases() {
    const std::string hid = alias_of(".hid"), hdir = alias_of(".hdir");
    return {
        {"FILE.TXT", 0x20}, {"RO.TXT", 0x21}, {hid, 0x22},    {"DIR", 0x10}, {hdir, 0x12},
        {"FLINK", 0x04},    {"DLINK", 0x04},  {"FIFO", 0x04}, {".", 0x10},   {"..", 0x10},
    };
}

struct EntryAttributes : AttribTree, ::testing::WithParamInterface<Want> {};

TEST_P(EntryAttributes, AreAsTheHostEntryIs) {
    const Want &w = GetParam();
    EXPECT_EQ(find_attrib(w.name), w.attrib) << w.name;
}

INSTANTIATE_TEST_SUITE_P(Find, EntryAttributes, ::testing::ValuesIn(attrib_cases()),
                         [](const ::testing::TestParamInfo<Want> &p) {
                             return spelt_name(p.param.name);
                         });

void PrintTo(const MaskCase &c, std::ostream *os) { *os << "mask " << c.mask; }

std::vector<MaskCase> mask_cases() {
    const std::string hid = alias_of(".hid"), hdir = alias_of(".hdir");
    auto sorted = [](Names n) {
        std::sort(n.begin() + (n.size() > 1 && n[0] == "." ? 2 : 0), n.end());
        return n;
    };
    return {
        {0x00, sorted({"FILE.TXT", "RO.TXT"})},
        {0x10, sorted({".", "..", "DIR", "FILE.TXT", "RO.TXT"})},
        {0x02, sorted({"FILE.TXT", "RO.TXT", hid})},
        {0x04, sorted({"DLINK", "FIFO", "FILE.TXT", "FLINK", "RO.TXT"})},
        {0x12, sorted({".", "..", "DIR", "FILE.TXT", "RO.TXT", hid, hdir})},
        {0x01, sorted({"FILE.TXT", "RO.TXT"})},
        {0x20, sorted({"FILE.TXT", "RO.TXT"})},
    };
}

struct SearchMask : AttribTree, ::testing::WithParamInterface<MaskCase> {};

TEST_P(SearchMask, FindsWhatItsBitsAllow) {
    const MaskCase &c = GetParam();
    EXPECT_EQ(find_names("*.*", c.mask), c.names) << c.mask;
}

INSTANTIATE_TEST_SUITE_P(Find, SearchMask, ::testing::ValuesIn(mask_cases()),
                         [](const ::testing::TestParamInfo<MaskCase> &p) {
                             char name[16];
                             snprintf(name, sizeof name, "Mask0x%02X", p.param.mask);
                             return std::string(name);
                         });

TEST_F(AttribTree, SizeAndTimeComeWithTheSearch) {
    // size and time come with the search, for regular files only
    set_mtime(t.at("C/sub/file.txt"), 1000000000);
    dos_find f;
    ASSERT_EQ(dos_find_first("FILE.TXT", 0, &f), 0);
    EXPECT_EQ(f.size, 3);
    EXPECT_EQ(f.mtime, (time_t)1000000000);
    ASSERT_EQ(dos_find_first("DIR", 0x10, &f), 0);
    EXPECT_EQ(f.size, 0);
    EXPECT_EQ(f.mtime, (time_t)0);
}

TEST(Find, OrderDotsAndTemplates) {
    TempTree t;
    for (const char *h : {"b.txt", "a.bak", "-x", "zz", "A1.TXT", "~TILDE", "a.txt"})
        write_file(t.at(std::string("C/w/") + h), "x");
    make_dirs(t.at("C/w/old.bak"));
    make_dirs(t.at("C/top"));
    ScopedDrives sd(t, "C/w");
    // ascending byte order of the DOS names, "." and ".." first
    EXPECT_EQ(find_names("*.*", 0x10), (Names{".", "..", "-X", "A.BAK", "A.TXT", "A1.TXT", "B.TXT",
                                              "OLD.BAK", "ZZ", "~TILDE"}));
    EXPECT_EQ(find_names("*", 0x10), (Names{".", "..", "-X", "ZZ", "~TILDE"}));
    EXPECT_EQ(find_names("*.BAK", 0), (Names{"A.BAK"}));
    EXPECT_EQ(find_names("*.BAK", 0x10), (Names{"A.BAK", "OLD.BAK"}));
    EXPECT_EQ(find_names("?.*", 0), (Names{"A.BAK", "A.TXT", "B.TXT"}));
    EXPECT_EQ(find_names("a*.txt", 0), (Names{"A.TXT", "A1.TXT"}));
    for (const char *none : {"", "\\*.*", "C:*.*", "*.XYZ"}) {
        dos_find f;
        errno = 0;
        EXPECT_EQ(dos_find_first(none, 0x10, &f), -1) << none;
        EXPECT_EQ(errno, ENOENT) << none;
        EXPECT_EQ(dos_find_next(&f), -1);
    }
    // the root has neither "." nor ".."
    ASSERT_EQ(dos_chdir("\\"), 0);
    EXPECT_EQ(find_names("*.*", 0x10), (Names{"TOP", "W"}));
}

// One search reused, as a walk reuses one for each of its directories,
// finds what a new one finds, whatever template it held before (a refused
// one too); ended early, it finds no more.
TEST(Find, AReusedSearchFindsAsANewOne) {
    TempTree t;
    for (const char *h : {"a.txt", "b.bak", "c.txt"})
        write_file(t.at(std::string("C/w/") + h), "x");
    ScopedDrives sd(t, "C/w");
    dos_find f;
    auto names = [&f](const char *tmpl) {
        Names out;
        for (int r = dos_find_first(tmpl, 0, &f); r == 0; r = dos_find_next(&f))
            out.push_back(f.name);
        return out;
    };
    for (const char *tmpl : {"*.TXT", "*.TXT", "*.BAK", "", "*.TXT", "\\*.*", "*.*"})
        EXPECT_EQ(names(tmpl), find_names(tmpl, 0)) << tmpl;
    ASSERT_EQ(dos_find_first("*.*", 0, &f), 0);
    dos_find_end(&f);
    errno = 0;
    EXPECT_EQ(dos_find_next(&f), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A search keeps its own snapshot: deleting and renaming what it found does
// not disturb it, and the next search sees the change.
TEST(Find, SnapshotAndPlatformChanges) {
    TempTree t;
    for (const char *h : {"a.bak", "b.bak", "c.bak", "d.bak"})
        write_file(t.at(std::string("C/") + h), "x");
    ScopedDrives sd(t);
    Names seen;
    dos_find f;
    for (int r = dos_find_first("*.BAK", 0, &f); r == 0; r = dos_find_next(&f)) {
        seen.push_back(f.name);
        if (seen.size() == 1) {
            EXPECT_EQ(dos_rename("D.BAK", "E.BAK"), 0);
        }
        // the snapshot still shows D.BAK, which resolves to nothing now
        int want = strcmp(f.name, "D.BAK") == 0 ? -1 : 0;
        EXPECT_EQ(dos_delete(f.name), want) << f.name;
    }
    EXPECT_EQ(seen, (Names{"A.BAK", "B.BAK", "C.BAK", "D.BAK"}));
    EXPECT_EQ(find_names("*.*", 0), (Names{"E.BAK"}));
    EXPECT_EQ(list_dir(t.c), (Names{"E.BAK"}));
}

// Another process's changes are seen at the next search, whether the
// directory changed a moment ago or long after it was read.
TEST(Find, ChangesFromOutsideAreSeen) {
    TempTree t;
    write_file(t.at("C/a.txt"), "x");
    ScopedDrives sd(t);
    EXPECT_EQ(find_names("*.*", 0), (Names{"A.TXT"}));
    write_file(t.at("C/b.txt"), "x");
    EXPECT_EQ(find_names("*.*", 0), (Names{"A.TXT", "B.TXT"}));
    settle();
    EXPECT_EQ(find_names("*.*", 0), (Names{"A.TXT", "B.TXT"}));
    settle();
    ASSERT_EQ(rename(t.at("C/a.txt").c_str(), t.at("C/c.txt").c_str()), 0);
    EXPECT_EQ(find_names("*.*", 0), (Names{"B.TXT", "C.TXT"}));
    EXPECT_EQ(dos_exists("A.TXT"), 0);
    settle();
    ASSERT_EQ(unlink(t.at("C/b.txt").c_str()), 0);
    EXPECT_EQ(dos_exists("B.TXT"), 0);
    EXPECT_EQ(find_names("*.*", 0), (Names{"C.TXT"}));
}

// A walk down and back up reads every directory once, and a second walk
// over the unchanged tree reads none.
TEST(Find, UnchangedDirectoriesAreReadOnce) {
    TempTree t;
    write_file(t.at("C/a/b/c/f.txt"), "x");
    make_dirs(t.at("C/a/b/d"));
    settle();
    ScopedDrives sd(t);
    auto walk = [] {
        const char *steps[] = {"\\A",       "\\A\\B", "\\A\\B\\C", "\\A\\B",
                               "\\A\\B\\D", "\\A\\B", "\\A",       "\\"};
        for (const char *s : steps) {
            ASSERT_EQ(dos_chdir(s), 0) << s;
            find_names("*.*", 0);
            find_names("*.*", 0x10);
        }
        ASSERT_EQ(dos_exists("\\A\\B\\C\\F.TXT"), 1);
    };
    unsigned long before = plat_listing_reads;
    walk();
    EXPECT_EQ(plat_listing_reads - before, 5u);  // root, A, B, C, D
    before = plat_listing_reads;
    walk();
    EXPECT_EQ(plat_listing_reads - before, 0u);
}

// A signal that arrives while a directory is read can end one read of its
// entries early; that read is not the directory's end.  A thread pelts
// the reader with SIGCONT (counted, as the program's own handler does)
// while a directory of several buffers' worth of entries is read anew.
TEST(Find, ASignalDuringTheReadLosesNoEntry) {
    TempTree t;
    const int files = 3000;
    for (int i = 0; i < files; i++) {
        char name[64];
        snprintf(name, sizeof name, "C/D/a-rather-long-file-name-%05d.txt", i);
        write_file(t.at(name), "");
    }
    pid_t pid = fork();
    if (pid == 0) {
        brk_install([] {});
        pthread_t reader = pthread_self();
        std::atomic<bool> done{false};
        std::thread pelt([&] {
            while (!done.load()) {
                pthread_kill(reader, SIGCONT);
                usleep(20);  // the pace of the signals, not a wait for the clock
            }
        });
        int bad = 0;
        for (int round = 0; round < 40 && !bad; round++) {
            int fd = open(t.at("C/D").c_str(), O_RDONLY | O_DIRECTORY);
            struct stat st;
            dos_listing *l = nullptr;
            if (fd < 0 || fstat(fd, &st) != 0 || read_listing(fd, st, 0, &l) != 0)
                bad = 2;
            else if (l->count != (uint32_t)files)
                bad = 1;
            if (l) {  // read, held by nobody: held once and let go, which frees it
                plat_listing_hold(l);
                plat_listing_release(l);
            }
            if (fd >= 0) close(fd);
        }
        done = true;
        pelt.join();
        _exit(bad);
    }
    EXPECT_EQ(reap_child(pid, 60000), 0) << "1: a listing came out short";
}

// A search for names only reads no file's status; a later search that
// wants it reads it then, as the file is at that moment, and a file gone
// by then is still in that search's snapshot.
TEST(Find, FileStatusIsReadWhenASearchAsks) {
    TempTree t;
    write_file(t.at("C/file.txt"), "abc");
    write_file(t.at("C/ro.txt"), "r");
    write_file(t.at("C/gone.txt"), "g");
    settle();
    ScopedDrives sd(t);
    dos_find f;
    ASSERT_EQ(dos_find_first("FILE.TXT", DOS_FIND_NAMES, &f), 0);
    EXPECT_EQ(f.attrib, 0x20);
    EXPECT_EQ(f.size, 0);
    // changes to the files themselves leave the directory's stamps alone
    write_file(t.at("C/file.txt"), "abcdef");
    set_mtime(t.at("C/file.txt"), 1000000000);
    ASSERT_EQ(chmod(t.at("C/ro.txt").c_str(), 0444), 0);
    unsigned long reads = plat_listing_reads;
    ASSERT_EQ(dos_find_first("*.TXT", 0, &f), 0);
    std::string gone_in_search;
    for (int r = 0; r == 0; r = dos_find_next(&f)) {
        if (strcmp(f.name, "FILE.TXT") == 0) {
            EXPECT_EQ(f.size, 6);
            EXPECT_EQ(f.mtime, (time_t)1000000000);
            EXPECT_EQ(f.attrib, 0x20);
            // another process removes a file the search has not reached
            ASSERT_EQ(unlink(t.at("C/gone.txt").c_str()), 0);
        } else if (strcmp(f.name, "RO.TXT") == 0) {
            EXPECT_EQ(f.attrib, 0x21);
            EXPECT_EQ(f.size, 1);
        } else if (strcmp(f.name, "GONE.TXT") == 0) {
            gone_in_search = f.name;
            EXPECT_EQ(f.size, 0);
        }
    }
    EXPECT_EQ(plat_listing_reads, reads);
    EXPECT_EQ(gone_in_search, "GONE.TXT");
    settle();  // past the moment in which the check just made still holds
    EXPECT_EQ(find_names("*.*", 0), (Names{"FILE.TXT", "RO.TXT"}));
}

// Directories on the way to a name are taken from the cache unchecked, so
// another process's renaming or replacing of them must still lead every
// look-up, status and action to what the host holds now.
TEST(Find, DirectoriesReplacedOnTheWayAreSeen) {
    TempTree t;
    write_file(t.at("C/a/b/f.txt"), "old");
    write_file(t.at("C/a/b/k.txt"), "keep");
    settle();
    ScopedDrives sd(t);
    ASSERT_EQ(dos_exists("\\A\\B\\F.TXT"), 1);
    ASSERT_EQ(dos_chdir("\\A\\B"), 0);
    ASSERT_EQ(find_names("*.*", 0), (Names{"F.TXT", "K.TXT"}));
    ASSERT_EQ(dos_chdir("\\"), 0);
    // a is moved away whole and a new a\b put in its place
    ASSERT_EQ(rename(t.at("C/a").c_str(), t.at("C/z").c_str()), 0);
    write_file(t.at("C/a/b/f.txt"), "new file");
    write_file(t.at("C/a/b/g.txt"), "g");
    settle();
    EXPECT_EQ(dos_exists("\\A\\B\\K.TXT"), 0);
    EXPECT_EQ(dos_exists("\\A\\B\\G.TXT"), 1);
    EXPECT_EQ(dos_exists("\\Z\\B\\K.TXT"), 1);
    struct dos_stat st;
    ASSERT_EQ(dos_stat("\\A\\B\\F.TXT", &st), 0);
    EXPECT_EQ(st.size, 8);
    EXPECT_EQ(dos_stat("\\A\\B\\K.TXT", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(dos_chdir("\\A\\B"), 0);
    EXPECT_EQ(find_names("*.*", 0), (Names{"F.TXT", "G.TXT"}));
    ASSERT_EQ(dos_chdir("\\"), 0);
    ASSERT_EQ(dos_delete("\\A\\B\\F.TXT"), 0);
    EXPECT_EQ(read_file(t.at("C/z/b/f.txt")), "old");
    EXPECT_EQ(access(t.at("C/a/b/f.txt").c_str(), F_OK), -1);
    EXPECT_EQ(dos_rename("\\A\\B\\K.TXT", "\\A\\B\\L.TXT"), -1);
    EXPECT_EQ(read_file(t.at("C/z/b/k.txt")), "keep");
    // a directory removed behind a cached listing, named as a directory
    // itself or passed through on the way back up
    make_dirs(t.at("C/z/gone"));
    settle();
    ASSERT_EQ(dos_exists("\\Z\\GONE\\"), 1);
    ASSERT_EQ(dos_chdir("\\Z\\GONE"), 0);
    ASSERT_EQ(dos_chdir("\\"), 0);
    ASSERT_EQ(rmdir(t.at("C/z/gone").c_str()), 0);
    settle();
    EXPECT_EQ(dos_exists("\\Z\\GONE\\"), 0);
    EXPECT_EQ(dos_exists("\\Z\\GONE\\.."), 0);
    EXPECT_EQ(dos_chdir("\\Z\\GONE\\..\\B"), -1);
    EXPECT_EQ(dos_chdir("\\Z\\GONE\\"), -1);
}

// A mount point's entry in its parent carries the covered directory's
// inode, not the mounted root's: the mounted directory is still read once
// for all the uses that follow.  Needs a mount namespace of its own (root
// in a container that allows it); skipped elsewhere.
TEST(Find, AMountedDirectoryIsReadOnce) {
    TempTree t;
    make_dirs(t.at("C/m"));
    int r = run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("untwine-test", t.at("C/m").c_str(), "tmpfs", 0, nullptr) != 0)
            return 77;
        write_file(t.at("C/m/f.txt"), "abc");
        write_file(t.at("C/m/sub/g.txt"), "g");
        settle();
        ScopedDrives sd(t);
        unsigned long before = plat_listing_reads;
        struct dos_stat st;
        for (int i = 0; i < 3; ++i) {
            if (dos_stat("\\M\\F.TXT", &st) != 0 || st.size != 3) return 1;
            if (dos_stat("\\M\\SUB\\G.TXT", &st) != 0 || st.size != 1) return 2;
            if (dos_chdir("\\M") != 0 || find_names("*.*", 0) != Names{"F.TXT"}) return 3;
            if (dos_chdir("\\") != 0) return 4;
        }
        // the root, M and M\SUB
        return plat_listing_reads - before == 3 ? 0 : 10 + (int)(plat_listing_reads - before);
    });
    if (r == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(r, 0);
}

// Thousands of cached directories, some changed and dropped among them:
// each unchanged one is still found in the cache, each changed one is read
// once more and shows its change.
TEST(Find, ManyCachedDirectoriesSurviveDropsAmongThem) {
    TempTree t;
    const int dirs = 3000;
    char name[32];
    for (int i = 0; i < dirs; ++i) {
        snprintf(name, sizeof name, "C/D%04d/F.TXT", i);
        write_file(t.at(name), "x");
    }
    settle();
    ScopedDrives sd(t);
    auto pass = [&](int changed_every) {
        for (int i = 0; i < dirs; ++i) {
            snprintf(name, sizeof name, "\\D%04d", i);
            ASSERT_EQ(dos_chdir(name), 0) << name;
            bool gone = changed_every > 0 && i % changed_every == 0;
            EXPECT_EQ(find_names("*.*", 0), gone ? Names{} : Names{"F.TXT"}) << name;
        }
        ASSERT_EQ(dos_chdir("\\"), 0);
    };
    unsigned long before = plat_listing_reads;
    pass(0);
    EXPECT_EQ(plat_listing_reads - before, (unsigned long)dirs + 1);
    for (int i = 0; i < dirs; i += 3) {
        snprintf(name, sizeof name, "\\D%04d\\F.TXT", i);
        ASSERT_EQ(dos_delete(name), 0) << name;
    }
    before = plat_listing_reads;
    pass(3);
    EXPECT_EQ(plat_listing_reads - before, (unsigned long)dirs / 3);
}

// Past the cache's budget the least recently used listings go and are
// read again when needed; a search in hand keeps its own, and every
// search still finds what the directory holds.
TEST(Find, ListingsLetGoPastTheBudgetAreReadAgain) {
    TempTree t;
    const int dirs = 200;
    char name[40];
    for (int i = 0; i < dirs; ++i) {
        for (int f = 0; f < 20; ++f) {
            snprintf(name, sizeof name, "C/D%03d/F%02d.TXT", i, f);
            write_file(t.at(name), "x");
        }
    }
    settle();
    ScopedDrives sd(t);
    size_t was = plat_cache_budget;
    plat_cache_budget = 16 * 1024;  // some 20 of the 200 listings
    // a search held open across the whole pass keeps its snapshot
    ASSERT_EQ(dos_chdir("\\D000"), 0);
    dos_find held;
    ASSERT_EQ(dos_find_first("*.*", 0, &held), 0);
    auto pass = [&] {
        for (int i = 0; i < dirs; ++i) {
            snprintf(name, sizeof name, "\\D%03d", i);
            ASSERT_EQ(dos_chdir(name), 0) << name;
            EXPECT_EQ(find_names("*.*", 0).size(), 20u) << name;
        }
    };
    pass();
    unsigned long before = plat_listing_reads;
    pass();
    EXPECT_GT(plat_listing_reads - before, (unsigned long)dirs / 2);  // most were let go
    int rest = 1;
    while (dos_find_next(&held) == 0) ++rest;
    EXPECT_EQ(rest, 20);
    plat_cache_budget = was;
}

// As root every directory can be read, so the check runs as "nobody".
TEST(Find, UnreadableDirectoryIsSystem) {
    TempTree t;
    make_dirs(t.at("C/locked"));
    make_dirs(t.at("C/open"));
    ScopedDrives sd(t);
    chmod(t.at("C/locked").c_str(), 0);
    int r = run_unprivileged(t, [] {
        if (dos_init() != 0) return 1;
        if (find_attrib("LOCKED") != 0x14) return 2;
        if (find_attrib("OPEN") != 0x10) return 3;
        if (find_names("*.*", 0x10) != Names{"OPEN"}) return 4;
        return 0;
    });
    EXPECT_EQ(r, 0);
}

// A kept descriptor let go while a status read ahead still uses it: the
// job given back held the last hold on the directory's listing (the cache
// let it go when a file was made in it), which is then freed.  Its
// descriptor is closed once, and nothing of the listing is used after.
int (*real_close)(int);
std::atomic<int> closed_twice{0};
int counting_close(int fd) {
    int r = real_close(fd);
    if (r != 0 && errno == EBADF) ++closed_twice;
    return r;
}

TEST(Find, AKeptDescriptorGoesOnceWhenAReadAheadHeldItsListingLast) {
    if (!dos_reading_ahead()) GTEST_SKIP() << "one thread: nothing is read ahead";
    TempTree t;
    write_file(t.at("C/d/a.txt"), "a");
    ScopedDrives sd(t);
    stat_hint("\\D\\A.TXT");
    struct dos_file *f = dos_open("\\D\\B.TXT", "wb");
    ASSERT_NE(f, nullptr);
    dos_close(f);
    closed_twice = 0;
    real_close = plat_syscall_swap("close", counting_close);
    ASSERT_NE(real_close, nullptr);
    EXPECT_GT(dirfd_shed(), 0);
    plat_syscall_reset();
    EXPECT_EQ(closed_twice.load(), 0);
}

// A kept descriptor let go by the ring while a helper still reads a status
// through it: the ring waits for nothing, the descriptor stays open for
// the read, which completes, and the helper's return of its loan closes
// it, once.  The helper's read is held up until the ring has let go (so
// the status it reads is too old to be taken: it is read again).
int open_descriptors();
int (*real_fstatat_held)(int, const char *, struct stat *, int);
std::atomic<int> helper_reading{0};
std::atomic<bool> helper_may_go{false};
std::atomic<int> helper_read_size{-1};
int fstatat_held_on_helper(int dirfd, const char *path, struct stat *st, int flags) {
    if (!ahead_on_helper() || strcmp(path, "a.txt") != 0)
        return real_fstatat_held(dirfd, path, st, flags);
    ++helper_reading;
    for (int waited = 0; !helper_may_go.load() && waited < 10000; ++waited) usleep(1000);
    int r = real_fstatat_held(dirfd, path, st, flags);
    helper_read_size = r == 0 ? (int)st->st_size : -errno;
    return r;
}

TEST(Find, AKeptDescriptorLetGoMidReadStaysOpenForItAndGoesOnce) {
    if (!dos_reading_ahead()) GTEST_SKIP() << "one thread: nothing is read ahead";
    TempTree t;
    write_file(t.at("C/d/a.txt"), "abc");
    ScopedDrives sd(t);
    helper_reading = 0;
    helper_may_go = false;
    helper_read_size = -1;
    closed_twice = 0;
    real_fstatat_held = plat_syscall_swap("fstatat", fstatat_held_on_helper);
    ASSERT_NE(real_fstatat_held, nullptr);
    real_close = plat_syscall_swap("close", counting_close);
    ASSERT_NE(real_close, nullptr);
    stat_hint("\\D\\A.TXT");
    ahead_kick();  // one job, less than a batch: a helper asleep is woken
    for (int waited = 0; helper_reading.load() == 0; ++waited) {
        ASSERT_LT(waited, 5000) << "no helper read the status through the kept descriptor";
        usleep(1000);
    }
    const int open_then = open_descriptors();
    EXPECT_GT(dirfd_shed(), 0);
    // let go while the helper still reads: open for it, and counted
    EXPECT_EQ(open_descriptors(), open_then);
    EXPECT_EQ(dir_handles_on_loan(), 1);
    helper_may_go = true;
    struct dos_stat st;
    ASSERT_EQ(dos_stat("\\D\\A.TXT", &st), 0);  // waits for the helper's read
    EXPECT_EQ(st.size, 3);
    EXPECT_EQ(helper_read_size.load(), 3);  // through the descriptor let go
    EXPECT_EQ(open_descriptors(), open_then - 1);
    EXPECT_EQ(dir_handles_on_loan(), 0);
    plat_syscall_reset();
    EXPECT_EQ(closed_twice.load(), 0);
    EXPECT_EQ(helper_reading.load(), 1);
}

// Statuses asked for ahead as the groups ask, a few before each is taken,
// for many more files than the jobs and their queue hold at once (so
// every slot is used again, and the queue wraps): each status taken is its
// own file's, and the helpers read at least some of them.
int (*real_fstatat)(int, const char *, struct stat *, int);
std::atomic<int> main_fstatat{0};
pid_t main_tid;
int counting_fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    if (gettid() == main_tid) ++main_fstatat;
    return real_fstatat(dirfd, path, st, flags);
}

// Files of dirs directories asked for ahead, ahead statuses before each is
// taken, in the groups' order (by name, across the directories): each
// status taken must be its own file's.  The statuses the main thread read
// itself in *on_main, the threads once the first was asked for in *threads.
void statuses_read_ahead(int dirs, int per, int ahead, int *on_main, int *threads = nullptr) {
    TempTree t;
    std::vector<std::string> paths;
    std::vector<int64_t> sizes;
    for (int d = 0; d < dirs; ++d)
        for (int i = 0; i < per; ++i) {
            int64_t size = (d * per + i) % 509;
            write_file(t.at("C/d" + std::to_string(d) + "/f" + std::to_string(i) + ".txt"),
                       std::string((size_t)size, 'x'));
            paths.push_back("\\D" + std::to_string(d) + "\\F" + std::to_string(i) + ".TXT");
            sizes.push_back(size);
        }
    ScopedDrives sd(t);
    settle();
    std::vector<size_t> order(paths.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = (k % dirs) * per + k / dirs;
    main_tid = gettid();
    main_fstatat = 0;
    real_fstatat = plat_syscall_swap("fstatat", counting_fstatat);
    ASSERT_NE(real_fstatat, nullptr);
    for (size_t k = 0; k < (size_t)ahead; ++k) stat_hint(paths[order[k]].c_str());
    if (threads) *threads = ahead_threads();
    for (size_t k = 0; k < order.size(); ++k) {
        if (k + ahead < order.size()) stat_hint(paths[order[k + ahead]].c_str());
        struct dos_stat st;
        ASSERT_EQ(dos_stat(paths[order[k]].c_str(), &st), 0) << paths[order[k]];
        ASSERT_EQ(st.size, sizes[order[k]]) << paths[order[k]];
    }
    ahead_stop();  // the helpers call through the table too
    plat_syscall_swap("fstatat", real_fstatat);
    *on_main = main_fstatat.load();
}

TEST(Find, EveryStatusReadAheadIsItsOwnFiles) {
    if (!dos_reading_ahead()) GTEST_SKIP() << "one thread: nothing is read ahead";
    const int dirs = 6, per = 700;
    int on_main = 0;
    statuses_read_ahead(dirs, per, 24, &on_main);
    plat_syscall_reset();
    EXPECT_LT(on_main, dirs * per);
}

// Helper threads that cannot be had (no thread, or no memory for its
// stack): the run goes on with those it has, down to none, when the main
// thread reads every status itself.
std::atomic<int> g_threads_allowed, g_thread_asks;
int (*real_pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int few_threads(pthread_t *th, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    ++g_thread_asks;
    if (g_threads_allowed.fetch_sub(1) <= 0) return EAGAIN;
    return real_pthread_create(th, attr, fn, arg);
}

TEST(Find, ThreadsThatCannotStartLeaveTheWorkToThoseThatDid) {
    const char *was = getenv("UNTWINE_THREADS");
    std::string saved = was ? was : "";
    setenv("UNTWINE_THREADS", "4", 1);
    const int dirs = 3, per = 200;
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(std::to_string(allowed) + " helper(s) started");
        g_threads_allowed = allowed;
        g_thread_asks = 0;
        real_pthread_create = plat_syscall_swap("pthread_create", few_threads);
        int on_main = 0, threads = 0;
        statuses_read_ahead(dirs, per, 24, &on_main, &threads);
        EXPECT_EQ(threads, allowed + 1);
        EXPECT_EQ(g_thread_asks.load(), allowed + 1);  // none asked for after one failed
        plat_syscall_reset();
        // with none, the main thread reads every status itself (with one,
        // how many it reads first depends on how fast the helper is)
        if (allowed == 0) {
            EXPECT_EQ(on_main, dirs * per);
        }
    }
    if (was)
        setenv("UNTWINE_THREADS", saved.c_str(), 1);
    else
        unsetenv("UNTWINE_THREADS");
    ahead_stop();
}

// The descriptors open in the process now.
int open_descriptors() {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// The walk comes to the directories read ahead nearest first: with the
// window full of directories farther on, one nearer is still read ahead,
// the farthest given up for it (and its descriptor closed), and every
// other one read is there to take.
TEST(Find, AFullWindowOfDirectoriesGivesUpTheFarthestForANearerOne) {
    if (!dos_reading_ahead()) GTEST_SKIP() << "one thread: nothing is read ahead";
    TempTree t;
    const int subdirs = 150;
    auto name = [](int k) {
        char b[16];
        snprintf(b, sizeof b, "S%03d", k);
        return std::string(b);
    };
    for (int k = 0; k < subdirs; ++k) make_dirs(t.at("C/D/" + name(k)));
    ScopedDrives sd(t);
    const int window = ahead_room(AHEAD_DIR);  // the helpers start here
    ASSERT_GT(window, 2);
    ASSERT_LT(window + 10, subdirs);
    const int start = open_descriptors();
    int fd = open(t.at("C/D").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct dir_handle *dh = dir_handle_new(fd);
    ASSERT_NE(dh, nullptr);
    auto order = [](int k) {
        std::string o;
        ahead_order_append(o, (uint32_t)k);
        return o;
    };
    // the window filled from entry 10 on; one more farther on finds no room
    for (int k = 10; k < 10 + window; ++k) ASSERT_EQ(ahead_dir(dh, order(k), name(k).c_str()), 0);
    EXPECT_EQ(ahead_dir(dh, order(10 + window), name(10 + window).c_str()), -1);
    ahead_kick();
    // every one opened (each read holds its descriptor): none waits unread
    for (int waited = 0; open_descriptors() < start + 1 + window; waited += 10) {
        ASSERT_LT(waited, 20000) << "the helpers read " << open_descriptors() - start - 1;
        usleep(10 * 1000);
    }
    EXPECT_EQ(ahead_dir(dh, order(0), name(0).c_str()), 0);
    ahead_kick();
    struct ahead_dir_result r;
    EXPECT_EQ(ahead_take_dir(dh, name(10 + window - 1).c_str(), &r), -1);
    for (int k = 10; k < 10 + window - 1; ++k) {
        ASSERT_EQ(ahead_take_dir(dh, name(k).c_str(), &r), 0) << name(k);
        EXPECT_EQ(r.read->count, 0u);
        ahead_let_go(r.own);
        dir_handle_let_go(r.own);
        free(r.read);
    }
    ahead_let_go(dh);  // gives back the nearer one, read or not
    dir_handle_let_go(dh);
    ahead_stop();                          // no helper left reading the test's clock
    EXPECT_EQ(open_descriptors(), start);  // the one given up was closed
}

// Each directory a command lists, in the walk's order (into siblings, back
// up, into names in either case and long ones shown by an alias), gives
// back the host path it had when listed, after every other one was
// listed: each is the directory whose file holds that very path.  Its
// number belongs to its drive alone.
struct ListedDir {
    int32_t number;
    std::string host;
};

void list_below(std::vector<ListedDir> *out) {
    ListedDir m{(int32_t)out->size(), plat_drives[plat_cur_drive].cwd.host};
    ASSERT_EQ(dos_dir_listed(m.number), 0);
    out->push_back(m);
    for (const std::string &name : find_names("*.*", 0x10)) {
        if (name == "." || name == "..") continue;
        if (find_attrib(name) != 0x10) continue;
        ASSERT_EQ(dos_chdir(name.c_str()), 0) << name;
        list_below(out);
        ASSERT_EQ(dos_chdir(".."), 0);
    }
}

TEST(Find, AListedDirectoryGivesBackItsHostPath) {
    TempTree t;
    const char *dirs[] = {"t",
                          "t/Src",
                          "t/Src/lower",
                          "t/Src/lower/A long name here",
                          "t/Src/upper",
                          "t/Src/upper/x",
                          "t/Src/upper/x/Src",
                          "t/Other",
                          "t/Other/SRC",
                          "t/Other/SRC/a long name here 2"};
    for (const char *d : dirs) write_file(t.at(std::string("C/") + d + "/f.txt"), d);
    ScopedDrives sd(t);
    ASSERT_EQ(dos_chdir("\\T"), 0);
    std::vector<ListedDir> listed;
    list_below(&listed);
    ASSERT_EQ(listed.size(), sizeof dirs / sizeof *dirs);
    for (const ListedDir &m : listed) {
        std::string host;
        ASSERT_EQ(dirtab_host(m.number, 2, &host), 0) << m.host;
        EXPECT_EQ(host, m.host);
        EXPECT_EQ(read_file(t.at("C/" + host + "/f.txt")), host);
        std::string other;  // the same number on another drive is nothing
        EXPECT_EQ(dirtab_host(m.number, 3, &other), -1) << m.host;
    }
    std::string none;
    EXPECT_EQ(dirtab_host((int32_t)listed.size(), 2, &none), -1);
    EXPECT_EQ(dirtab_host(-1, 2, &none), -1);
}

// A listed directory is opened from the drive's root only while every
// directory on its way, those above the first one listed too, is the one
// listed: one renamed away and another put in its place, or a link, makes
// the open fail as changed; renamed back, it opens again.
TEST(Find, AListedDirectoryOpensOnlyAsListed) {
    TempTree t;
    write_file(t.at("C/up/t/x/f.txt"), "x");
    write_file(t.at("C/v/x/f.txt"), "v");
    ScopedDrives sd(t);
    ASSERT_EQ(dos_chdir("\\UP\\T"), 0);
    ASSERT_EQ(dos_dir_listed(0), 0);
    ASSERT_EQ(dos_chdir("X"), 0);
    ASSERT_EQ(dos_dir_listed(1), 0);
    struct {
        const char *away, *in;  // host paths below the drive
    } swaps[] = {{"up/t/x", "v/x"}, {"up/t", "v"}, {"up", "v"}};
    for (const auto &sw : swaps) {
        SCOPED_TRACE(sw.away);
        struct stat st;
        int drive;
        int fd = dirtab_open_checked(1, O_RDONLY, &st, &drive);
        ASSERT_GE(fd, 0);
        close(fd);
        const std::string away = t.at(std::string("C/") + sw.away);
        ASSERT_EQ(rename(away.c_str(), (away + ".old").c_str()), 0);
        ASSERT_EQ(rename(t.at(std::string("C/") + sw.in).c_str(), away.c_str()), 0);
        errno = 0;
        EXPECT_EQ(dirtab_open_checked(1, O_RDONLY, &st, &drive), -1);
        EXPECT_EQ(errno, DOS_ECHANGED);
        ASSERT_EQ(rename(away.c_str(), t.at(std::string("C/") + sw.in).c_str()), 0);
        ASSERT_EQ(symlink((away + ".old").c_str(), away.c_str()), 0);
        errno = 0;
        EXPECT_EQ(dirtab_open_checked(1, O_RDONLY, &st, &drive), -1);
        EXPECT_EQ(errno, DOS_ECHANGED);
        ASSERT_EQ(unlink(away.c_str()), 0);
        ASSERT_EQ(rename((away + ".old").c_str(), away.c_str()), 0);
    }
}

// A directory renamed to another case keeps its DOS name and its inode.
// When its parent is read again the generation it was listed under no
// longer holds, as the host path it had leads nowhere now.
TEST(Find, ARenameToAnotherCaseEndsTheListedPaths) {
    TempTree t;
    write_file(t.at("C/t/sub/f.txt"), "f");
    ScopedDrives sd(t);
    settle();
    ASSERT_EQ(dos_chdir("\\T\\SUB"), 0);
    ASSERT_EQ(dos_dir_listed(0), 0);
    struct dir_id id;
    uint32_t generation;
    int drive;
    ASSERT_EQ(dirtab_id(0, &id, &generation, &drive), 0);
    ASSERT_EQ(dos_chdir("\\T"), 0);
    EXPECT_EQ(find_names("*.*", 0x10), (Names{".", "..", "SUB"}));
    EXPECT_TRUE(listing_generation_holds(generation));
    ASSERT_EQ(rename(t.at("C/t/sub").c_str(), t.at("C/t/SUB").c_str()), 0);
    settle();
    EXPECT_EQ(find_names("*.*", 0x10), (Names{".", "..", "SUB"}));
    EXPECT_FALSE(listing_generation_holds(generation));
}

}  // namespace
