// test_records.cpp - the name record layout, the work files in the start
// directory, and the scan's callbacks: directory table, record buffer
// written in blocks, status line, and the limits of memory and disk.
#include "case_name.h"
#include "file_limit.h"
#include "group_fixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

std::string spaces(size_t n) { return std::string(n, ' '); }

std::string status(const std::string &path, size_t fill) {
    return " Now searching " + path + spaces(fill) + "\r";
}

// A path of exactly len characters: "\" and then letters.
std::string path_of(size_t len, char c = 'P') { return "\\" + std::string(len - 1, c); }

std::string no_memory_report() { return std::string("untwine: ") + strerror(ENOMEM) + "\n"; }

}  // namespace

namespace {

struct LayoutCase {
    const char *test;
    const char *name;
    int16_t index;
};
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.test; }

const LayoutCase LAYOUT_CASES[] = {
    {"OneLetter", "A", 0},
    {"BothBytesOfTheIndex", "README.TXT", 0x0102},
    {"AFullName", "ABCDEFGH.XYZ", 2999},
    {"TheLargestIndex", "X.Y", 32766},
};

}  // namespace

struct RecordLayout : ::testing::TestWithParam<LayoutCase> {};

TEST_P(RecordLayout, IsNameThenLittleEndianIndex) {
    const LayoutCase &c = GetParam();
    unsigned char rec[NAME_RECORD_SIZE];
    memset(rec, 0xAA, sizeof rec);
    record_set(rec, c.name, c.index);
    size_t len = strlen(c.name);
    EXPECT_EQ(std::string((const char *)rec, len), c.name);
    EXPECT_EQ(rec[len], 0) << c.name;
    EXPECT_EQ(rec[13], (unsigned char)(c.index & 0xff)) << c.name;
    EXPECT_EQ(rec[14], (unsigned char)(c.index >> 8)) << c.name;
    EXPECT_EQ(record_dir_index(rec), c.index) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Records, RecordLayout, ::testing::ValuesIn(LAYOUT_CASES),
                         [](const ::testing::TestParamInfo<LayoutCase> &p) {
                             return std::string(p.param.test);
                         });

TEST(Records, ShorterNameKeepsTheSlotsTailAndLongNamesStayInTheField) {
    unsigned char rec[NAME_RECORD_SIZE] = {};
    record_set(rec, "LONGNAME.TXT", 7);
    record_set(rec, "AB.C", 9);
    EXPECT_EQ(std::string((const char *)rec, 13), std::string("AB.C\0AME.TXT\0", 13));
    // Never past the field, even for a name the search cannot give.
    record_set(rec, "THIRTEENCHARS", 1);
    EXPECT_EQ(rec[12], 0);
    EXPECT_EQ(record_dir_index(rec), 1);
}

// The start directory is C:\WORK; the caller works from drive D:.
struct WorkFiles : StartInWork {
    void SetUp() override {
        StartInWork::SetUp();
        if (HasFatalFailure()) return;
        make_dirs(tree.at("D/ELSE"));
        ASSERT_EQ(state.start_dir, "C:\\WORK");
        ASSERT_EQ(dos_chdir("\\"), 0);  // C: is elsewhere now
        dos_set_drive(3);
        ASSERT_EQ(dos_chdir("\\ELSE"), 0);
    }
    void TearDown() override {
        close_work_files();
        remove_work_files();  // and the run's record of them
        work_files_in(nullptr);
    }
    std::string host(const char *name) { return tree.at(std::string("C/WORK/") + name); }
    void expect_back_on_d() {
        char cwd[96];
        EXPECT_EQ(dos_get_drive(), 3);
        ASSERT_EQ(dos_get_cwd(cwd, sizeof cwd), 0);
        EXPECT_STREQ(cwd, "D:\\ELSE");
        dos_set_drive(2);
        ASSERT_EQ(dos_get_cwd(cwd, sizeof cwd), 0);
        EXPECT_STREQ(cwd, "C:\\WORK");
        dos_set_drive(3);
    }
};

TEST_F(WorkFiles, OpenLiesInTheStartDirectoryAndCloseEmptiesTheTable) {
    dos_file *f = open_work_file(WORK_SPOOL, "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(work_files[WORK_SPOOL].stream, f);
    EXPECT_STREQ(work_files[WORK_SPOOL].file_name, "UNTWINE$.$$$");
    EXPECT_STREQ(work_files[WORK_SORTED].file_name, "UNTWINE$.SRT");
    expect_back_on_d();
    ASSERT_EQ(dos_write("0123456789abcde", 15, 1, f), 1u);
    close_work_files();
    EXPECT_EQ(work_files[WORK_SPOOL].stream, nullptr);
    close_work_files();  // nothing left to close twice
    EXPECT_EQ(read_file(host("UNTWINE$.$$$")), "0123456789abcde");

    f = open_work_file(WORK_SPOOL, "rb");
    ASSERT_NE(f, nullptr);
    char buf[15];
    EXPECT_EQ(dos_read(buf, 15, 1, f), 1u);
}

TEST_F(WorkFiles, FailuresAreReportedOnTheErrorStream) {
    Capture c;
    EXPECT_EQ(open_work_file(WORK_SORTED, "rb"), nullptr);
    EXPECT_EQ(work_files[WORK_SORTED].stream, nullptr);
    expect_back_on_d();
    c.stop();
    EXPECT_EQ(c.out, "");
    // with the reason and the directory
    EXPECT_EQ(c.err, " UNTWINE Error - UNTWINE$.SRT: Unable to open file.\n"
                     "C:\\WORK\\UNTWINE$.SRT: No such file or directory\n");

    // The start directory has gone: reported, and the open is still tried
    // (in the start drive's directory), its stream kept for the exit.
    state.start_dir = "C:\\GONE";
    dos_set_drive(2);
    ASSERT_EQ(dos_chdir("\\WORK"), 0);
    dos_set_drive(3);
    Capture c2;
    EXPECT_EQ(open_work_file(WORK_SPOOL, "wb"), nullptr);
    c2.stop();
    EXPECT_EQ(c2.err, " UNTWINE Error - C:\\GONE: No such directory.\n");
    EXPECT_NE(work_files[WORK_SPOOL].stream, nullptr);
    EXPECT_TRUE(exists(host("UNTWINE$.$$$")));
    EXPECT_EQ(dos_get_drive(), 3);
}

// Only the files the run made go, and only while they are the same file:
// one merely put under a work file's name, or swapped in for the run's
// own, stays.
TEST_F(WorkFiles, RemoveDeletesOnlyTheRunsOwnFiles) {
    write_file(host("KEEP.TXT"), "x");
    write_file(host("UNTWINE$.TMP"), "not the run's");
    for (int k : {WORK_SPOOL, WORK_SORTED}) {
        ASSERT_NE(open_work_file(k, "wb"), nullptr);
        close_work_files();
    }
    EXPECT_EQ(delete_work_file(WORK_SORTED), 0);
    EXPECT_FALSE(exists(host("UNTWINE$.SRT")));
    EXPECT_TRUE(exists(host("UNTWINE$.$$$")));
    expect_back_on_d();
    EXPECT_EQ(delete_work_file(WORK_SORTED), 0);  // already gone: no error

    EXPECT_EQ(remove_work_files(), 0);
    EXPECT_EQ(list_dir(tree.at("C/WORK")), (std::vector<std::string>{"KEEP.TXT", "UNTWINE$.TMP"}));
    EXPECT_EQ(read_file(host("UNTWINE$.TMP")), "not the run's");
    expect_back_on_d();

    // the spool file swapped for another file: that one survives
    ASSERT_NE(open_work_file(WORK_SPOOL, "wb"), nullptr);
    close_work_files();
    ASSERT_EQ(rename(host("UNTWINE$.$$$").c_str(), host("MOVED").c_str()), 0);
    write_file(host("UNTWINE$.$$$"), "swapped in");
    EXPECT_EQ(remove_work_files(), 0);
    EXPECT_EQ(read_file(host("UNTWINE$.$$$")), "swapped in");
    EXPECT_TRUE(exists(host("MOVED")));
}

// A work file is read back only while it is the file the run wrote; one
// put in its place is not read, and not removed either.
TEST_F(WorkFiles, AReplacedWorkFileIsNotReadBack) {
    dos_file *f = open_work_file(WORK_SORTED, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dos_write("0123456789abcde", 15, 1, f), 1u);
    close_work_files();
    write_file(host("OTHER"), "forged records!");
    ASSERT_EQ(rename(host("OTHER").c_str(), host("UNTWINE$.SRT").c_str()), 0);
    Capture c;
    EXPECT_EQ(open_work_file(WORK_SORTED, "rb"), nullptr);
    c.stop();
    EXPECT_EQ(
        c.err,
        " UNTWINE Error - UNTWINE$.SRT: another file stands under this name now; left as it is.\n"
        " UNTWINE Error - UNTWINE$.SRT: Unable to open file.\n");
    EXPECT_EQ(remove_work_files(), 0);
    EXPECT_EQ(read_file(host("UNTWINE$.SRT")), "forged records!");
}

// What an earlier run of this user left is taken over and removed, so the
// sort makes its files anew; anything else under those names stops the
// command.
TEST_F(WorkFiles, LeftoversOfAnEarlierRunAreClaimedOrRefused) {
    write_file(host("UNTWINE$.SRT"), "left by a killed run");
    ASSERT_NE(open_work_file(WORK_SPOOL, "wb"), nullptr);
    EXPECT_EQ(claim_work_files(), 0);
    EXPECT_FALSE(exists(host("UNTWINE$.SRT")));
    EXPECT_FALSE(exists(host("UNTWINE$.TMP")));  // none is made
    expect_back_on_d();
    close_work_files();
    EXPECT_EQ(remove_work_files(), 0);
    EXPECT_EQ(list_dir(tree.at("C/WORK")), std::vector<std::string>{});

    write_file(tree.at("OUTSIDE"), "outside");
    ASSERT_EQ(symlink(tree.at("OUTSIDE").c_str(), host("UNTWINE$.TMP").c_str()), 0);
    ASSERT_NE(open_work_file(WORK_SPOOL, "wb"), nullptr);
    Capture c;
    EXPECT_EQ(claim_work_files(), -1);
    c.stop();
    EXPECT_EQ(c.err, " UNTWINE Error - UNTWINE$.TMP: not a plain file of this user with one link; "
                     "left as it is.\n"
                     " UNTWINE Error - UNTWINE$.TMP: Unable to open file.\n");
    close_work_files();
    EXPECT_EQ(remove_work_files(), 0);
    EXPECT_EQ(list_dir(tree.at("C/WORK")), std::vector<std::string>{"UNTWINE$.TMP"});
    EXPECT_EQ(read_file(tree.at("OUTSIDE")), "outside");
}

namespace {

// the name, then zeros (or what is given) up to the 13 bytes of its field
std::string field(std::string n) { return n.append(NAME_FIELD - n.size(), '\0'); }

// A directory table of three empty entries while the test runs.
struct RecordTable : ::testing::Test {
    char *dirs[3] = {};
    char **saved = nullptr;
    int32_t saved_count = 0;
    void SetUp() override {
        saved = dir_table;
        saved_count = dir_count;
        dir_table = dirs;
        dir_count = 3;
    }
    void TearDown() override {
        dir_table = saved;
        dir_count = saved_count;
    }
};

struct CheckCase {
    const char *name;
    std::string bytes;
    int dir;
    int ok;
};
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

std::vector<CheckCase> check_cases() {
    return {
        {"APlainName", field("A.TXT"), 2, 0},
        {"AFullName", field("ABCDEFGH.TXT"), 0, 0},
        {"TheTailIsNoPart", field(std::string("A.TXT\0ZZZZZZZ", 13)), 0, 0},
        {"NoSuchDirectory", field("A.TXT"), 3, -1},
        {"ANegativeDirectory", field("A.TXT"), -1, -1},
        {"NoTerminatorInTheField", "ABCDEFGHI.TXT", 0, -1},
        {"NotAsTheSearchGivesIt", field("a.txt"), 0, -1},
        {"DotDotAndABackslash", field("..\\ETC"), 0, -1},
        {"AnEmptyName", field(""), 0, -1},
        {"WouldReachATerminalRaw", field("A\x1b[2J"), 0, -1},
    };
}

}  // namespace

struct RecordReadBack : RecordTable, ::testing::WithParamInterface<CheckCase> {};

TEST_P(RecordReadBack, MustBeOneTheScanWrote) {
    const CheckCase &c = GetParam();
    ASSERT_EQ(c.bytes.size(), (size_t)NAME_FIELD);
    unsigned char rec[NAME_RECORD_SIZE];
    memcpy(rec, c.bytes.data(), NAME_FIELD);
    rec[13] = (unsigned char)(c.dir & 0xff);
    rec[14] = (unsigned char)((c.dir >> 8) & 0xff);
    EXPECT_EQ(check_record(rec), c.ok) << c.bytes << " " << c.dir;
}

INSTANTIATE_TEST_SUITE_P(Records, RecordReadBack, ::testing::ValuesIn(check_cases()), CaseName());

// A scan into the spool file of C:\WORK, with output captured.
struct Scan : StartInWork {
    std::string out, err;
    void SetUp() override {
        StartInWork::SetUp();
        if (HasFatalFailure()) return;
        scan_reset();
        ASSERT_NE(open_work_file(WORK_SPOOL, "wb"), nullptr);
    }
    void TearDown() override {
        dos_alloc_fail_after(-1);
        close_work_files();
        scan_reset();
        work_files_in(nullptr);
    }
    std::string spool() { return read_file(tree.at("C/WORK/UNTWINE$.$$$")); }
    // Directories announced in order, with output captured.
    std::vector<int16_t> dirs(const std::vector<std::string> &paths) {
        std::vector<int16_t> results;
        Capture c;
        for (auto &p : paths) results.push_back(scan_dir_callback(p.c_str()));
        c.stop();
        out = c.out;
        err = c.err;
        return results;
    }
    void files(int n, const char *name = "F.TXT") {
        for (int i = 0; i < n; i++) ASSERT_EQ(scan_file_callback(name), 0);
    }
};

namespace {

struct BlockCase {
    const char *name;
    int files;
    size_t during, after;  // spool bytes before and after the last flush
};
void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.name; }

const BlockCase BLOCK_CASES[] = {{"Files98", 98, 0, 1470},
                                 {"Files99", 99, 1485, 1485},
                                 {"Files100", 100, 1485, 1500},
                                 {"NoFile", 0, 0, 0}};

}  // namespace

struct SpoolBlocks : Scan, ::testing::WithParamInterface<BlockCase> {};

TEST_P(SpoolBlocks, OfNinetyNineRecords) {
    const BlockCase &c = GetParam();
    close_work_files();
    scan_reset();
    ASSERT_NE(open_work_file(WORK_SPOOL, "wb"), nullptr);
    dirs({"\\"});
    files(c.files);
    EXPECT_EQ(spool().size(), c.during) << c.files;
    EXPECT_EQ(flush_spool(), 0);
    EXPECT_EQ(spool().size(), c.after) << c.files;
    close_work_files();
}

INSTANTIATE_TEST_SUITE_P(Scan, SpoolBlocks, ::testing::ValuesIn(BLOCK_CASES), CaseName());

TEST_F(Scan, FilesCarryTheDirectoryAnnouncedLastAndWorkFilesAreSkipped) {
    dirs({"\\T"});
    for (const char *n : {".", "..", "A.TXT", "UNTWINE$.$$$", "UNTWINE$.SRT"})
        ASSERT_EQ(scan_file_callback(n), 0);
    dirs({"\\T\\SUB", "\\T\\SUB\\DEEP"});
    ASSERT_EQ(scan_file_callback("UNTWINE$.TMP"), 0);
    ASSERT_EQ(scan_file_callback("LONGNAME.TXT"), 0);
    dirs({"\\T\\TWO"});
    ASSERT_EQ(scan_file_callback("B"), 0);
    ASSERT_EQ(flush_spool(), 0);

    std::string want;
    auto rec = [&](const char *name, int16_t d) {
        unsigned char r[NAME_RECORD_SIZE] = {};
        record_set(r, name, d);
        want.append((const char *)r, sizeof r);
    };
    rec("A.TXT", 0);
    rec("UNTWINE$.TMP", 2);
    rec("LONGNAME.TXT", 2);
    rec("B", 3);
    EXPECT_EQ(spool(), want);
    ASSERT_EQ(dir_count, 4);
    EXPECT_STREQ(dir_table[0], "\\T");
    EXPECT_STREQ(dir_table[2], "\\T\\SUB\\DEEP");
    EXPECT_STREQ(dir_table[3], "\\T\\TWO");

    free_dir_table();
    EXPECT_EQ(dir_count, 0);
    EXPECT_EQ(dir_table, nullptr);
}

TEST_F(Scan, StatusLineWipesWhatALongerPathLeft) {
    struct Step {
        size_t len;
        size_t fill;
    };
    // The first line fills the 64-character field; a shorter path is
    // followed by spaces up to the previous length, never past 64 while
    // it is at most 64; one longer than 64 gets the full difference.
    const Step steps[] = {{1, 63}, {14, 0}, {5, 9},   {5, 0},  {70, 0}, {66, 4},
                          {60, 4}, {64, 0}, {10, 54}, {80, 0}, {65, 15}};
    std::vector<std::string> paths;
    std::string want;
    char c = 'A';
    for (const Step &s : steps) {
        paths.push_back(path_of(s.len, c++));
        want += status(paths.back(), s.fill);
    }
    EXPECT_EQ(dirs(paths), std::vector<int16_t>(paths.size(), 0));
    EXPECT_EQ(out, want);
    EXPECT_EQ(err, "");
}

TEST_F(Scan, AFirstPathLongerThanTheFieldGetsNoFill) {
    std::string p = path_of(72);
    dirs({p});
    EXPECT_EQ(out, status(p, 0));
}

struct WideRecords : ::testing::TestWithParam<int32_t> {};

TEST_P(WideRecords, CarryAThirtyTwoBitIndex) {
    const int32_t index = GetParam();
    unsigned char rec[WIDE_RECORD_SIZE];
    memset(rec, 0xAA, sizeof rec);
    record_put(rec, WIDE_RECORD_SIZE, "AB.C", index);
    EXPECT_EQ(std::string((const char *)rec, 5), std::string("AB.C\0", 5));
    EXPECT_EQ(rec[5], 0xAA);  // the tail after the NUL is left alone
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(rec[13 + i], (unsigned char)((uint32_t)index >> (8 * i))) << index;
    EXPECT_EQ(record_index(rec, WIDE_RECORD_SIZE), index);
}

INSTANTIATE_TEST_SUITE_P(Records, WideRecords,
                         ::testing::Values(0, 32767, 32768, 0x01020304, INT32_MAX),
                         [](const ::testing::TestParamInfo<int32_t> &p) {
                             return "Index" + std::to_string(p.param);
                         });

// The 32 768th directory switches the spool file to 17-byte records; the
// records written before (some flushed, some still buffered) are widened
// in place once the walk is over, across blocks of the rewrite too.
struct WideningSpool : Scan, ::testing::WithParamInterface<int> {};

TEST_P(WideningSpool, TheDirectoryAfterTheLastNarrowIndexWidensTheRecords) {
    const int before = GetParam();
    const char *names[] = {"A", "LONGNAME.TXT", "B.C", "ABCDEFGH.XYZ"};
    close_work_files();
    scan_reset();
    ASSERT_NE(open_work_file(WORK_SPOOL, "wb"), nullptr);
    std::vector<std::pair<std::string, int32_t>> want;
    auto file = [&](int32_t dir, int i) {
        const char *n = names[i % 4];
        ASSERT_EQ(scan_file_callback(n), 0);
        want.emplace_back(n, dir);
    };
    std::vector<std::string> many(DIR_NARROW_MAX - 1, "\\D");
    dirs({"\\"});
    for (int i = 0; i < before; i++) file(0, i);
    EXPECT_EQ(dirs(many), std::vector<int16_t>(many.size(), 0));
    file(DIR_NARROW_MAX - 1, 1);
    EXPECT_EQ(spool_format(), &narrow_records);

    EXPECT_EQ(dirs({"\\W1", "\\W2"}), (std::vector<int16_t>{0, 0}));
    EXPECT_EQ(err, "");
    EXPECT_EQ(spool_format(), &wide_records);
    ASSERT_EQ(dir_count, DIR_NARROW_MAX + 2);
    EXPECT_STREQ(dir_table[DIR_NARROW_MAX + 1], "\\W2");
    for (int i = 0; i < 150; i++) file(DIR_NARROW_MAX + 1, i);
    ASSERT_EQ(flush_spool(), 0);
    ASSERT_EQ(finish_spool(), 0);
    close_work_files();

    std::string s = spool();
    ASSERT_EQ(s.size(), want.size() * WIDE_RECORD_SIZE) << before;
    for (size_t i = 0; i < want.size(); i++) {
        const unsigned char *r = (const unsigned char *)s.data() + i * WIDE_RECORD_SIZE;
        EXPECT_EQ((const char *)r, want[i].first) << before << " " << i;
        EXPECT_EQ(record_index(r, WIDE_RECORD_SIZE), want[i].second) << before << " " << i;
    }
    // a narrow record keeps its tail: record 102, "B.C", went through
    // the buffer slot that record 3, "ABCDEFGH.XYZ", had used
    if (before > 102) {
        EXPECT_EQ(std::string(s.data() + 102 * WIDE_RECORD_SIZE, 13),
                  std::string("B.C\0EFGH.XYZ\0", 13));
    }
}

INSTANTIATE_TEST_SUITE_P(Scan, WideningSpool, ::testing::Values(0, 1, 620),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return "RecordsBefore" + std::to_string(p.param);
                         });

TEST_F(Scan, APathWithoutMemoryLeavesAnEmptyEntryWhoseFilesAreKept) {
    dirs({"\\"});
    dos_alloc_fail_after(0);
    EXPECT_EQ(dirs({"\\NOMEM"}), std::vector<int16_t>{0});
    EXPECT_EQ(err, no_memory_report());
    EXPECT_EQ(out, status("\\NOMEM", 0));
    dos_alloc_fail_after(-1);
    ASSERT_EQ(dir_count, 2);
    EXPECT_EQ(dir_table[1], nullptr);
    files(1);
    dirs({"\\OK"});
    EXPECT_STREQ(dir_table[2], "\\OK");
    ASSERT_EQ(flush_spool(), 0);
    EXPECT_EQ(record_dir_index((const unsigned char *)spool().data()), 1);
}

TEST_F(Scan, ATableThatCannotGrowEndsTheScan) {
    std::vector<std::string> first(256, "\\D");
    dirs(first);
    dos_alloc_fail_after(0);
    EXPECT_EQ(dirs({"\\MORE"}), std::vector<int16_t>{-1});
    EXPECT_EQ(err, no_memory_report());
    EXPECT_EQ(dir_count, 256);
    dos_alloc_fail_after(-1);
    // Growing keeps every entry.
    EXPECT_EQ(dirs({"\\MORE"}), std::vector<int16_t>{0});
    EXPECT_STREQ(dir_table[0], "\\D");
    EXPECT_STREQ(dir_table[256], "\\MORE");
}

TEST_F(Scan, AFullDiskStopsTheScanWithTheSpoolFilesName) {
    dirs({"\\"});
    {
        FileSizeLimit limit(1000);
        Capture c;
        for (int i = 0; i < 98; i++) ASSERT_EQ(scan_file_callback("A.B"), 0);
        EXPECT_EQ(scan_file_callback("A.B"), -1);
        c.stop();
        EXPECT_EQ(c.err, std::string("UNTWINE$.$$$: ") + strerror(EFBIG) + "\n");
    }
    EXPECT_LT(spool().size(), 1485u);
}
