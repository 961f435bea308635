// test_own.cpp - the run's own files: exclusive creation, reuse only of a
// plain file of the user with one link, reopening and removal by
// identity, the rename that keeps it, and the lock of a start directory.
#include "case_name.h"
#include "drive_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat lstat_of(const std::string &p) {
    struct stat st = {};
    lstat(p.c_str(), &st);
    return st;
}

std::string link_target(const std::string &p) {
    char buf[4096];
    ssize_t n = readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, (size_t)n);
}

// An entry put under a name before the call, and how to tell afterwards
// that it is exactly as it was.  Empty from make: it cannot be made here.
struct Kind {
    const char *what;
    std::function<std::string(const TempTree &, const std::string &)> make;
};

const std::vector<Kind> &foreign_kinds() {
    static const std::vector<Kind> kinds = {
        {"symlink to a file outside",
         [](const TempTree &t, const std::string &p) {
             write_file(t.at("OUTSIDE"), "outside");
             return symlink(t.at("OUTSIDE").c_str(), p.c_str()) == 0 ? "ok" : "";
         }},
        {"dangling symlink",
         [](const TempTree &t, const std::string &p) {
             return symlink(t.at("NOWHERE").c_str(), p.c_str()) == 0 ? "ok" : "";
         }},
        {"hard link",
         [](const TempTree &t, const std::string &p) {
             write_file(t.at("OUTSIDE"), "outside");
             return link(t.at("OUTSIDE").c_str(), p.c_str()) == 0 ? "ok" : "";
         }},
        {"another owner's file",
         [](const TempTree &, const std::string &p) {
             write_file(p, "theirs");
             return chown(p.c_str(), 54321, 54321) == 0 && geteuid() != 54321 ? "ok" : "";
         }},
        {"fifo", [](const TempTree &,
                    const std::string &p) { return mkfifo(p.c_str(), 0600) == 0 ? "ok" : ""; }},
        {"directory", [](const TempTree &,
                         const std::string &p) { return mkdir(p.c_str(), 0700) == 0 ? "ok" : ""; }},
    };
    return kinds;
}

// What an entry is: type, owner, links, size, content or link target.
std::string state_of(const std::string &p) {
    struct stat st = lstat_of(p);
    std::string s = std::to_string(st.st_mode) + "/" + std::to_string(st.st_uid) + "/" +
                    std::to_string(st.st_nlink) + "/" + std::to_string(st.st_ino) + "/";
    if (S_ISLNK(st.st_mode)) return s + link_target(p);
    if (S_ISREG(st.st_mode)) return s + read_file(p);
    return s;
}

}  // namespace

TEST(OwnFiles, ACreatedFileIsPrivateAndKnownByItsIdentity) {
    TempTree t;
    ScopedDrives sd(t);
    mode_t old = umask(022);
    dos_own_id id;
    dos_file *f = dos_create_own("untwine$.srt", OWN_CREATE | OWN_PRIVATE, &id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_write("0123456789abcde", 15, 1, f), 1u);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(lstat_of(t.at("C/UNTWINE$.SRT")).st_mode & 07777, 0600u);
    dos_own_id log_id;
    f = dos_create_own("UNTWINE0.LOG", OWN_CREATE, &log_id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(lstat_of(t.at("C/UNTWINE0.LOG")).st_mode & 07777, 0644u);  // the umask's
    umask(old);

    f = dos_reopen_own("UNTWINE$.SRT", &id);
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    EXPECT_EQ(dos_read(buf, 15, 1, f), 1u);
    EXPECT_EQ(std::string(buf), "0123456789abcde");
    EXPECT_EQ(dos_close(f), 0);
    errno = 0;
    EXPECT_EQ(dos_reopen_own("UNTWINE$.SRT", &log_id), nullptr);  // not that file
    EXPECT_EQ(errno, ESTALE);

    // reused: emptied in place, the same file
    ino_t ino = lstat_of(t.at("C/UNTWINE$.SRT")).st_ino;
    f = dos_create_own("UNTWINE$.SRT", OWN_CREATE | OWN_PRIVATE, &id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(lstat_of(t.at("C/UNTWINE$.SRT")).st_ino, ino);
    EXPECT_EQ(read_file(t.at("C/UNTWINE$.SRT")), "");
    // and never shown by a search: the run's own files are known by
    // their identity, whatever name or drive they are reached by
    EXPECT_EQ(find_names("UNTWINE*.*", 0), std::vector<std::string>{});

    // without OWN_CREATE only an existing file is taken
    errno = 0;
    EXPECT_EQ(dos_create_own("UNTWINE$.TMP", OWN_PRIVATE, &id), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(exists(t.at("C/UNTWINE$.TMP")));

    EXPECT_EQ(dos_remove_own("UNTWINE0.LOG", &log_id), 0);
    EXPECT_FALSE(exists(t.at("C/UNTWINE0.LOG")));
    // another file under the removed one's name is nobody's own
    write_file(t.at("C/UNTWINE0.LOG"), "someone else's");
    EXPECT_EQ(find_names("UNTWINE*.*", 0), std::vector<std::string>{"UNTWINE0.LOG"});
}

namespace {

void PrintTo(const Kind &k, std::ostream *os) { *os << k.what; }

}  // namespace

// Whatever stands under the name and is not a plain file of the user with
// one link is refused and left exactly as it was: opened, emptied,
// reopened, removed or renamed through none of the calls.
struct ForeignEntry : ::testing::TestWithParam<Kind> {};

TEST_P(ForeignEntry, IsLeftAlone) {
    const Kind &k = GetParam();
    TempTree t;
    ScopedDrives sd(t);
    std::string p = t.at("C/UNTWINE$.$$$");
    if (k.make(t, p).empty()) GTEST_SKIP() << k.what << ": cannot be made here";
    std::string before = state_of(p), outside = read_file(t.at("OUTSIDE"));
    for (int flags : {OWN_CREATE | OWN_PRIVATE | OWN_LOCK, (int)OWN_PRIVATE, (int)OWN_CREATE}) {
        errno = 0;
        EXPECT_EQ(dos_create_own("UNTWINE$.$$$", flags, nullptr), nullptr) << k.what;
        EXPECT_EQ(errno, EEXIST) << k.what;
    }
    // the identity of a file the run made under that name earlier
    struct stat st = lstat_of(p);
    dos_own_id other;
    other.dev = st.st_dev;
    other.ino = st.st_ino + 1;
    EXPECT_EQ(dos_reopen_own("UNTWINE$.$$$", &other), nullptr) << k.what;
    EXPECT_EQ(dos_remove_own("UNTWINE$.$$$", &other), -1) << k.what;
    EXPECT_EQ(dos_rename_own("UNTWINE$.$$$", "MOVED", &other), -1) << k.what;
    EXPECT_EQ(state_of(p), before) << k.what;
    EXPECT_EQ(read_file(t.at("OUTSIDE")), outside) << k.what;
    EXPECT_FALSE(exists(t.at("C/MOVED"))) << k.what;
}

INSTANTIATE_TEST_SUITE_P(OwnFiles, ForeignEntry, ::testing::ValuesIn(foreign_kinds()),
                         [](const ::testing::TestParamInfo<Kind> &p) {
                             return test_name_of(p.param.what);
                         });

// A file swapped in under the name of the run's own is neither read nor
// removed nor renamed; the run's own, moved away, is not chased.
TEST(OwnFiles, ASwappedFileIsNeitherReadNorRemoved) {
    TempTree t;
    ScopedDrives sd(t);
    dos_own_id id;
    dos_file *f = dos_create_own("UNTWINE$.TMP", OWN_CREATE | OWN_PRIVATE, &id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_close(f), 0);
    ASSERT_EQ(rename(t.at("C/UNTWINE$.TMP").c_str(), t.at("C/AWAY").c_str()), 0);
    write_file(t.at("C/UNTWINE$.TMP"), "swapped in");
    errno = 0;
    EXPECT_EQ(dos_reopen_own("UNTWINE$.TMP", &id), nullptr);
    EXPECT_EQ(errno, ESTALE);
    errno = 0;
    EXPECT_EQ(dos_remove_own("UNTWINE$.TMP", &id), -1);
    EXPECT_EQ(errno, ESTALE);
    errno = 0;
    EXPECT_EQ(dos_rename_own("UNTWINE$.TMP", "UNTWINE$.SRT", &id), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(read_file(t.at("C/UNTWINE$.TMP")), "swapped in");
    EXPECT_TRUE(exists(t.at("C/AWAY")));
    EXPECT_FALSE(exists(t.at("C/UNTWINE$.SRT")));
    errno = 0;
    EXPECT_EQ(dos_remove_own("UNTWINE$.SRT", &id), -1);  // nothing there
    EXPECT_EQ(errno, ENOENT);
}

// The rename keeps the identity and never replaces.
TEST(OwnFiles, RenameOwnNeverReplaces) {
    TempTree t;
    ScopedDrives sd(t);
    dos_own_id id;
    dos_file *f = dos_create_own("UNTWINE$.TMP", OWN_CREATE | OWN_PRIVATE, &id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_write("run", 3, 1, f), 1u);
    EXPECT_EQ(dos_close(f), 0);
    write_file(t.at("C/TAKEN.SRT"), "keep");
    errno = 0;
    EXPECT_EQ(dos_rename_own("UNTWINE$.TMP", "TAKEN.SRT", &id), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(t.at("C/TAKEN.SRT")), "keep");
    EXPECT_EQ(dos_rename_own("UNTWINE$.TMP", "untwine$.srt", &id), 0);
    EXPECT_EQ(list_dir(t.c), (std::vector<std::string>{"TAKEN.SRT", "UNTWINE$.SRT"}));
    f = dos_reopen_own("UNTWINE$.SRT", &id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(read_file(t.at("C/UNTWINE$.SRT")), "run");
}

// A lock that another holder has refuses the file before it is emptied;
// the process's own lock is no hindrance.
TEST(OwnFiles, TheLockKeepsASecondRunOut) {
    TempTree t;
    ScopedDrives sd(t);
    dos_own_id id;
    dos_file *f = dos_create_own("UNTWINE$.$$$", OWN_CREATE | OWN_PRIVATE | OWN_LOCK, &id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_close(f), 0);  // the lock outlives the stream
    f = dos_create_own("UNTWINE$.$$$", OWN_CREATE | OWN_PRIVATE | OWN_LOCK, &id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_close(f), 0);
    // another process finds the directory taken
    int held = open(t.at("C/UNTWINE$.$$$").c_str(), O_RDONLY);
    EXPECT_EQ(run_in_child([&] { return flock(held, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }),
              EWOULDBLOCK);
    close(held);

    TempTree t2;
    ScopedDrives sd2(t2);
    write_file(t2.at("C/UNTWINE$.$$$"), "another run's records");
    int fd = open(t2.at("C/UNTWINE$.$$$").c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    errno = 0;
    EXPECT_EQ(dos_create_own("UNTWINE$.$$$", OWN_CREATE | OWN_PRIVATE | OWN_LOCK, &id), nullptr);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(read_file(t2.at("C/UNTWINE$.$$$")), "another run's records");
    close(fd);
    f = dos_create_own("UNTWINE$.$$$", OWN_CREATE | OWN_PRIVATE | OWN_LOCK, &id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(read_file(t2.at("C/UNTWINE$.$$$")), "");
}
