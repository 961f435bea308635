// test_files.cpp - files by DOS path: open, records, seek, status, delete,
// rename, copy and the perror form.
#include "case_name.h"
#include "drive_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Names = std::vector<std::string>;

// Reads the mode with lstat, so a link reports its own bits and not its target's. The mask 07777
// keeps the set-id and sticky bits next to the permissions. A path that cannot be read gives 0,
// the same as a file with no permission at all.
mode_t mode_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// --- open, records, tell and seek ----------------------------------------

TEST(Files, CreateWriteReadSeek) {
    // Locals are destroyed in reverse order, so the drives go before the tree they were made from.
    // The other tests declare the two in this order as well.
    TempTree t;
    ScopedDrives sd(t);
    dos_file *f = dos_open("untwine$.$$$", "wb");
    ASSERT_NE(f, nullptr);
    const char recs[] = "AAAAABBBBBCCCCC";
    // The result counts records, not bytes: three records of 5 give 3, while dos_tell then stands
    // at byte 15.
    EXPECT_EQ(dos_write(recs, 5, 3, f), 3u);
    EXPECT_EQ(dos_tell(f), 15);
    // With a record size of 1 the two bytes count as 2, and the file ends at 17 bytes, which is
    // not a multiple of 5.
    EXPECT_EQ(dos_write("DD", 1, 2, f), 2u);  // a trailing piece of a record
    EXPECT_EQ(dos_close(f), 0);
    // the host name is the DOS name in upper case
    EXPECT_EQ(list_dir(t.c), (Names{"UNTWINE$.$$$"}));

    f = dos_open("C:\\UNTWINE$.$$$", "rb");
    ASSERT_NE(f, nullptr);
    char buf[32] = {};
    // Ten records of 5 are asked for, but 17 bytes hold three whole ones and 2 bytes over, so the
    // result is 3 and the piece is not counted.
    EXPECT_EQ(dos_read(buf, 5, 10, f), 3u);  // whole records only
    EXPECT_EQ(dos_seek(f, 5), 0);
    EXPECT_EQ(dos_tell(f), 5);
    EXPECT_EQ(dos_read(buf, 5, 1, f), 1u);
    EXPECT_EQ(std::string(buf, 5), "BBBBB");
    // A position before the start of the file is refused with -1.
    EXPECT_EQ(dos_seek(f, -1), -1);
    EXPECT_EQ(dos_close(f), 0);

    // Mode r+b opens the file for update without emptying it. The write at 10 covers bytes 10 to
    // 14, so CCCCC becomes ZZZZZ and the DD behind it stays.
    f = dos_open("untwine$.$$$", "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_seek(f, 10), 0);
    EXPECT_EQ(dos_write("ZZZZZ", 5, 1, f), 1u);
    EXPECT_EQ(dos_flush(f), 0);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(read_file(t.at("C/UNTWINE$.$$$")), "AAAAABBBBBZZZZZDD");

    // a search after the writes shows the new size
    dos_find fi;
    ASSERT_EQ(dos_find_first("UNTWINE$.$$$", 0, &fi), 0);
    EXPECT_EQ(fi.size, 17);
}

TEST(Files, CreateEmptiesAnExistingFileUnderItsHostName) {
    TempTree t;
    // The host file has a lower-case name and is opened below as DATA.LOG. The open must find this
    // entry and not make a second one beside it, which the listing of a single data.log proves.
    write_file(t.at("C/work/data.log"), "old contents");
    ScopedDrives sd(t, "C/work");
    dos_file *f = dos_open("DATA.LOG", "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(dos_write("new\n", 1, 4, f), 4u);
    EXPECT_EQ(dos_close(f), 0);
    EXPECT_EQ(list_dir(t.at("C/work")), (Names{"data.log"}));
    // Had the old text not been emptied, the 4 new bytes would lie over "old " and the file would
    // read "new\ncontents".
    EXPECT_EQ(read_file(t.at("C/work/data.log")), "new\n");
}

namespace {

// One dos_open call that must fail: the DOS path, the mode string and the errno expected.
struct OpenCase {
    const char *name;
    std::string path;
    const char *mode;
    int err;
};
// GoogleTest finds PrintTo by the type of its argument, so a failure shows the name of the case
// and not the raw bytes of the struct. It has to stay in the namespace of the type.
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

std::vector<OpenCase> open_cases() {
    return {
        {"ALinkForReading", "LINK.TXT", "rb", EACCES},  // links are never opened
        {"ALinkForWriting", "LINK.TXT", "wb", EACCES},
        {"AFifoForReading", "FIFO", "rb", EACCES},  // nor fifos (no hang)
        {"AFifoForWriting", "FIFO", "wb", EACCES},
        {"ADirectoryForReading", "DIR", "rb", EISDIR},
        {"ADirectoryForWriting", "DIR", "wb", EISDIR},
        {"TheRoot", "\\", "rb", EISDIR},
        {"ReadOnlyForWriting", "RO.TXT", "wb", EACCES},  // read-only, also as root
        {"ReadOnlyForUpdate", "RO.TXT", "r+b", EACCES},
        {"NoSuchFileForReading", "NOSUCH.TXT", "rb", ENOENT},
        {"NoSuchFileForUpdate", "NOSUCH.TXT", "r+b", ENOENT},
        {"ANameThatIsNotEightThree", "long name.txt", "wb", EINVAL},
        {"NoSuchDirectory", "NOSUCH\\A.TXT", "wb", ENOENT},
        {"AModeThatIsNotOneOfThem", "TARGET.TXT", "ab", EINVAL},
        // a name that is the upper-case form of another host name is not
        // created: it would not show under it
        {"ANameTwoEntriesHold", "ONE.TXT", "wb", EEXIST},
    };
}

}  // namespace

struct OpenRefused : ::testing::TestWithParam<OpenCase> {};

// Each case gets a fresh tree holding one entry of every kind the table names. After the refused
// open, both the contents and the whole listing are compared, so a file emptied, created or
// removed on the way to the error is noticed too.
TEST_P(OpenRefused, LeavesEveryFileAsItWas) {
    const OpenCase &c = GetParam();
    TempTree t;
    write_file(t.at("C/target.txt"), "keep");
    write_file(t.at("C/ro.txt"), "ro", 0444);
    make_dirs(t.at("C/dir"));
    ASSERT_EQ(symlink("target.txt", t.at("C/link.txt").c_str()), 0);
    ASSERT_EQ(mkfifo(t.at("C/fifo").c_str(), 0644), 0);
    write_file(t.at("C/Clash Name.doc"), "a");
    // This host file bears the very name that is the alias of "Clash Name.doc", so two entries lay
    // claim to one DOS name.
    write_file(t.at("C/" + alias_of("Clash Name.doc")), "b");
    write_file(t.at("C/one.txt"), "1");
    write_file(t.at("C/ONE.TXT"), "2");
    ScopedDrives sd(t);
    // Cleared first, so that a value left by the setup cannot pass for the error of the call.
    errno = 0;
    EXPECT_EQ(dos_open(c.path.c_str(), c.mode), nullptr) << c.path << " " << c.mode;
    EXPECT_EQ(errno, c.err) << c.path << " " << c.mode;
    EXPECT_EQ(read_file(t.at("C/target.txt")), "keep");
    EXPECT_EQ(read_file(t.at("C/ro.txt")), "ro");
    EXPECT_EQ(read_file(t.at("C/Clash Name.doc")), "a");
    EXPECT_EQ(read_file(t.at("C/one.txt")), "1");
    EXPECT_EQ(read_file(t.at("C/ONE.TXT")), "2");
    Names all = {"Clash Name.doc", "dir",      "ONE.TXT", alias_of("Clash Name.doc"),
                 "fifo",           "link.txt", "one.txt", "ro.txt",
                 "target.txt"};
    // The alias is worked out at run time, so its place among the other names is not known here;
    // sorting puts the expected list into a definite order.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(list_dir(t.c), all);
    // the read-only file can still be read
    dos_file *f = dos_open("RO.TXT", "rb");
    // The refusals for RO.TXT concern writing alone.
    ASSERT_NE(f, nullptr);
    dos_close(f);
}

INSTANTIATE_TEST_SUITE_P(Files, OpenRefused, ::testing::ValuesIn(open_cases()), CaseName());

// --- status ----------------------------------------------------------------

// a.txt of 5 bytes, a read-only and a hidden file, a directory, a link and
// a sparse file past 4 GiB, which keeps its size in 64 bits.
struct StatTree : ::testing::Test {
    TempTree t;
    // Held by pointer because the drives are made at the end of SetUp, when the files exist.
    // Declared after t, so it is destroyed before the tree.
    std::unique_ptr<ScopedDrives> sd;
    void SetUp() override {
        write_file(t.at("C/a.txt"), "hello");
        write_file(t.at("C/ro.txt"), "r", 0444);
        write_file(t.at("C/.hid"), "h");
        make_dirs(t.at("C/dir"));
        ASSERT_EQ(symlink("a.txt", t.at("C/link").c_str()), 0);
        set_mtime(t.at("C/a.txt"), 777777777);
        int fd = open(t.at("C/big.dat").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // ftruncate sets the length without writing data. Cut to 32 bits, 5000000000 would come
        // out as 705032704, so the BIG.DAT case would expose a size kept too narrow.
        ASSERT_EQ(ftruncate(fd, 5000000000LL), 0);
        close(fd);
        sd = std::make_unique<ScopedDrives>(t);
    }
};

namespace {

struct StatCase {
    const char *name;
    std::string path;
    int64_t size;
    // The DOS attribute bits, added together: 0x01 read-only, 0x02 hidden, 0x04 system, 0x10
    // directory, 0x20 archive. A read-only file is thus 0x20 + 0x01 = 0x21 and a name with a
    // leading dot 0x22. A link shows as 0x04 with size 0, not with the 5 bytes of its target.
    int attrib;
};
void PrintTo(const StatCase &c, std::ostream *os) { *os << c.name; }

std::vector<StatCase> stat_cases() {
    return {
        {"File", "A.TXT", 5, 0x20},
        {"ReadOnly", "\\RO.TXT", 1, 0x21},
        {"Hidden", alias_of(".hid"), 1, 0x22},
        {"Directory", "DIR", 0, 0x10},
        {"Link", "LINK", 0, 0x04},
        {"PastFourGiB", "BIG.DAT", 5000000000LL, 0x20},
        {"Root", "\\", 0, 0x10},
        {"DotDot", "DIR\\..", 0, 0x10},
    };
}

}  // namespace

// StatTree supplies the files and drives, WithParamInterface the case, so SetUp builds the tree
// anew for each row of the table.
struct StatOf : StatTree, ::testing::WithParamInterface<StatCase> {};

TEST_P(StatOf, SizeAndAttributes) {
    const StatCase &c = GetParam();
    struct dos_stat st;
    ASSERT_EQ(dos_stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.size, c.size) << c.path;
    EXPECT_EQ(st.attrib, c.attrib) << c.path;
}

INSTANTIATE_TEST_SUITE_P(Files, StatOf, ::testing::ValuesIn(stat_cases()), CaseName());

TEST_F(StatTree, TimeAndAChangeInPlace) {
    struct dos_stat st;
    ASSERT_EQ(dos_stat("a.txt", &st), 0);
    EXPECT_EQ(st.mtime, (time_t)777777777);
    // changed in place by another process: the status is read afresh
    write_file(t.at("C/a.txt"), "longer now");
    ASSERT_EQ(dos_stat("a.txt", &st), 0);
    EXPECT_EQ(st.size, 10);
    errno = 0;
    EXPECT_EQ(dos_stat("NOSUCH", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

// --- delete ------------------------------------------------------------------

TEST(Files, DeleteRemovesOnlyAPlainWritableFile) {
    TempTree t;
    write_file(t.at("C/a.txt"), "a");
    write_file(t.at("C/sub/b.txt"), "b");
    write_file(t.at("C/ro.txt"), "r", 0444);
    make_dirs(t.at("C/dir"));
    ASSERT_EQ(symlink("a.txt", t.at("C/link").c_str()), 0);
    ASSERT_EQ(mkfifo(t.at("C/fifo").c_str(), 0644), 0);
    ScopedDrives sd(t);
    // The rows run in order on one tree, so an earlier delete is seen by a later row: A.TXT
    // succeeds once and then gives ENOENT.
    struct Case {
        const char *path;
        int err;  // 0: deleted
    };
    // On the host, unlink asks for write permission on the directory, not on the file, and it
    // would also remove a link or a fifo. The EACCES results therefore depend on dos_delete
    // checking the kind and mode of the entry itself.
    const Case cases[] = {
        {"RO.TXT", EACCES}, {"DIR", EACCES},   {"LINK", EACCES},
        {"FIFO", EACCES},   {"\\", EACCES},    {"NOSUCH", ENOENT},
        {"A.TXT", 0},       {"A.TXT", ENOENT}, {"C:\\SUB\\B.TXT", 0},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(dos_delete(c.path), c.err ? -1 : 0) << c.path;
        if (c.err) {
            EXPECT_EQ(errno, c.err) << c.path;
        }
    }
    // The link outlives its target a.txt, and sub stays although its only file is gone.
    EXPECT_EQ(list_tree(t.c), (Names{"dir/", "fifo", "link", "ro.txt", "sub/"}));
    // a chmod by another process counts at once, though the listing is older
    find_names("*.*", 0);
    write_file(t.at("C/late.txt"), "x");
    find_names("*.*", 0);
    // A chmod does not alter the directory's modification time, so a listing judged by that time
    // would still look current. dos_delete has to look at the file's present mode.
    chmod(t.at("C/late.txt").c_str(), 0444);
    errno = 0;
    EXPECT_EQ(dos_delete("LATE.TXT"), -1);
    EXPECT_EQ(errno, EACCES);
}

// --- rename --------------------------------------------------------------------

TEST(Files, RenameAndMove) {
    TempTree t;
    write_file(t.at("C/docs/report.txt"), "r");
    write_file(t.at("C/docs/notes.txt"), "n");
    write_file(t.at("C/docs/long file name.txt"), "l");
    make_dirs(t.at("C/archive"));
    ScopedDrives sd(t, "C/docs");
    // The new name is stored in upper case whatever the caller typed, so old.txt becomes OLD.TXT
    // on the host.
    EXPECT_EQ(dos_rename("REPORT.TXT", "\\ARCHIVE\\old.txt"), 0);  // another directory
    EXPECT_EQ(dos_rename("notes.txt", "memo.txt"), 0);             // relative: current dir
    EXPECT_EQ(dos_rename(alias_of("long file name.txt").c_str(), "short.txt"), 0);
    // Comes after the move into ARCHIVE on purpose: the file moved there must travel with its
    // directory and turn up as ATTIC/OLD.TXT.
    EXPECT_EQ(dos_rename("\\ARCHIVE", "\\ATTIC"), 0);  // a directory
    EXPECT_EQ(list_tree(t.c),
              (Names{"ATTIC/", "ATTIC/OLD.TXT", "docs/", "docs/MEMO.TXT", "docs/SHORT.TXT"}));
    EXPECT_EQ(read_file(t.at("C/ATTIC/OLD.TXT")), "r");
    EXPECT_EQ(dos_exists("\\ATTIC\\OLD.TXT"), 1);
}

namespace {

// One dos_rename call that must fail, with the errno expected.
struct RenameCase {
    const char *name;
    std::string from, to;
    int err;
};
void PrintTo(const RenameCase &c, std::ostream *os) { *os << c.name; }

// A function and not a constant array, since one target name is put together from alias_of.
std::vector<RenameCase> rename_cases() {
    return {
        {"OntoAFile", "A.TXT", "B.TXT", EEXIST},  // never replaces
        {"OntoAFileInLowerCase", "A.TXT", "b.txt", EEXIST},
        {"OntoAFileInAnotherDirectory", "A.TXT", "\\SUB\\B.TXT", EEXIST},
        {"OntoAnAlias", "A.TXT", "\\SUB\\" + alias_of("Long Name.txt"), EEXIST},  // a name too
        {"OntoANameTwoEntriesHold", "A.TXT", "\\DUP\\X.TXT", EEXIST},  // differing in case
        {"ToAnotherDrive", "A.TXT", "D:\\A.TXT", EXDEV},
        {"ToADriveNotMapped", "A.TXT", "Q:\\A.TXT", EXDEV},
        {"FromAnotherDrive", "D:\\D.TXT", "\\D.TXT", EXDEV},  // no letter: the current drive
        {"ToANameThatIsNotEightThree", "A.TXT", "long name.txt", EINVAL},
        {"ToADirectoryPath", "A.TXT", "\\SUB\\", EINVAL},
        {"ToDot", "A.TXT", ".", EINVAL},
        {"IntoNoSuchDirectory", "A.TXT", "\\NOSUCH\\A.TXT", ENOENT},
        {"NoSuchFile", "NOSUCH", "X.TXT", ENOENT},
        {"ALink", "LINK", "X.TXT", EACCES},
        {"TheRoot", "\\", "X", EACCES},
        {"ToALongPath", "A.TXT", "\\" + std::string(81, 'X'), EINVAL},  // no 8.3 name
    };
}

}  // namespace

struct RenameRefused : ::testing::TestWithParam<RenameCase> {};

// The host's own rename would silently replace an existing target, so the EEXIST cases need a
// check before it. The files hold different texts, which shows whether one took the place of
// another.
TEST_P(RenameRefused, LeavesEveryFileAsItWas) {
    const RenameCase &c = GetParam();
    TempTree t;
    write_file(t.at("C/a.txt"), "a");
    write_file(t.at("C/b.txt"), "b");
    write_file(t.at("C/sub/B.TXT"), "B");
    write_file(t.at("C/sub/Long Name.txt"), "l");
    // Two host names that differ in case alone share the DOS name X.TXT; a rename onto it must
    // fail, whichever of the two a lookup would find.
    write_file(t.at("C/dup/x.txt"), "1");
    write_file(t.at("C/dup/X.TXT"), "2");
    ASSERT_EQ(symlink("a.txt", t.at("C/link").c_str()), 0);
    write_file(t.at("D/d.txt"), "d");
    ScopedDrives sd(t);
    errno = 0;
    EXPECT_EQ(dos_rename(c.from.c_str(), c.to.c_str()), -1) << c.from << " -> " << c.to;
    EXPECT_EQ(errno, c.err) << c.from << " -> " << c.to;
    EXPECT_EQ(read_file(t.at("C/a.txt")), "a");
    EXPECT_EQ(read_file(t.at("C/b.txt")), "b");
    EXPECT_EQ(read_file(t.at("C/sub/B.TXT")), "B");
    EXPECT_EQ(list_dir(t.c), (Names{"a.txt", "b.txt", "dup", "link", "sub"}));
}

INSTANTIATE_TEST_SUITE_P(Files, RenameRefused, ::testing::ValuesIn(rename_cases()), CaseName());

// --- copy --------------------------------------------------------------------

TEST(Files, CopyOverDestination) {
    TempTree t;
    std::string big(200000, 'x');
    // The letters repeat every 26 bytes, so a block repeated or out of place shows: a shift of
    // 65536 bytes, for one, moves the pattern by 16 letters.
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)('a' + i % 26);
    write_file(t.at("C/src/data.bin"), big, 0644);
    write_file(t.at("C/dst/data.bin"), "old", 0640);
    set_mtime(t.at("C/src/data.bin"), 900000000);
    ScopedDrives sd(t);
    ASSERT_EQ(dos_copy("\\SRC\\DATA.BIN", "\\DST\\DATA.BIN"), 0);
    EXPECT_EQ(read_file(t.at("C/dst/data.bin")), big);
    // The mode stays that of the destination, 0640, and not the source's 0644, whereas the
    // modification time is taken from the source.
    EXPECT_EQ(mode_of(t.at("C/dst/data.bin")), 0640u);
    EXPECT_EQ(get_mtime(t.at("C/dst/data.bin")), (time_t)900000000);
    EXPECT_EQ(list_dir(t.at("C/dst")), (Names{"data.bin"}));  // no temporary file
    // the search shows the new size
    ASSERT_EQ(dos_chdir("\\DST"), 0);
    dos_find f;
    ASSERT_EQ(dos_find_first("DATA.BIN", 0, &f), 0);
    EXPECT_EQ(f.size, (int64_t)big.size());
}

// Run as root, the copy keeps the destination's owner and drops set-id bits
// and any group or other bit the source does not give; of another group
// than the source's it keeps no group bit, and of another owner it is not
// made at all.
TEST(Files, CopyKeepsOwnerAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempTree t;
    write_file(t.at("C/a.txt"), "new");
    write_file(t.at("C/b.txt"), "old", 0644);
    write_file(t.at("C/c.txt"), "other's", 0644);
    ASSERT_EQ(chown(t.at("C/b.txt").c_str(), 0, 65534), 0);
    // Set after the chown, because a change of owner or group can clear the set-id bits.
    ASSERT_EQ(chmod(t.at("C/b.txt").c_str(), 04775), 0);
    ASSERT_EQ(chown(t.at("C/c.txt").c_str(), 65534, 0), 0);
    ScopedDrives sd(t);
    ASSERT_EQ(dos_copy("A.TXT", "B.TXT"), 0);
    struct stat st;
    ASSERT_EQ(lstat(t.at("C/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 65534u);
    // From 04775 the set-id bit goes, leaving 0775. The group is not the source's, so its bits go:
    // 0705. Others keep only what the source's 4 allows: 0704. The owner's 7 stays, although the
    // source has 6 there.
    EXPECT_EQ(st.st_mode & 07777, 0704u);  // the source is 0644, of group 0
    EXPECT_EQ(read_file(t.at("C/b.txt")), "new");
    errno = 0;
    // C.TXT belongs to user 65534 and the source to root, so the copy is refused with the
    // platform's own error code, and text and owner stay.
    EXPECT_EQ(dos_copy("A.TXT", "C.TXT"), -1);
    EXPECT_EQ(errno, DOS_EOWNER);
    EXPECT_EQ(read_file(t.at("C/c.txt")), "other's");
    ASSERT_EQ(lstat(t.at("C/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

namespace {

struct CopyCase {
    const char *name;
    const char *src, *dst;
    int err;
};
void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

// A destination that does not exist is an error too: dos_copy replaces a file and does not create
// one.
const CopyCase COPY_CASES[] = {
    {"NoSuchSource", "NOSUCH", "B.TXT", ENOENT},
    {"NoSuchDestination", "A.TXT", "NOSUCH", ENOENT},
    {"AReadOnlyDestination", "A.TXT", "RO.TXT", EACCES},
    {"ADirectoryDestination", "A.TXT", "DIR", EISDIR},
    {"ADirectorySource", "DIR", "B.TXT", EISDIR},
    {"ALinkSource", "LINK", "B.TXT", EACCES},
    {"ALinkDestination", "A.TXT", "LINK", EACCES},
};

}  // namespace

struct CopyRefused : ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyRefused, LeavesEverything) {
    const CopyCase &c = GetParam();
    TempTree t;
    write_file(t.at("C/a.txt"), "aaa");
    write_file(t.at("C/b.txt"), "bbb");
    write_file(t.at("C/ro.txt"), "ro", 0444);
    make_dirs(t.at("C/dir"));
    ASSERT_EQ(link(t.at("C/a.txt").c_str(), t.at("C/hard.txt").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", t.at("C/link").c_str()), 0);
    ScopedDrives sd(t);
    errno = 0;
    EXPECT_EQ(dos_copy(c.src, c.dst), -1) << c.src << " " << c.dst;
    EXPECT_EQ(errno, c.err) << c.src << " " << c.dst;
    EXPECT_EQ(read_file(t.at("C/a.txt")), "aaa");
    EXPECT_EQ(read_file(t.at("C/b.txt")), "bbb");
    EXPECT_EQ(read_file(t.at("C/ro.txt")), "ro");
    EXPECT_EQ(list_dir(t.c), (Names{"a.txt", "b.txt", "dir", "hard.txt", "link", "ro.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Files, CopyRefused, ::testing::ValuesIn(COPY_CASES), CaseName());

TEST(Files, CopyOfAFileOntoItselfLeavesEverything) {
    TempTree t;
    write_file(t.at("C/a.txt"), "aaa");
    write_file(t.at("C/b.txt"), "bbb");
    write_file(t.at("C/ro.txt"), "ro", 0444);
    make_dirs(t.at("C/dir"));
    ASSERT_EQ(link(t.at("C/a.txt").c_str(), t.at("C/hard.txt").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", t.at("C/link").c_str()), 0);
    ScopedDrives sd(t);
    // the same file twice is left as it is
    EXPECT_EQ(dos_copy("A.TXT", "A.TXT"), 0);
    // Two names of one file, made by the hard link above. Comparing paths would not reveal it, and
    // emptying the destination would destroy the source. The call counts as a success and changes
    // nothing.
    EXPECT_EQ(dos_copy("A.TXT", "HARD.TXT"), 0);
    EXPECT_EQ(read_file(t.at("C/a.txt")), "aaa");
    EXPECT_EQ(read_file(t.at("C/b.txt")), "bbb");
    EXPECT_EQ(read_file(t.at("C/ro.txt")), "ro");
    EXPECT_EQ(list_dir(t.c), (Names{"a.txt", "b.txt", "dir", "hard.txt", "link", "ro.txt"}));
}

// A break between two blocks removes the temporary file before the
// program's handler runs.  In a child, since the handler ends the process.
TEST(Files, CopyBrokenByBreakLeavesNoTemporaryFile) {
    TempTree t;
    write_file(t.at("C/a.txt"), std::string(300000, 'a'));
    write_file(t.at("C/b.txt"), "bbb");
    ScopedDrives sd(t);
    // The child reports by its exit code: 1 no start, 2 wrong result or errno, 3 a file left over
    // or b.txt changed, 4 handler not run, 42 success, 43 a temporary file still there when the
    // handler ran.
    int r = run_in_child([] {
        if (dos_init() != 0) return 1;
        // Two entries mean a.txt and b.txt alone. _exit runs no destructors, so on this path t and
        // sd are left to the parent.
        brk_install([] {
            // the handler: by now the temporary file must be gone
            _exit(list_dir(".").size() == 2 ? 42 : 43);
        });
        brk_set_checking(1);
        // the break arrives while the platform holds it back
        sigset_t s, old;
        sigemptyset(&s);
        sigaddset(&s, SIGINT);
        sigprocmask(SIG_BLOCK, &s, &old);
        // SIGINT is blocked, so raise only leaves it pending. dos_copy has to notice it there,
        // give up with EINTR and leave b.txt alone.
        raise(SIGINT);
        errno = 0;
        int rc = dos_copy("A.TXT", "B.TXT");
        // Kept at once, before the calls that list and read files can change errno.
        int e = errno;
        if (rc != -1 || e != EINTR) return 2;
        if (list_dir(".").size() != 2 || read_file("b.txt") != "bbb") return 3;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // With the old mask back, the handler gets its chance to run here at the latest; as it
        // ends in _exit, the return below is reached only if it did not run.
        brk_poll();
        return 4;  // the handler did not run
    });
    EXPECT_EQ(r, 42);
}

TEST(Files, PerrorForm) {
    TempTree t;
    ScopedDrives sd(t);
    EXPECT_EQ(dos_delete("\\NOSUCH.TXT"), -1);
    testing::internal::CaptureStderr();
    // The text comes from the errno the failed delete left behind, in the form path, colon,
    // message, line end, with the DOS path as it was given.
    dos_perror("\\NOSUCH.TXT");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("\\NOSUCH.TXT: ") + strerror(ENOENT) + "\n");
}

}  // namespace
