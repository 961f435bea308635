// test_shared.cpp - a tree others can write: directories swapped for links
// to the outside, or moved, between a search and the action on what it
// showed.  Nothing outside the drive is ever reached.
#include "case_name.h"
#include "drive_fixture.h"

#include "platform/ahead/ahead.h"
#include "platform/files/files.h"
#include "platform/platform_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Names = std::vector<std::string>;

mode_t mode_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The tree: C/SUB/{A.TXT,B.TXT} on the drive, OUT/{A.TXT,B.TXT} beside it
// with other contents, and C/DST/A.TXT as a second copy.
struct SwapTree {
    TempTree t;
    SwapTree() {
        write_file(t.at("C/SUB/A.TXT"), "in-a");
        write_file(t.at("C/SUB/B.TXT"), "in-b");
        write_file(t.at("C/DST/A.TXT"), "dst-a");
        write_file(t.at("OUT/A.TXT"), "out-a");
        write_file(t.at("OUT/B.TXT"), "out-b");
    }
    // Another user's move: SUB renamed inside the drive, a link to the
    // outside put under its name.
    void swap_sub_for_link() {
        ASSERT_EQ(rename(t.at("C/SUB").c_str(), t.at("C/SUB.OLD").c_str()), 0);
        ASSERT_EQ(symlink(t.at("OUT").c_str(), t.at("C/SUB").c_str()), 0);
    }
    void outside_untouched() const {
        EXPECT_EQ(list_dir(t.at("OUT")), (Names{"A.TXT", "B.TXT"}));
        EXPECT_EQ(read_file(t.at("OUT/A.TXT")), "out-a");
        EXPECT_EQ(read_file(t.at("OUT/B.TXT")), "out-b");
    }
};

struct SwapCase {
    const char *what;
    std::function<int()> action;
};

const SwapCase ACTIONS[] = {
    {"delete", [] { return dos_delete("\\SUB\\A.TXT"); }},
    {"copy over it", [] { return dos_copy("\\DST\\A.TXT", "\\SUB\\A.TXT"); }},
    {"copy from it", [] { return dos_copy("\\SUB\\A.TXT", "\\DST\\A.TXT"); }},
    {"rename it", [] { return dos_rename("\\SUB\\A.TXT", "\\SUB\\C.TXT"); }},
    {"move into it", [] { return dos_rename("\\DST\\A.TXT", "\\SUB\\C.TXT"); }},
    {"open it for update",
     [] {
         dos_file *f = dos_open("\\SUB\\A.TXT", "r+b");
         if (!f) return -1;
         dos_write("X", 1, 1, f);
         return dos_close(f) == 0 ? 0 : -1;
     }},
    {"create in it",
     [] {
         dos_file *f = dos_open("\\SUB\\NEW.TXT", "wb");
         return f && dos_close(f) == 0 ? 0 : -1;
     }},
};

void PrintTo(const SwapCase &c, std::ostream *os) { *os << c.what; }

// The beneath open one component at a time or in one call; put back to
// the call after each test, whatever it did.
struct BeneathWay : ::testing::Test {
    void TearDown() override { plat_beneath_by_component = 0; }
};

// A way of the beneath open as a test name.
std::string way_of(int by_component) { return by_component ? "ByComponent" : "InOneCall"; }

// The search has shown the files; then SUB becomes a link to the outside.
// Every action on a path through it fails, and the outside stays as it was.
struct LinkSwappedIn : BeneathWay, ::testing::WithParamInterface<std::tuple<int, SwapCase>> {};

TEST_P(LinkSwappedIn, AfterTheSearchIsNeverFollowed) {
    const int by_component = std::get<0>(GetParam());
    const SwapCase &c = std::get<1>(GetParam());
    SwapTree s;
    ScopedDrives sd(s.t);
    plat_beneath_by_component = by_component;
    ASSERT_EQ(dos_chdir("\\SUB"), 0);
    EXPECT_EQ(find_names("*.*", 0), (Names{"A.TXT", "B.TXT"}));
    s.swap_sub_for_link();
    EXPECT_EQ(c.action(), -1) << c.what;
    s.outside_untouched();
    EXPECT_EQ(read_file(s.t.at("C/SUB.OLD/A.TXT")), "in-a") << c.what;
    EXPECT_EQ(read_file(s.t.at("C/DST/A.TXT")), "dst-a") << c.what;
    EXPECT_EQ(list_dir(s.t.at("C/SUB.OLD")), (Names{"A.TXT", "B.TXT"})) << c.what;
    EXPECT_EQ(list_dir(s.t.at("C/DST")), (Names{"A.TXT"})) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Shared, LinkSwappedIn,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::ValuesIn(ACTIONS)),
                         [](const ::testing::TestParamInfo<std::tuple<int, SwapCase>> &p) {
                             return test_name_of(std::get<1>(p.param).what) + "_" +
                                    way_of(std::get<0>(p.param));
                         });

// The current directory is no trusted shortcut: a relative name, and a
// search, in a current directory swapped for a link fail.  A status read
// through the directory as it was listed is the listed file's, never the
// outside one's.
TEST(Shared, CurrentDirectorySwappedForALink) {
    SwapTree s;
    ScopedDrives sd(s.t);
    ASSERT_EQ(dos_chdir("\\SUB"), 0);
    EXPECT_EQ(find_names("*.*", 0), (Names{"A.TXT", "B.TXT"}));
    s.swap_sub_for_link();
    EXPECT_EQ(dos_delete("A.TXT"), -1);
    EXPECT_EQ(dos_copy("\\DST\\A.TXT", "B.TXT"), -1);
    dos_find f;
    EXPECT_EQ(dos_find_first("*.*", 0, &f), -1);
    struct dos_stat st;
    if (dos_stat("A.TXT", &st) == 0) {
        EXPECT_EQ(st.size, 4);  // "in-a", not "out-a"
    }
    s.outside_untouched();
    EXPECT_EQ(read_file(s.t.at("C/SUB.OLD/A.TXT")), "in-a");
}

// A directory replaced by another real one under the same name is read for
// what it is now, never taken for the one listed before.
TEST(Shared, DirectoryReplacedUnderItsName) {
    SwapTree s;
    ScopedDrives sd(s.t);
    ASSERT_EQ(dos_chdir("\\SUB"), 0);
    EXPECT_EQ(find_names("*.*", 0), (Names{"A.TXT", "B.TXT"}));
    ASSERT_EQ(rename(s.t.at("C/SUB").c_str(), s.t.at("C/SUB.OLD").c_str()), 0);
    write_file(s.t.at("C/SUB/Z.TXT"), "z");
    EXPECT_EQ(dos_delete("\\SUB\\A.TXT"), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(dos_chdir("\\SUB"), 0);
    EXPECT_EQ(find_names("*.*", 0), (Names{"Z.TXT"}));
    EXPECT_EQ(read_file(s.t.at("C/SUB.OLD/A.TXT")), "in-a");
}

// The drive's root was opened at start: a link put in place of a directory
// above it leads nowhere, and the action reaches the file that was shown.
TEST(Shared, SwapAboveTheRootReachesTheFileShown) {
    const SwapCase *delete_case = &ACTIONS[0];
    SwapTree s;
    ScopedDrives sd(s.t);
    ASSERT_EQ(dos_chdir("\\SUB"), 0);
    EXPECT_EQ(find_names("*.*", 0), (Names{"A.TXT", "B.TXT"}));
    ASSERT_EQ(rename(s.t.c.c_str(), s.t.at("C.MOVED").c_str()), 0);
    ASSERT_EQ(mkdir(s.t.c.c_str(), 0755), 0);
    ASSERT_EQ(symlink(s.t.at("OUT").c_str(), s.t.at("C/SUB").c_str()), 0);
    EXPECT_EQ(delete_case->action(), 0);
    EXPECT_EQ(dos_copy("\\DST\\A.TXT", "\\SUB\\B.TXT"), 0);
    EXPECT_FALSE(exists(s.t.at("C.MOVED/SUB/A.TXT")));
    EXPECT_EQ(read_file(s.t.at("C.MOVED/SUB/B.TXT")), "dst-a");
    s.outside_untouched();
    // back under its name, for the tree's own clean-up
    ASSERT_EQ(unlink(s.t.at("C/SUB").c_str()), 0);
    ASSERT_EQ(rmdir(s.t.c.c_str()), 0);
    ASSERT_EQ(rename(s.t.at("C.MOVED").c_str(), s.t.c.c_str()), 0);
}

// A private source gives a shared destination no more than it had.
namespace {

struct ModeCase {
    unsigned src, dst, want;
};
void PrintTo(const ModeCase &c, std::ostream *os) { *os << std::oct << c.src << " over " << c.dst; }

const ModeCase MODE_CASES[] = {
    {0600, 0644, 0600}, {0640, 0644, 0640}, {0644, 0600, 0600},
    {0755, 0644, 0644}, {0600, 0666, 0600}, {0604, 0664, 0604},
};

}  // namespace

struct CopyModes : ::testing::TestWithParam<ModeCase> {};

TEST_P(CopyModes, NeverWidenWhoMayReadTheContents) {
    const ModeCase &c = GetParam();
    TempTree t;
    write_file(t.at("C/A/X.TXT"), "src", c.src);
    write_file(t.at("C/B/X.TXT"), "dst", c.dst);
    ScopedDrives sd(t);
    ASSERT_EQ(dos_copy("\\A\\X.TXT", "\\B\\X.TXT"), 0);
    EXPECT_EQ(mode_of(t.at("C/B/X.TXT")), (mode_t)c.want) << std::oct << c.src << " over " << c.dst;
    EXPECT_EQ(read_file(t.at("C/B/X.TXT")), "src");
}

// Named by the two modes in octal: From0600Over0644.
INSTANTIATE_TEST_SUITE_P(Shared, CopyModes, ::testing::ValuesIn(MODE_CASES),
                         [](const ::testing::TestParamInfo<ModeCase> &p) {
                             char name[32];
                             snprintf(name, sizeof name, "From%04oOver%04o", p.param.src,
                                      p.param.dst);
                             return std::string(name);
                         });

struct BeneathCase {
    const char *name;
    const char *rel;
    bool opens;
};
void PrintTo(const BeneathCase &c, std::ostream *os) { *os << c.rel; }

const BeneathCase BENEATH_CASES[] = {
    {"APlainFile", "A/B/C/F.TXT", true},    {"TheRoot", "", true},
    {"ALinkOnTheWay", "A/L1/F.TXT", false}, {"ALinkUpward", "A/B/UP/OUT", false},
    {"ALinkAtTheEnd", "A/B/C/LF", false},
};

// A path beneath the root: a link at any place of it stops the open, in
// one call or component by component; a path longer than the kernel takes
// at once is opened in pieces.
struct BeneathOpen : BeneathWay, ::testing::WithParamInterface<std::tuple<int, BeneathCase>> {};

TEST_P(BeneathOpen, NeverFollowsALink) {
    const int by_component = std::get<0>(GetParam());
    const BeneathCase &c = std::get<1>(GetParam());
    TempTree t;
    write_file(t.at("C/A/B/C/F.TXT"), "f");
    write_file(t.at("OUT/F.TXT"), "out");
    ASSERT_EQ(symlink(t.at("OUT").c_str(), t.at("C/A/L1").c_str()), 0);
    ASSERT_EQ(symlink("../../..", t.at("C/A/B/UP").c_str()), 0);
    ASSERT_EQ(symlink(t.at("OUT/F.TXT").c_str(), t.at("C/A/B/C/LF").c_str()), 0);
    ScopedDrives sd(t);
    int drive = dos_get_drive();
    plat_beneath_by_component = by_component;
    int fd = beneath_open(drive, c.rel, O_RDONLY);
    EXPECT_EQ(fd >= 0, c.opens) << c.rel << " by component " << by_component;
    if (fd >= 0) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Shared, BeneathOpen,
                         ::testing::Combine(::testing::Values(0, 1),
                                            ::testing::ValuesIn(BENEATH_CASES)),
                         [](const ::testing::TestParamInfo<std::tuple<int, BeneathCase>> &p) {
                             return std::string(std::get<1>(p.param).name) + "_" +
                                    way_of(std::get<0>(p.param));
                         });

TEST(Shared, BeneathOpenTakesPathsLongerThanTheHostLimit) {
    TempTree t;
    std::string name(200, 'd');
    std::string rel;
    // 30 levels of 200 characters: 6 000 bytes, past PATH_MAX; each level's
    // descriptor is kept to take the tree down again, which no path can
    std::vector<int> fds{open(t.c.c_str(), O_PATH | O_DIRECTORY)};
    ASSERT_GE(fds.back(), 0);
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(mkdirat(fds.back(), name.c_str(), 0755), 0);
        fds.push_back(openat(fds.back(), name.c_str(), O_PATH | O_DIRECTORY));
        ASSERT_GE(fds.back(), 0);
        rel += (rel.empty() ? "" : "/") + name;
    }
    int f = openat(fds.back(), "deep.txt", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "deep", 4), 4);
    close(f);
    ASSERT_GT(rel.size(), (size_t)PATH_MAX);
    {
        ScopedDrives sd(t);
        for (int by_component = 0; by_component < 2; ++by_component) {
            plat_beneath_by_component = by_component;
            int in = beneath_open(dos_get_drive(), rel + "/deep.txt", O_RDONLY);
            EXPECT_GE(in, 0) << "by component " << by_component;
            char buf[8] = {};
            EXPECT_EQ(read(in, buf, sizeof buf), 4);
            EXPECT_STREQ(buf, "deep");
            if (in >= 0) close(in);
        }
        plat_beneath_by_component = 0;
    }
    EXPECT_EQ(unlinkat(fds.back(), "deep.txt", 0), 0);
    for (size_t i = fds.size() - 1; i > 0; --i) {
        close(fds[i]);
        EXPECT_EQ(unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR), 0);
    }
    close(fds[0]);
}

}  // namespace
