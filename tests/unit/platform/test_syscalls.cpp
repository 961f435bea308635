// test_syscalls.cpp - the paths a healthy host never takes, reached by
// putting failing host calls in the platform's table: a file system
// without RENAME_NOREPLACE, a directory read that fails, a copy whose
// close, mode, time, write or buffer fails.
#include "drive_fixture.h"
#include "platform/platform_test.h"
#include "platform/ahead/ahead.h"
#include "platform/files/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>  // getdents64
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// Every test leaves the table as it found it, whatever fails.
class Syscalls : public ::testing::Test {
protected:
    void TearDown() override { plat_syscall_reset(); }
};

// What the fakes fail with, and how many calls pass first.
int g_errno = 0;
int g_rename_errno = 0;  // renameat2's own, beside another fake's
int g_pass = 0;
int g_calls = 0;

int fail_with(int e) {
    errno = e;
    return -1;
}

// A pass count decides: the first g_pass calls are real.
bool passes() { return g_calls++ < g_pass; }

void arm(int e, int pass = 0) {
    g_errno = e;
    g_pass = pass;
    g_calls = 0;
}

// ---- the table itself -------------------------------------------------------

TEST_F(Syscalls, EntriesAreSetByNameAndPutBack) {
    auto fake = +[](int, mode_t) { return fail_with(EROFS); };
    plat_syscall_ptr old = nullptr;
    ASSERT_EQ(plat_syscall_set("fchmod", (plat_syscall_ptr)fake, &old), 0);
    EXPECT_EQ(old, plat_syscall_real("fchmod"));
    EXPECT_EQ(plat_sys.fchmod(-1, 0), -1);
    EXPECT_EQ(errno, EROFS);
    // nullptr puts the real call back, and so does the reset
    ASSERT_EQ(plat_syscall_set("fchmod", nullptr, &old), 0);
    EXPECT_EQ(old, (plat_syscall_ptr)fake);
    EXPECT_EQ(plat_syscall_real("fchmod"), (plat_syscall_ptr)plat_sys.fchmod);
    plat_syscall_swap("fchmod", fake);
    plat_syscall_reset();
    EXPECT_EQ(plat_syscall_real("fchmod"), (plat_syscall_ptr)plat_sys.fchmod);
    errno = 0;
    EXPECT_EQ(plat_syscall_set("no_such_call", (plat_syscall_ptr)fake, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(plat_syscall_real("no_such_call"), nullptr);
}

// ---- rename without RENAME_NOREPLACE ---------------------------------------

int renameat2_unsupported(int, const char *, int, const char *, unsigned) {
    return fail_with(g_rename_errno);
}

class RenameFallback : public Syscalls, public ::testing::WithParamInterface<int> {};

// Where the file system lacks the flag (EINVAL) or the kernel the call
// (ENOSYS), a file is linked under the new name and unlinked under the old.
TEST_P(RenameFallback, AFileIsLinkedAndUnlinked) {
    TempTree t;
    write_file(t.at("C/a.txt"), "moved");
    write_file(t.at("C/keep.txt"), "keep");
    make_dirs(t.at("C/sub"));
    ScopedDrives sd(t);
    g_rename_errno = GetParam();
    plat_syscall_swap("renameat2", renameat2_unsupported);
    ASSERT_EQ(dos_rename("A.TXT", "\\SUB\\B.TXT"), 0);
    EXPECT_EQ(read_file(t.at("C/sub/B.TXT")), "moved");
    EXPECT_EQ(list_dir(t.at("C")), (Names{"keep.txt", "sub"}));
    struct stat st;
    ASSERT_EQ(stat(t.at("C/sub/B.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    // never over an existing name, at the link either
    int from = open(t.at("C/sub").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(from, 0);
    EXPECT_EQ(rename_noreplace(from, "B.TXT", from, "../keep.txt", true), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(t.at("C/keep.txt")), "keep");
    EXPECT_EQ(read_file(t.at("C/sub/B.TXT")), "moved");
    close(from);
}

// A directory cannot be linked: the rename fails with the call's own error
// and nothing moves.
TEST_P(RenameFallback, ADirectoryIsNotMoved) {
    TempTree t;
    make_dirs(t.at("C/dir"));
    ScopedDrives sd(t);
    g_rename_errno = GetParam();
    plat_syscall_swap("renameat2", renameat2_unsupported);
    EXPECT_EQ(dos_rename("DIR", "NEW"), -1);
    EXPECT_EQ(errno, GetParam());
    EXPECT_EQ(list_dir(t.at("C")), (Names{"dir"}));
}

INSTANTIATE_TEST_SUITE_P(Errors, RenameFallback, ::testing::Values(EINVAL, ENOSYS),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == EINVAL ? "NoFlag" : "NoCall");
                         });

int linkat_refused(int, const char *, int, const char *, int) { return fail_with(g_errno); }

int unlinkat_failing_first(int dirfd, const char *name, int flags) {
    if (g_calls++ == 0) return fail_with(g_errno);
    return unlinkat(dirfd, name, flags);
}

// A file system without hard links either: the rename's own error, not the
// link's; the old name stays.
TEST_F(Syscalls, RenameFallbackWithoutLinksGivesTheRenameError) {
    TempTree t;
    write_file(t.at("C/a.txt"), "a");
    ScopedDrives sd(t);
    g_rename_errno = EINVAL;
    plat_syscall_swap("renameat2", renameat2_unsupported);
    plat_syscall_swap("linkat", linkat_refused);
    arm(EPERM);
    EXPECT_EQ(dos_rename("A.TXT", "B.TXT"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(list_dir(t.at("C")), (Names{"a.txt"}));
}

// The old name cannot be removed after the link: the new link goes again,
// so the file keeps one name, and the unlink's error is reported.
TEST_F(Syscalls, RenameFallbackTakesBackTheLinkWhenTheOldNameStays) {
    TempTree t;
    write_file(t.at("C/a.txt"), "a");
    ScopedDrives sd(t);
    g_rename_errno = EINVAL;
    plat_syscall_swap("renameat2", renameat2_unsupported);
    plat_syscall_swap("unlinkat", unlinkat_failing_first);
    arm(EBUSY);
    EXPECT_EQ(dos_rename("A.TXT", "B.TXT"), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(list_dir(t.at("C")), (Names{"a.txt"}));
    EXPECT_EQ(read_file(t.at("C/a.txt")), "a");
}

// ---- a directory read that fails -------------------------------------------

ssize_t getdents_failing(int fd, void *buf, size_t size) {
    if (passes()) return getdents64(fd, buf, size);
    return fail_with(g_errno);
}

struct ReadFailure {
    const char *name;
    int files;  // entries in the directory
    int pass;   // reads that succeed before the failing one
};

class DirectoryReadFails : public Syscalls, public ::testing::WithParamInterface<ReadFailure> {};

// The search fails as every failed operation does, -1 with the host's
// errno; nothing of the broken read is kept, so the next search reads the
// directory whole.
TEST_P(DirectoryReadFails, TheSearchFailsWithTheHostError) {
    const ReadFailure &c = GetParam();
    TempTree t;
    char name[64];
    for (int i = 0; i < c.files; ++i) {
        snprintf(name, sizeof name, "C/D/a-rather-long-file-name-%05d.txt", i);
        write_file(t.at(name), "");
    }
    ScopedDrives sd(t);
    ASSERT_EQ(dos_chdir("\\D"), 0);
    listing_reset();
    arm(EIO, c.pass);
    plat_syscall_swap("getdents64", getdents_failing);
    dos_find f;
    errno = 0;
    EXPECT_EQ(dos_find_first("*.*", 0, &f), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(g_calls, c.pass + 1);  // the failing read was reached
    plat_syscall_reset();
    EXPECT_EQ(find_names("*.*", 0).size(), (size_t)c.files);
}

const ReadFailure READ_FAILURES[] = {
    {"FirstRead", 3, 0},
    {"AfterAFullBuffer", 3000, 1},
};

INSTANTIATE_TEST_SUITE_P(Reads, DirectoryReadFails, ::testing::ValuesIn(READ_FAILURES),
                         [](const ::testing::TestParamInfo<ReadFailure> &i) {
                             return std::string(i.param.name);
                         });

// ---- a copy that fails late ------------------------------------------------

int close_failing(int fd) {
    close(fd);  // the descriptor is gone all the same, as on the host
    return fail_with(g_errno);
}
int fchmod_failing(int, mode_t) { return fail_with(g_errno); }
int futimens_failing(int, const struct timespec *) { return fail_with(g_errno); }
ssize_t write_failing(int fd, const void *buf, size_t n) {
    if (fd <= 2) return write(fd, buf, n);  // the console is not the disk
    return fail_with(g_errno);
}
// only the copy's own block: the copy's resolution allocates too
void *malloc_no_block(size_t n) {
    if (n == 65536) {
        errno = g_errno;
        return nullptr;
    }
    return malloc(n);
}

struct CopyFailure {
    const char *name;
    const char *call;
    plat_syscall_ptr fake;
    int error;
};

class CopyFails : public Syscalls, public ::testing::WithParamInterface<CopyFailure> {};

// Whatever fails once the temporary file exists, the copy reports it, the
// temporary file is removed and the destination is untouched.
TEST_P(CopyFails, TheDestinationStaysAndNoTemporaryFileRemains) {
    const CopyFailure &c = GetParam();
    TempTree t;
    write_file(t.at("C/src/data.bin"), std::string(100000, 'n'), 0644);
    write_file(t.at("C/dst/data.bin"), "old", 0640);
    set_mtime(t.at("C/dst/data.bin"), 900000000);
    ScopedDrives sd(t);
    arm(c.error);
    ASSERT_EQ(plat_syscall_set(c.call, c.fake, nullptr), 0);
    errno = 0;
    EXPECT_EQ(dos_copy("\\SRC\\DATA.BIN", "\\DST\\DATA.BIN"), -1);
    EXPECT_EQ(errno, c.error);
    plat_syscall_reset();
    EXPECT_EQ(read_file(t.at("C/dst/data.bin")), "old");
    struct stat st;
    ASSERT_EQ(stat(t.at("C/dst/data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(get_mtime(t.at("C/dst/data.bin")), (time_t)900000000);
    EXPECT_EQ(list_dir(t.at("C/dst")), (Names{"data.bin"}));
    // and the next copy, with a healthy host, goes through
    ASSERT_EQ(dos_copy("\\SRC\\DATA.BIN", "\\DST\\DATA.BIN"), 0);
    EXPECT_EQ(read_file(t.at("C/dst/data.bin")), std::string(100000, 'n'));
}

const CopyFailure COPY_FAILURES[] = {
    {"CloseReportsALateWriteError", "close", (plat_syscall_ptr)close_failing, EIO},
    {"ModeRefused", "fchmod", (plat_syscall_ptr)fchmod_failing, EPERM},
    {"TimeRefused", "futimens", (plat_syscall_ptr)futimens_failing, EPERM},
    {"DiskFull", "write", (plat_syscall_ptr)write_failing, ENOSPC},
    {"NoMemoryForTheBlock", "malloc", (plat_syscall_ptr)malloc_no_block, ENOMEM},
};

INSTANTIATE_TEST_SUITE_P(Steps, CopyFails, ::testing::ValuesIn(COPY_FAILURES),
                         [](const ::testing::TestParamInfo<CopyFailure> &i) {
                             return std::string(i.param.name);
                         });

// ---- allocation of a listing -----------------------------------------------

void *malloc_failing(size_t n) {
    if (passes()) return malloc(n);
    errno = g_errno;
    return nullptr;
}

// No memory for a directory's listing: the search fails with ENOMEM, and
// finds the directory whole once memory is there again.
TEST_F(Syscalls, NoMemoryForAListingFailsTheSearch) {
    TempTree t;
    write_file(t.at("C/D/a.txt"), "a");
    write_file(t.at("C/D/b.txt"), "b");
    ScopedDrives sd(t);
    ASSERT_EQ(dos_chdir("\\D"), 0);
    listing_reset();
    arm(ENOMEM);
    plat_syscall_swap("malloc", malloc_failing);
    dos_find f;
    errno = 0;
    EXPECT_EQ(dos_find_first("*.*", 0, &f), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_GT(g_calls, 0);
    plat_syscall_reset();
    EXPECT_EQ(find_names("*.*", 0), (Names{"A.TXT", "B.TXT"}));
}

}  // namespace
