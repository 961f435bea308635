// test_paths.cpp - drives, start-up, current directories, change directory,
// the existence test and the resolution of DOS paths.
#include "case_name.h"
#include "drive_fixture.h"
#include "platform/ahead/ahead.h"
#include "platform/files/files.h"
#include "platform/platform_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// --- start-up -----------------------------------------------------------

TEST(Startup, StartDriveAndItsDosDirectory) {
    // Drives are numbered from 0 for A:, so 2 is C: and 3 is D:. The host directory is given in
    // its own spelling, and the DOS form is expected in upper case with the alias standing in for
    // the name that has a space.
    TempTree t;
    make_dirs(t.at("C/work/My Documents"));
    ScopedDrives sd(t, "C/work/My Documents");
    ASSERT_EQ(sd.init_status, 0);
    EXPECT_EQ(dos_get_drive(), 2);
    EXPECT_EQ(cwd_text(), "C:\\WORK\\" + alias_of("My Documents"));
    dos_set_drive(3);
    EXPECT_EQ(cwd_text(), "D:\\");
}

TEST(Startup, StartOnDAndDeepestRootWins) {
    TempTree t;
    make_dirs(t.at("D/sub"));
    ScopedDrives sd(t, "D/sub");
    ASSERT_EQ(sd.init_status, 0);
    EXPECT_EQ(dos_get_drive(), 3);
    EXPECT_EQ(cwd_text(), "D:\\SUB");
    // E: holds the working directory too, but D:'s root is deeper
    EnvVar e("UNTWINE_DRIVE_E", t.root);
    // dos_init has to run again for the new mapping to count. Both roots now contain the working
    // directory D/sub, and the longer one, the root of D:, must still decide the start drive.
    ASSERT_EQ(dos_init(), 0);
    EXPECT_EQ(dos_get_drive(), 3);
    EXPECT_TRUE(dos_drive_mapped(4));
    dos_set_drive(4);
    // E: starts at its root although the host working directory lies below it as well; only the
    // start drive takes its current directory from there.
    EXPECT_EQ(cwd_text(), "E:\\");
    ASSERT_EQ(dos_chdir("D\\SUB"), 0);
    EXPECT_EQ(cwd_text(), "E:\\D\\SUB");
}

TEST(Startup, CDefaultsToTheHostRoot) {
    TempTree t;
    ScopedDrives sd(t);
    unsetenv("UNTWINE_DRIVE_C");
    unsetenv("UNTWINE_DRIVE_D");
    // The working directory must be on a mapped drive for dos_init to succeed. With both variables
    // gone C: stands for the host's root, so "/" becomes "C:\" and the host's /etc answers to
    // \ETC.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(dos_init(), 0);
    EXPECT_EQ(dos_get_drive(), 2);
    EXPECT_FALSE(dos_drive_mapped(3));
    EXPECT_EQ(cwd_text(), "C:\\");
    EXPECT_EQ(dos_exists("\\ETC"), 1);
}

TEST(Startup, WorkingDirectoryOnNoDrive) {
    TempTree t;
    ScopedDrives sd(t);
    // The tree's root is the parent of the C and D directories, so neither drive contains it.
    ASSERT_EQ(chdir(t.root.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dos_init(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("lies on no drive"), std::string::npos) << err;
    // One newline means the failure is reported as exactly one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(Startup, WorkingDirectoryOfAnyDepthOrInvisible) {
    TempTree t;
    // 9 components of 9 characters: 81 characters in DOS form
    std::string deep = "C";
    for (int i = 0; i < 9; ++i) deep += "/ABCDEFGH";
    make_dirs(t.at(deep));
    make_dirs(t.at("C/Annual Report.docx"));
    // This directory literally bears the alias that the long name beside it would get, so the long
    // name has to fall back to another one.
    make_dirs(t.at("C/" + alias_of("Annual Report.docx")));
    {
        ScopedDrives sd(t);
        ASSERT_EQ(sd.init_status, 0);
        ASSERT_EQ(chdir(t.at(deep).c_str()), 0);
        EXPECT_EQ(dos_init(), 0);
        std::string cwd;
        ASSERT_EQ(dos_get_cwd_string(&cwd), 0);
        // The 2 is for "C:"; the 81 already counts the leading backslash, so the whole text has 83
        // characters. The string form is used because it needs no buffer size chosen beforehand.
        EXPECT_EQ(cwd.size(), 2 + 81u);
    }
    {
        // a component whose alias another entry holds has a further one
        ScopedDrives sd(t, "C/Annual Report.docx");
        ASSERT_EQ(sd.init_status, 0);
        char again[DOS_NAME_MAX + 1] = {};
        // Round 1 is the alias expected once the first one is held by a real entry.
        alias_of_round("Annual Report.docx", 1, again);
        std::string cwd;
        ASSERT_EQ(dos_get_cwd_string(&cwd), 0);
        EXPECT_EQ(cwd, std::string("C:\\") + again);
    }
}

TEST(Startup, CurrentDirectoriesOfOtherDrives) {
    TempTree t;
    make_dirs(t.at("D/sub/dir"));
    make_dirs(t.at("C/x"));
    write_file(t.at("D/file.txt"), "x");
    ScopedDrives sd(t);
    {
        // The variables are set before dos_init, which reads them. The value may be in lower case;
        // the directory is reported in upper case.
        EnvVar v("UNTWINE_CWD_D", "\\sub\\dir");
        EnvVar ignored("UNTWINE_CWD_C", "\\X");  // not for the start drive
        ASSERT_EQ(dos_init(), 0);
        EXPECT_EQ(cwd_text(), "C:\\");
        dos_set_drive(3);
        EXPECT_EQ(cwd_text(), "D:\\SUB\\DIR");
    }
    // One path does not exist and the other is a plain file. Either makes start-up fail with one
    // line naming the variable, rather than leaving D: at its root.
    for (const char *bad : {"\\NOSUCH", "\\FILE.TXT"}) {
        EnvVar v("UNTWINE_CWD_D", bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dos_init(), -1) << bad;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("UNTWINE_CWD_D"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(Startup, AMappedRootThatIsNoDirectory) {
    TempTree t;
    ScopedDrives sd(t);
    EnvVar v("UNTWINE_DRIVE_F", t.at("nosuch"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(dos_init(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("F:"), std::string::npos) << err;
}

// --- drives and the current directory ------------------------------------

TEST(Drives, SetDriveAndGetCwd) {
    TempTree t;
    make_dirs(t.at("C/work/sub"));
    ScopedDrives sd(t);
    EXPECT_EQ(cwd_text(), "C:\\");
    dos_set_drive(25);  // Z: is not mapped
    EXPECT_EQ(dos_get_drive(), 2);
    // -1 and 26 lie just outside the range 0 to 25. A drive that is out of range or not mapped
    // leaves the current one as it was.
    dos_set_drive(-1);
    dos_set_drive(26);
    EXPECT_EQ(dos_get_drive(), 2);
    EXPECT_FALSE(dos_drive_mapped(25));
    EXPECT_FALSE(dos_drive_mapped(26));
    ASSERT_EQ(dos_chdir("\\work\\sub"), 0);
    // "C:\WORK\SUB" has 11 characters, so 12 bytes hold it with its terminator and nothing to
    // spare. The 11-byte buffer below lacks room for the terminator and must give ERANGE, not a
    // shortened path.
    char buf[12];
    ASSERT_EQ(dos_get_cwd(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "C:\\WORK\\SUB");
    char small[11];
    errno = 0;
    EXPECT_EQ(dos_get_cwd(small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);
}

TEST(Drives, ChdirForms) {
    TempTree t;
    make_dirs(t.at("C/work/sub"));
    make_dirs(t.at("C/My Documents/x"));
    make_dirs(t.at("C/.hidden"));
    make_dirs(t.at("D/other"));
    ScopedDrives sd(t);
    struct Step {
        const char *path;
        int result;
        const char *cwd;  // current drive's directory afterwards
    };
    // The steps keep pointers into these two strings, so both must outlive the table.
    const std::string docs = "\\" + alias_of("My Documents");
    const std::string hid = "\\" + alias_of(".hidden");
    // Each step starts where the one before left off, so the order matters. From C:\WORK\SUB,
    // "..\..\.." reaches the root after two steps and fails on the third, and the directory stays
    // as it was. An empty component in the middle of a path is refused, while a single backslash
    // at the end is accepted.
    const Step steps[] = {
        {"work", 0, "C:\\WORK"},
        {"sub", 0, "C:\\WORK\\SUB"},
        {".", 0, "C:\\WORK\\SUB"},
        {"..", 0, "C:\\WORK"},
        {"..\\work\\.\\SUB", 0, "C:\\WORK\\SUB"},
        {"\\", 0, "C:\\"},
        {"C:\\WORK\\", 0, "C:\\WORK"},
        {"c:\\work\\sub", 0, "C:\\WORK\\SUB"},
        {"D:\\other", 0, "C:\\WORK\\SUB"},  // D:'s directory only
        {"\\WORK\\\\SUB", -1, "C:\\WORK\\SUB"},
        {"..\\..\\..", -1, "C:\\WORK\\SUB"},
        {"\\..", -1, "C:\\WORK\\SUB"},
        {docs.c_str(), 0, nullptr},
        {"\\MY DOCUMENTS", -1, nullptr},
        {hid.c_str(), 0, nullptr},
        {"", -1, nullptr},
        {"Z:\\", -1, nullptr},
        {"1:\\", -1, nullptr},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(dos_chdir(s.path), s.result) << s.path;
        // A null cwd skips the check for that row.
        if (s.cwd) {
            EXPECT_EQ(cwd_text(), s.cwd) << s.path;
        }
    }
    // The step "D:\other" changed this drive's directory while C: was current; it shows only after
    // the switch.
    dos_set_drive(3);
    EXPECT_EQ(cwd_text(), "D:\\OTHER");
    dos_set_drive(2);
    // The last three steps fail, so C: must still be in the directory that the hidden name's alias
    // led to.
    EXPECT_EQ(cwd_text(), "C:" + hid);
}

struct ChdirCase {
    const char *path;
    int err;
};
// GoogleTest finds this by argument lookup and prints the path for a parameter instead of its raw
// bytes.
void PrintTo(const ChdirCase &c, std::ostream *os) { *os << c.path; }

// A file or a symbolic link gives ENOTDIR, whether it ends the path or stands in the middle. A
// missing name, a step above the root, an unmapped drive and a wildcard all give ENOENT.
const ChdirCase CHDIR_CASES[] = {
    {"\\NOSUCH", ENOENT},    {"\\NOSUCH\\DIR", ENOENT},
    {"\\FILE.TXT", ENOTDIR}, {"\\FILE.TXT\\X", ENOTDIR},
    {"\\LINK", ENOTDIR},     {"\\LINK\\.", ENOTDIR},
    {"..", ENOENT},          {"Q:\\", ENOENT},
    {"\\DIR*", ENOENT},
};

struct ChdirError : ::testing::TestWithParam<ChdirCase> {};

TEST_P(ChdirError, LeavesTheDirectory) {
    const ChdirCase &c = GetParam();
    TempTree t;
    make_dirs(t.at("C/dir"));
    write_file(t.at("C/file.txt"), "x");
    // The link leads to a real directory, so its refusal is due to its being a link and not to a
    // missing target.
    ASSERT_EQ(symlink(t.at("C/dir").c_str(), t.at("C/link").c_str()), 0);
    ScopedDrives sd(t);
    errno = 0;
    EXPECT_EQ(dos_chdir(c.path), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    EXPECT_EQ(cwd_text(), "C:\\");
}

INSTANTIATE_TEST_SUITE_P(Drives, ChdirError, ::testing::ValuesIn(CHDIR_CASES),
                         [](const ::testing::TestParamInfo<ChdirCase> &p) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name, so the raw path cannot serve as one.
                             return spelt_name(p.param.path);
                         });

// A path is resolved whole however long and deep it is: past 80
// characters, past the levels and characters a place holds without
// allocating, and relative to a current directory that deep.
TEST(Drives, PathsOfAnyLength) {
    TempTree t;
    std::string host = "C", dos;
    for (int i = 0; i < 8; ++i) {
        host += "/AAAAAAAA";
        dos += "\\AAAAAAAA";
    }
    host += "/BBBBBBBX";
    dos += "\\BBBBBBBX";
    // Eight components of 9 characters make 72, and the last one brings it to 81. The 300 levels
    // added below take 2 characters each, which gives 681.
    ASSERT_EQ(dos.size(), 81u);
    std::string deep_host = host, deep_dos = dos;
    for (int i = 0; i < 300; ++i) {
        deep_host += "/d";
        deep_dos += "\\D";
    }
    ASSERT_GT(deep_dos.size(), 600u);
    write_file(t.at(deep_host + "/f.txt"), "deep");
    ScopedDrives sd(t);
    EXPECT_EQ(dos_chdir(("C:" + dos).c_str()), 0);
    std::string cwd;
    ASSERT_EQ(dos_get_cwd_string(&cwd), 0);
    EXPECT_EQ(cwd, "C:" + dos);
    // The last component now has nine characters. If the ninth were dropped, it would match the
    // existing BBBBBBBX and the answer would be 1.
    EXPECT_EQ(dos_exists((dos + "X").c_str()), 0);
    // relative, 300 levels down from there, and back up
    std::string rel = deep_dos.substr(dos.size() + 1);
    ASSERT_EQ(dos_chdir(rel.c_str()), 0);
    ASSERT_EQ(dos_get_cwd_string(&cwd), 0);
    EXPECT_EQ(cwd, "C:" + deep_dos);
    struct dos_stat st;
    ASSERT_EQ(dos_stat("F.TXT", &st), 0);
    EXPECT_EQ(st.size, 4);
    ASSERT_EQ(dos_stat((deep_dos + "\\F.TXT").c_str(), &st), 0);
    std::string up;
    // The first ".." has no backslash before it, so the path stays relative. 300 steps undo
    // exactly the 300 levels descended.
    for (int i = 0; i < 300; ++i) up += i ? "\\.." : "..";
    ASSERT_EQ(dos_chdir(up.c_str()), 0);
    ASSERT_EQ(dos_get_cwd_string(&cwd), 0);
    EXPECT_EQ(cwd, "C:" + dos);
    EXPECT_EQ(dos_delete((deep_dos + "\\F.TXT").c_str()), 0);
    EXPECT_FALSE(exists(t.at(deep_host + "/f.txt")));
}

// A relative path of names that stand for long DOS names, and of many
// empty components, resolves as any other.
TEST(Drives, DeepestRelativePaths) {
    TempTree t;
    std::string host = "C", dos, longs;
    for (int i = 0; i < 40; ++i) host += "/a";
    for (int i = 0; i < 40; ++i) dos += "\\A";
    std::string deep_longs = host;
    const std::string alias = alias_of("Long Name Here");
    for (int i = 0; i < 6; ++i) {
        deep_longs += "/Long Name Here";
        // The separator goes only between names, which keeps the path relative to the 40 levels
        // entered first.
        longs += (i ? "\\" : "") + alias;
    }
    make_dirs(t.at(deep_longs));
    ScopedDrives sd(t);
    ASSERT_EQ(dos_chdir(dos.c_str()), 0);
    EXPECT_EQ(dos_chdir(longs.c_str()), 0);
    std::string cwd;
    ASSERT_EQ(dos_get_cwd_string(&cwd), 0);
    EXPECT_EQ(cwd, "C:" + dos + "\\" + longs);
    EXPECT_EQ(dos_chdir(dos.c_str()), 0);
    // Going into the alias and out again must end where it began.
    EXPECT_EQ(dos_chdir((alias + "\\..").c_str()), 0);
    EXPECT_EQ(cwd_text(), "C:" + dos);
    // many components, all of them empty: the root, or nothing
    const std::string slashes(300, '\\'), relative = alias + std::string(299, '\\');
    // A lone backslash names the root and one trailing backslash is allowed, but a run of them is
    // not collapsed: both paths count as absent, and the failed change leaves the directory alone.
    EXPECT_EQ(dos_exists(slashes.c_str()), 0);
    EXPECT_EQ(dos_exists(relative.c_str()), 0);
    EXPECT_EQ(dos_chdir(relative.c_str()), -1);
    EXPECT_EQ(cwd_text(), "C:" + dos);
}

struct ExistsCase {
    // The path is owned here because some are built from an alias at run time, and the list
    // outlives the function that builds it.
    std::string path;
    int exists;
};
void PrintTo(const ExistsCase &c, std::ostream *os) { *os << c.path; }

std::vector<ExistsCase> exists_cases() {
    const std::string hid = "\\" + alias_of(".hid");
    // A link counts as an existing name, but nothing is found through it. A trailing backslash
    // suits a directory and not a file. "D:DIR" is looked up in the current directory of D:, where
    // no such entry was made.
    return {
        {"\\", 1},          {"C:\\", 1},       {"dir", 1},           {"\\DIR\\A.TXT", 1},
        {"dir\\a.txt", 1},  {"DIR\\SUB\\", 1}, {"DIR\\A.TXT\\", 0},  {"\\DIR\\B.TXT", 0},
        {hid, 1},           {"\\LINK", 1},     {"\\LINK\\A.TXT", 0}, {"..", 0},
        {"dir\\..\\..", 0}, {"D:\\", 1},       {"D:DIR", 0},         {"", 0},
    };
}

struct Exists : ::testing::TestWithParam<ExistsCase> {};

TEST_P(Exists, WhenTheNameIsThere) {
    const ExistsCase &c = GetParam();
    TempTree t;
    make_dirs(t.at("C/dir/sub"));
    write_file(t.at("C/dir/a.txt"), "x");
    write_file(t.at("C/.hid"), "x");
    // The target is relative to the link's own directory, so the host would reach a.txt through
    // it; the 0 expected for \LINK\A.TXT comes from the path resolution.
    ASSERT_EQ(symlink("dir", t.at("C/link").c_str()), 0);
    ScopedDrives sd(t);
    EXPECT_EQ(dos_exists(c.path.c_str()), c.exists) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Drives, Exists, ::testing::ValuesIn(exists_cases()),
                         [](const ::testing::TestParamInfo<ExistsCase> &p) {
                             return spelt_name(p.param.path);
                         });

// A directory the process cannot both read and enter is refused (EACCES).
TEST(Drives, UnreadableDirectory) {
    TempTree t;
    make_dirs(t.at("C/locked/in"));
    make_dirs(t.at("C/noexec"));
    ScopedDrives sd(t);
    // no bits for anyone but root; read without search
    chmod(t.at("C/locked").c_str(), 0);
    chmod(t.at("C/noexec").c_str(), 0644);
    // Root is not held back by permission bits, so the checks run without its rights. Each has its
    // own return value, and a failure of the comparison below tells which step went wrong.
    int r = run_unprivileged(t, [] {
        if (dos_init() != 0) return 1;
        errno = 0;
        if (dos_chdir("\\LOCKED") != -1 || errno != EACCES) return 2;
        if (dos_chdir("\\NOEXEC") != -1 || errno != EACCES) return 3;
        // Here the locked directory is only passed through, and the error must still be EACCES
        // rather than ENOENT.
        if (dos_chdir("\\LOCKED\\IN") != -1 || errno != EACCES) return 4;
        return 0;
    });
    EXPECT_EQ(r, 0);
}

}  // namespace
