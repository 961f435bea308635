// test_identity.cpp - the host room's two helpers: same_entry, the one
// check that two statuses or kept identities are one entry, and owned_fd,
// the descriptor closed once.
#include "drive_fixture.h"
#include "platform/platform_test.h"
#include "platform/host/host.h"
#include "platform/tree/tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// ---- same_entry --------------------------------------------------------------

struct stat status_of(dev_t dev, ino_t ino, mode_t mode) {
    struct stat st = {};
    st.st_dev = dev;
    st.st_ino = ino;
    st.st_mode = mode;
    return st;
}

struct IdentityCase {
    const char *name;
    dev_t dev_a;
    ino_t ino_a;
    dev_t dev_b;
    ino_t ino_b;
    bool same;
};

// Device and inode decide, both of them; the type of the entry does not
// (b is always a directory here, a a regular file).
const IdentityCase IDENTITY_CASES[] = {
    {"SameDeviceAndInode", 8, 42, 8, 42, true},
    {"OtherInode", 8, 42, 8, 43, false},
    {"OtherDevice", 8, 42, 9, 42, false},
    {"BothOther", 8, 42, 9, 43, false},
    {"WideValues", (dev_t)0xFFFFFFFF00000001ull, (ino_t)0x8000000000000001ull,
     (dev_t)0xFFFFFFFF00000001ull, (ino_t)0x8000000000000001ull, true},
    {"HighBitsOnly", (dev_t)0x100000000ull, 1, 0, 1, false},
};

class SameEntry : public ::testing::TestWithParam<IdentityCase> {};

// Every form an identity is kept in answers as the statuses do.
TEST_P(SameEntry, StatusesAndKeptIdentitiesAgree) {
    const IdentityCase &c = GetParam();
    struct stat a = status_of(c.dev_a, c.ino_a, S_IFREG | 0644);
    struct stat b = status_of(c.dev_b, c.ino_b, S_IFDIR | 0755);
    EXPECT_EQ(same_entry(a, b), c.same);
    EXPECT_EQ(same_entry(b, a), c.same);
    struct dir_id kept = {c.dev_b, c.ino_b};
    EXPECT_EQ(same_entry(a, kept), c.same);
    struct dos_own_id own;
    own.dev = (uint64_t)c.dev_b;
    own.ino = (uint64_t)c.ino_b;
    EXPECT_EQ(same_entry(own, a), c.same);
    EXPECT_EQ(same_entry(entry_of(a), entry_id{(uint64_t)c.dev_b, (uint64_t)c.ino_b}), c.same);
}

INSTANTIATE_TEST_SUITE_P(Pairs, SameEntry, ::testing::ValuesIn(IDENTITY_CASES),
                         [](const ::testing::TestParamInfo<IdentityCase> &i) {
                             return std::string(i.param.name);
                         });

// On the host: a hard link is the file it links, a copy of it is not.
TEST(SameEntryOnHost, AHardLinkIsTheFileACopyIsNot) {
    TempTree t;
    write_file(t.at("C/a.txt"), "same");
    write_file(t.at("C/copy.txt"), "same");
    ASSERT_EQ(link(t.at("C/a.txt").c_str(), t.at("C/link.txt").c_str()), 0);
    struct stat a, l, c;
    ASSERT_EQ(stat(t.at("C/a.txt").c_str(), &a), 0);
    ASSERT_EQ(stat(t.at("C/link.txt").c_str(), &l), 0);
    ASSERT_EQ(stat(t.at("C/copy.txt").c_str(), &c), 0);
    EXPECT_TRUE(same_entry(a, l));
    EXPECT_FALSE(same_entry(a, c));
}

// A listing's entry keeps its inode alone: it shows the status of that
// inode on whatever device the status was read.
TEST(EntryShows, TheInodeDecidesOnTheStatusDevice) {
    dos_entry e = {};
    e.ino = 42;
    EXPECT_TRUE(entry_shows(e, status_of(8, 42, S_IFREG)));
    EXPECT_TRUE(entry_shows(e, status_of(9, 42, S_IFDIR)));
    EXPECT_FALSE(entry_shows(e, status_of(8, 43, S_IFREG)));
}

// ---- owned_fd ----------------------------------------------------------------

// Every close the platform makes, by descriptor; with g_close_fails the
// close fails as a late write error does, the descriptor gone all the same.
std::vector<int> g_closed;
bool g_close_fails = false;
int recording_close(int fd) {
    g_closed.push_back(fd);
    close(fd);
    if (!g_close_fails) return 0;
    errno = EIO;
    return -1;
}

class OwnedFd : public ::testing::Test {
protected:
    void SetUp() override {
        g_closed.clear();
        g_close_fails = false;
        plat_syscall_swap("close", recording_close);
    }
    void TearDown() override { plat_syscall_reset(); }
    static int open_null() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
};

TEST_F(OwnedFd, ClosesOnceWhenItGoes) {
    int fd = open_null();
    ASSERT_GE(fd, 0);
    {
        owned_fd a(fd);
        owned_fd b(std::move(a));
        EXPECT_FALSE(a.ok());
        EXPECT_EQ(b.get(), fd);
        owned_fd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), fd);
    }
    EXPECT_EQ(g_closed, std::vector<int>{fd});
}

TEST_F(OwnedFd, ReleaseHandsItOnUnclosed) {
    int fd = open_null();
    ASSERT_GE(fd, 0);
    {
        owned_fd a(fd);
        EXPECT_EQ(a.release(), fd);
        EXPECT_EQ(a.get(), -1);
    }
    EXPECT_TRUE(g_closed.empty());
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open
    close(fd);
}

TEST_F(OwnedFd, ResetClosesTheOldOneOnly) {
    int first = open_null(), second = open_null();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        owned_fd a(first);
        a.reset(first);  // the same one again: kept open
        EXPECT_TRUE(g_closed.empty());
        a.reset(second);
        EXPECT_EQ(g_closed, std::vector<int>{first});
        a.reset();
        EXPECT_FALSE(a.ok());
    }
    EXPECT_EQ(g_closed, (std::vector<int>{first, second}));
}

// The error an early return reports is not the close's.
TEST_F(OwnedFd, ErrnoOutlivesAFailingClose) {
    g_close_fails = true;
    {
        owned_fd a(open_null());
        ASSERT_TRUE(a.ok());
        errno = ENOENT;
    }
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(g_closed.size(), 1u);
}

}  // namespace
