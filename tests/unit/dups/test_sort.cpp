// test_sort.cpp - the external merge sort on real files: runs, the rename
// of a single run, the merge and its order, the ladder of work-buffer
// sizes, and every way it runs out of memory or disk.
#include "case_name.h"
#include "file_limit.h"
#include "group_fixture.h"

#include <algorithm>
#include <sys/stat.h>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace {

using Rec = std::array<unsigned char, NAME_RECORD_SIZE>;

const char NO_BUFFER[] = "UNTWINE: Insufficient memory.\n";
const char NO_MERGE[] = "UNTWINE: Insufficient memory\n";

// Records per run for a work buffer of this many bytes.
size_t per_run(size_t buffer) { return buffer / NAME_RECORD_SIZE - 1; }

Rec rec(const std::string &name, int16_t dir, char tail = 0) {
    Rec r{};
    if (tail) std::fill(r.begin(), r.begin() + NAME_FIELD, (unsigned char)tail);
    record_set(r.data(), name.c_str(), dir);
    return r;
}

// Names from a pool small enough that many come more than once.
std::vector<Rec> random_records(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$~";
    std::vector<std::string> pool;
    for (int i = 0; i < 2000; i++) {
        std::string s;
        size_t len = 1 + gen() % 8;
        for (size_t j = 0; j < len; j++) s += chars[gen() % (sizeof chars - 1)];
        if (gen() % 4 != 0) {
            s += '.';
            for (size_t j = 0, e = 1 + gen() % 3; j < e; j++)
                s += chars[gen() % (sizeof chars - 1)];
        }
        pool.push_back(s);
    }
    std::vector<Rec> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(rec(pool[gen() % pool.size()], (int16_t)(gen() % 3000)));
    return v;
}

std::string bytes(const std::vector<Rec> &v) {
    std::string s;
    for (const Rec &r : v) s.append((const char *)r.data(), r.size());
    return s;
}

// What the sort must give: compare_records order, equal records in the
// order of the input (a lower run holds the earlier records).
std::string sorted_bytes(std::vector<Rec> v) {
    std::stable_sort(v.begin(), v.end(), [](const Rec &a, const Rec &b) {
        return compare_records(a.data(), b.data()) < 0;
    });
    return bytes(v);
}

}  // namespace

namespace {

struct CompareCase {
    const char *name;
    Rec a, b;
    int sign;
};
void PrintTo(const CompareCase &c, std::ostream *os) { *os << c.name; }

std::vector<CompareCase> compare_cases() {
    return {
        {"ByteOrder", rec("A", 1), rec("B", 1), -1},
        {"ByteOrderTheOtherWay", rec("B", 1), rec("A", 1), 1},
        {"APrefixComesFirst", rec("AB", 0), rec("A", 0), 1},
        {"AnExtensionAfterTheBase", rec("A.TXT", 0), rec("A", 9), 1},
        {"BytesAreUnsigned", rec("\xC9.TXT", 0), rec("Z.TXT", 0), 1},
        {"HigherIndexFirst", rec("SAME", 3), rec("SAME", 7), 1},
        {"LowerIndexLast", rec("SAME", 7), rec("SAME", 3), -1},
        {"NoOverflow", rec("SAME", 0), rec("SAME", 32766), 1},
        {"TheTailIsNoPart", rec("SAME", 5, 'X'), rec("SAME", 5, 'Y'), 0},
    };
}

}  // namespace

struct CompareRecords : ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareRecords, NamesInByteOrderThenHigherIndexFirst) {
    const CompareCase &c = GetParam();
    int r = compare_records(c.a.data(), c.b.data());
    EXPECT_EQ((r > 0) - (r < 0), c.sign)
        << (const char *)c.a.data() << " " << (const char *)c.b.data();
}

INSTANTIATE_TEST_SUITE_P(Records, CompareRecords, ::testing::ValuesIn(compare_cases()), CaseName());

// Sorts IN.DAT into OUT.DAT in C:\, the run file beside them.
struct Sort : ::testing::Test {
    TempTree tree;
    std::unique_ptr<ScopedDrives> drives;
    std::string out, err;
    void SetUp() override {
        drives = std::make_unique<ScopedDrives>(tree, "C");
        ASSERT_EQ(drives->init_status, 0);
    }
    void TearDown() override {
        dos_alloc_fail_after(-1);
        dos_alloc_max(0);
        close_sort_files();
    }
    std::string host(const char *name) { return tree.at(std::string("C/") + name); }
    int16_t sort(const std::string &input) {
        write_file(host("IN.DAT"), input);
        return sort_again();
    }
    int16_t sort_again() {
        Capture c;
        int16_t r = sort_file("IN.DAT", "OUT.DAT", compare_records);
        c.stop();
        out = c.out;
        err = c.err;
        return r;
    }
    std::string output() { return read_file(host("OUT.DAT")); }
    bool run_file() { return exists(host("UNTWINE$.TMP")); }
    size_t run_file_size() { return read_file(host("UNTWINE$.TMP")).size(); }
    void expect_slots_empty() {
        EXPECT_EQ(sort_in_file, nullptr);
        EXPECT_EQ(sort_out_file, nullptr);
    }
};

TEST_F(Sort, EmptyInputGivesAnEmptyOutputByTheMerge) {
    write_file(host("OUT.DAT"), "old contents");
    EXPECT_EQ(sort(""), 0);
    EXPECT_TRUE(exists(host("OUT.DAT")));
    EXPECT_EQ(output(), "");
    EXPECT_TRUE(run_file());  // a merge leaves the run file for the exit
    EXPECT_EQ(out, "");
    expect_slots_empty();
}

struct SortOneRun : Sort, ::testing::WithParamInterface<size_t> {};

TEST_P(SortOneRun, BecomesTheOutputWithoutMergeBuffers) {
    const size_t n = GetParam();
    std::vector<Rec> v = random_records(n, (unsigned)n);
    dos_alloc_fail_after(1);  // the work buffer and nothing more
    ASSERT_EQ(sort(bytes(v)), 0) << n;
    EXPECT_EQ(output(), sorted_bytes(v)) << n;
    EXPECT_FALSE(run_file()) << n;
    EXPECT_EQ(out, "");
    expect_slots_empty();
    ASSERT_EQ(dos_delete("OUT.DAT"), 0);
}

INSTANTIATE_TEST_SUITE_P(Sort, SortOneRun,
                         ::testing::Values(size_t{1}, size_t{2}, size_t{777}, per_run(51200)),
                         [](const ::testing::TestParamInfo<size_t> &p) {
                             return "Records" + std::to_string(p.param);
                         });

TEST_F(Sort, ATrailingPieceShorterThanARecordIsIgnored) {
    std::vector<Rec> v = random_records(7, 7);
    EXPECT_EQ(sort(bytes(v) + "ABCDEFGHIJKLMN"), 0);
    EXPECT_EQ(output(), sorted_bytes(v));
    ASSERT_EQ(dos_delete("OUT.DAT"), 0);
    std::vector<Rec> full = random_records(per_run(51200), 9);
    EXPECT_EQ(sort(bytes(full) + "AB"), 0);  // still one run
    EXPECT_FALSE(run_file());
}

// With 6144 bytes a run holds 408 records: two runs share the merge.
TEST_F(Sort, TheMergeTakesHigherIndicesFirstAndEqualRecordsByRun) {
    std::vector<Rec> v = random_records(2 * 408, 3);
    v[10] = rec("DUP.TXT", 3);
    v[20] = rec("SAME.TXT", 5, 'X');
    v[408 + 10] = rec("DUP.TXT", 9);
    v[408 + 20] = rec("SAME.TXT", 5, 'Y');
    dos_alloc_max(6144);
    ASSERT_EQ(sort(bytes(v)), 0);
    std::string o = output();
    EXPECT_EQ(o, sorted_bytes(v));
    auto at = [&](const Rec &r) { return o.find(bytes({r})); };
    EXPECT_LT(at(rec("DUP.TXT", 9)), at(rec("DUP.TXT", 3)));
    EXPECT_LT(at(rec("SAME.TXT", 5, 'X')), at(rec("SAME.TXT", 5, 'Y')));
    EXPECT_NE(at(rec("SAME.TXT", 5, 'Y')), std::string::npos);
    EXPECT_TRUE(run_file());
    EXPECT_EQ(run_file_size(), v.size() * NAME_RECORD_SIZE);
    expect_slots_empty();
}

TEST_F(Sort, ThirtyTwoFullRunsAreTheMostAMergeTakes) {
    std::vector<Rec> v = random_records(109184, 42);
    std::string in = bytes(v);
    ASSERT_EQ(sort(in), 0);
    EXPECT_EQ(output(), sorted_bytes(v));
    EXPECT_EQ(run_file_size(), in.size());
    EXPECT_EQ(read_file(host("IN.DAT")), in);  // the input is left alone
    EXPECT_EQ(out, "");
    expect_slots_empty();
}

// k = floor(records per buffer / (runs + 1)) - 100 below 1 for two runs:
// no pass can merge them, and no file is opened.
TEST_F(Sort, RunsThatNoPassCanMergeFailBeforeOpeningAFile) {
    dos_alloc_max(2048);
    std::vector<Rec> v = random_records(per_run(2048) + 1, 5);
    EXPECT_EQ(sort(bytes(v)), -1);
    EXPECT_EQ(out, NO_MERGE);
    EXPECT_FALSE(exists(host("OUT.DAT")));
    EXPECT_FALSE(exists(host("UNTWINE$.TM2")));
    EXPECT_EQ(run_file_size(), v.size() * NAME_RECORD_SIZE);
    expect_slots_empty();
}

// Records of either width, names from a small pool and zero tails, so that
// records comparing equal are equal bytes; and in every run one record of
// the same name and index whose tail names its run, so the order of equal
// records from different runs shows.
std::string records_of(size_t size, size_t n, size_t run, unsigned seed) {
    std::mt19937 gen(seed);
    std::string all;
    for (size_t i = 0; i < n; i++) {
        std::string r(size, '\0');
        unsigned char *p = (unsigned char *)r.data();
        if (i % run == run / 2) {
            record_put(p, size, "SAME.TXT", 40000 % (size == NAME_RECORD_SIZE ? 30000 : 70000));
            p[10] = (unsigned char)('A' + (i / run) % 26);
            p[11] = (unsigned char)('A' + (i / run) / 26);
        } else {
            char name[13];
            snprintf(name, sizeof name, "N%u.%c", (unsigned)(gen() % 500), "ABC"[gen() % 3]);
            int32_t dir = (int32_t)(gen() % (size == NAME_RECORD_SIZE ? 32767 : 70000));
            record_put(p, size, name, dir);
        }
        all += r;
    }
    return all;
}

std::string stable_sorted(const std::string &in, size_t size, record_compare_fn compare) {
    std::vector<std::string> v;
    for (size_t at = 0; at + size <= in.size(); at += size) v.push_back(in.substr(at, size));
    std::stable_sort(v.begin(), v.end(), [&](const std::string &a, const std::string &b) {
        return compare(a.data(), b.data()) < 0;
    });
    std::string s;
    for (auto &r : v) s += r;
    return s;
}

namespace {

struct PassCase {
    const char *name;
    size_t size, limit, records;
    bool passes;  // more than one merge: the second run file is used
};
void PrintTo(const PassCase &c, std::ostream *os) { *os << c.name; }

std::vector<PassCase> pass_cases() {
    const size_t n = per_run(6144), w = 6144 / WIDE_RECORD_SIZE - 1;
    return {
        {"Narrow3RunsLessOneRecord", NAME_RECORD_SIZE, 6144, 3 * n - 1, false},
        {"Narrow3Runs", NAME_RECORD_SIZE, 6144, 3 * n, false},
        {"Narrow4Runs", NAME_RECORD_SIZE, 6144, 3 * n + 1, true},   // 4 runs: 2, then 1 merge
        {"Narrow9Runs", NAME_RECORD_SIZE, 6144, 9 * n, true},       // 9: 3, then 1
        {"Narrow10Runs", NAME_RECORD_SIZE, 6144, 9 * n + 1, true},  // 10: 4, 2, then 1
        {"Narrow28Runs", NAME_RECORD_SIZE, 6144, 28 * n, true},     // 28: 10, 4, 2, then 1
        {"Narrow33RunsOf51200", NAME_RECORD_SIZE, 51200, 32 * per_run(51200) + 1, true},
        {"Wide2Runs", WIDE_RECORD_SIZE, 6144, 2 * w, false},
        {"Wide3Runs", WIDE_RECORD_SIZE, 6144, 2 * w + 1, true},
        {"Wide4Runs", WIDE_RECORD_SIZE, 6144, 4 * w, true},
        {"Wide5Runs", WIDE_RECORD_SIZE, 6144, 4 * w + 1, true},
        {"Wide29RunsOf51200", WIDE_RECORD_SIZE, 51200, 28 * (51200 / WIDE_RECORD_SIZE - 1) + 1,
         true},
    };
}

}  // namespace

// At the boundaries of one merge and of two passes.  With 6144 bytes a run
// holds 408 narrow records and a merge takes 3 runs; 360 wide records and
// 2 runs.  With 51200 bytes, 3412 narrow records and 32 runs.  An input
// beyond one merge of 51200 bytes would be given larger buffers: a limit of
// 51200 refuses them, so these passes are the ladder's.
struct SortPasses : Sort, ::testing::WithParamInterface<PassCase> {};

TEST_P(SortPasses, MergeRunsBeyondOneMerge) {
    const PassCase &c = GetParam();
    size_t run = c.limit / c.size - 1;
    record_compare_fn cmp = c.size == NAME_RECORD_SIZE ? compare_records : compare_wide_records;
    std::string in = records_of(c.size, c.records, run, (unsigned)c.records);
    write_file(host("IN.DAT"), in);
    dos_alloc_max(c.limit);
    Capture cap;
    int16_t r = sort_file("IN.DAT", "OUT.DAT", cmp, nullptr, c.size);
    cap.stop();
    ASSERT_EQ(r, 0) << c.size << " " << c.records;
    EXPECT_EQ(cap.out, "");
    std::string o = output();
    EXPECT_TRUE(o == stable_sorted(in, c.size, cmp)) << c.size << " " << c.records;
    EXPECT_EQ(o.size(), in.size());
    EXPECT_EQ(read_file(host("IN.DAT")), in);
    EXPECT_EQ(exists(host("UNTWINE$.TM2")), c.passes) << c.size << " " << c.records;
    expect_slots_empty();
    ASSERT_EQ(dos_delete("OUT.DAT"), 0);
    dos_delete("UNTWINE$.TMP");
    dos_delete("UNTWINE$.TM2");
}

INSTANTIATE_TEST_SUITE_P(Sort, SortPasses, ::testing::ValuesIn(pass_cases()), CaseName());

// Sorts in of records of this size under a limit on each allocation
// (0: none), the output read back; the sort must succeed silently.
std::string sorted_under(Sort &t, const std::string &in, size_t size, size_t limit) {
    record_compare_fn cmp = size == NAME_RECORD_SIZE ? compare_records : compare_wide_records;
    write_file(t.host("IN.DAT"), in);
    dos_alloc_max(limit);
    Capture cap;
    int16_t r = sort_file("IN.DAT", "OUT.DAT", cmp, nullptr, size);
    cap.stop();
    EXPECT_EQ(r, 0) << size << " " << in.size() / size;
    EXPECT_EQ(cap.out, "");
    return read_file(t.host("OUT.DAT"));
}

void remove_sort_files() {
    dos_delete("OUT.DAT");
    dos_delete("UNTWINE$.TMP");
    dos_delete("UNTWINE$.TM2");
}

namespace {

struct LargeCase {
    const char *name;
    size_t size, limit, records;
    bool run_file, passes;
};
void PrintTo(const LargeCase &c, std::ostream *os) { *os << c.name; }

std::vector<LargeCase> large_cases() {
    const size_t p = per_run(51200), q = 51200 / WIDE_RECORD_SIZE - 1;
    return {
        {"NarrowLadderOneMerge", NAME_RECORD_SIZE, 0, 32 * p, true,
         false},  // the ladder: one merge
        {"NarrowTwoLargeRuns", NAME_RECORD_SIZE, 0, 32 * p + 1, true, false},  // 20 pieces, 12
        {"NarrowTwoLargeRunsOf20Pieces", NAME_RECORD_SIZE, 0, 40 * p, true, false},
        {"NarrowThreeLargeRuns", NAME_RECORD_SIZE, 0, 40 * p + 1, true, false},        // one merge
        {"Narrow17RunsUnder128K", NAME_RECORD_SIZE, 131072, 32 * p + 1, true, false},  // 17 runs
        {"Narrow31RunsUnder128K", NAME_RECORD_SIZE, 131072, 31 * 2 * p, true, false},
        {"Narrow32RunsUnder128K", NAME_RECORD_SIZE, 131072, 31 * 2 * p + 1, true,
         true},  // 32: 2, then 1
        {"Narrow63RunsUnder128K", NAME_RECORD_SIZE, 131072, 62 * 2 * p + 1, true,
         true},  // 63: 3, then 1
        {"WideTwoLargeRuns", WIDE_RECORD_SIZE, 0, 28 * q + 1, true, false},
        {"WideTwoLargeRunsOf20Pieces", WIDE_RECORD_SIZE, 0, 40 * q, true, false},
        {"WideThreeLargeRuns", WIDE_RECORD_SIZE, 0, 40 * q + 1, true, false},
        {"Wide15RunsUnder128K", WIDE_RECORD_SIZE, 131072, 28 * q + 1, true, false},  // 15 runs
        {"Wide31RunsUnder128K", WIDE_RECORD_SIZE, 131072, 31 * 2 * q, true, false},
        {"Wide32RunsUnder128K", WIDE_RECORD_SIZE, 131072, 31 * 2 * q + 1, true, true},
    };
}

}  // namespace

// Beyond one merge of 51200 bytes the runs are larger: whole pieces of
// 3412 narrow or 3010 wide records (a run of 51200 bytes), as many as the
// run buffer of the ladder 1 MiB, 512 KiB, ... 128 KiB takes, and a merge
// takes 31 of them.  Under a limit of 128 KiB a run is 2 pieces, without
// one 20.  Whether the run file is kept and the second one made shows the
// runs' length and the merge's width.
struct LargeRuns : Sort, ::testing::WithParamInterface<LargeCase> {};

TEST_P(LargeRuns, AndMergesAtTheirBoundaries) {
    const LargeCase &c = GetParam();
    record_compare_fn cmp = c.size == NAME_RECORD_SIZE ? compare_records : compare_wide_records;
    size_t piece = 51200 / c.size - 1;
    std::string in = records_of(c.size, c.records, piece, (unsigned)c.records);
    std::string o = sorted_under(*this, in, c.size, c.limit);
    EXPECT_TRUE(o == stable_sorted(in, c.size, cmp)) << c.size << " " << c.records;
    EXPECT_EQ(o.size(), in.size());
    EXPECT_EQ(run_file(), c.run_file) << c.size << " " << c.records;
    EXPECT_EQ(exists(host("UNTWINE$.TM2")), c.passes) << c.size << " " << c.records;
    expect_slots_empty();
    remove_sort_files();
}

INSTANTIATE_TEST_SUITE_P(Sort, LargeRuns, ::testing::ValuesIn(large_cases()), CaseName());

namespace {

struct LadderBytesCase {
    const char *name;
    size_t size, limit, records;
};
void PrintTo(const LadderBytesCase &c, std::ostream *os) { *os << c.name; }

std::vector<LadderBytesCase> ladder_bytes_cases() {
    return {
        {"NarrowUnlimited", NAME_RECORD_SIZE, 0, 40 * per_run(51200) + 1000},
        {"NarrowUnder128K", NAME_RECORD_SIZE, 131072, 31 * 2 * per_run(51200) + 1},
        {"WideUnlimited", WIDE_RECORD_SIZE, 0, 40 * (51200 / WIDE_RECORD_SIZE - 1) + 1000},
        {"WideUnder128K", WIDE_RECORD_SIZE, 131072, 31 * 2 * (51200 / WIDE_RECORD_SIZE - 1) + 1},
    };
}

}  // namespace

// Records of few names and indices with tails of their own, so that qsort
// meets many equal records in every piece: the larger buffers give the
// very bytes the ladder's runs and passes give, whatever order qsort
// leaves equal records in.
struct LargeBuffers : Sort, ::testing::WithParamInterface<LadderBytesCase> {};

TEST_P(LargeBuffers, GiveTheLaddersBytes) {
    const LadderBytesCase &c = GetParam();
    std::mt19937 gen((unsigned)c.records);
    std::string in;
    for (size_t i = 0; i < c.records; i++) {
        std::string r(c.size, '\0');
        unsigned char *p = (unsigned char *)r.data();
        char name[4] = {(char)('A' + gen() % 3), 0, 0, 0};
        record_put(p, c.size, name, (int32_t)(gen() % 2));
        for (size_t j = 2; j < NAME_FIELD; j++) p[j] = (unsigned char)(1 + gen() % 255);
        in += r;
    }
    std::string large = sorted_under(*this, in, c.size, c.limit);
    remove_sort_files();
    std::string ladder = sorted_under(*this, in, c.size, 51200);
    EXPECT_TRUE(large == ladder) << c.size << " " << c.records;
    EXPECT_EQ(large.size(), in.size());
    expect_slots_empty();
    remove_sort_files();
}

INSTANTIATE_TEST_SUITE_P(Sort, LargeBuffers, ::testing::ValuesIn(ladder_bytes_cases()), CaseName());

// Large buffers that cannot be had fall back to the ladder, its messages
// and all: the run buffer without its scratch, the scratch without a
// merge's output buffer, a merge's output buffer without its runs'.
namespace {

struct LadderCase {
    const char *name;
    int successes;
    int16_t result;
    const char *printed;
};
void PrintTo(const LadderCase &c, std::ostream *os) { *os << c.name; }

const LadderCase LADDER_CASES[] = {
    {"NoAllocation", 0, -1, NO_BUFFER},       {"OnlyTheRunBuffer", 1, -1, NO_BUFFER},
    {"NoMergeOutputBuffer", 2, -1, NO_MERGE}, {"NoBufferForEveryRun", 4, -1, NO_MERGE},
    {"EnoughForTheMerge", 5, 0, ""},
};

}  // namespace

struct SortLadder : Sort, ::testing::WithParamInterface<LadderCase> {};

TEST_P(SortLadder, LargeBuffersRefusedFallBackToIt) {
    const LadderCase &c = GetParam();
    // two large runs: a run buffer, its scratch, the merge's output and two
    std::string in = records_of(NAME_RECORD_SIZE, 32 * per_run(51200) + 1, per_run(51200), 3);
    write_file(host("IN.DAT"), in);
    dos_alloc_fail_after(c.successes);
    EXPECT_EQ(sort_again(), c.result) << c.successes;
    EXPECT_EQ(out, c.printed) << c.successes;
    EXPECT_EQ(exists(host("OUT.DAT")), c.result == 0) << c.successes;
    expect_slots_empty();
    if (c.result == 0) {
        EXPECT_TRUE(output() == stable_sorted(in, NAME_RECORD_SIZE, compare_records));
    }
}

INSTANTIATE_TEST_SUITE_P(Sort, SortLadder, ::testing::ValuesIn(LADDER_CASES), CaseName());

namespace {

// A failed allocation of the merge and what it prints.
struct BufferCase {
    const char *name;
    int successes;
    const char *printed;
};
void PrintTo(const BufferCase &c, std::ostream *os) { *os << c.name; }

}  // namespace

// The merge's buffers are obtained once for all passes, each failure with
// its message.
struct SortPassBuffers : Sort, ::testing::WithParamInterface<BufferCase> {};

TEST_P(SortPassBuffers, FailAsTheMergeDoes) {
    const BufferCase &c = GetParam();
    std::string in = records_of(NAME_RECORD_SIZE, 3 * per_run(6144) + 1, per_run(6144), 1);
    write_file(host("IN.DAT"), in);
    dos_alloc_max(6144);
    dos_alloc_fail_after(c.successes);
    EXPECT_EQ(sort_again(), -1) << c.successes;
    EXPECT_EQ(out, c.printed) << c.successes;
    EXPECT_FALSE(exists(host("OUT.DAT")));
    EXPECT_FALSE(exists(host("UNTWINE$.TM2")));
    expect_slots_empty();
}

const BufferCase PASS_BUFFER_CASES[] = {
    {"NoMergeOutputBuffer", 1, NO_MERGE},
    {"NoBufferForTheFirstRun", 2, NO_BUFFER},
    {"NoBufferForTheLastRun", 4, NO_BUFFER},
};

INSTANTIATE_TEST_SUITE_P(Sort, SortPassBuffers, ::testing::ValuesIn(PASS_BUFFER_CASES), CaseName());

// The passes succeed with every buffer; their run file cannot be created:
// the sort fails.
TEST_F(Sort, PassesWhoseRunFileCannotBeMadeFail) {
    std::string in = records_of(NAME_RECORD_SIZE, 3 * per_run(6144) + 1, per_run(6144), 1);
    write_file(host("IN.DAT"), in);
    dos_alloc_max(6144);
    dos_alloc_fail_after(5);  // work buffer, output and 3 runs
    EXPECT_EQ(sort_again(), 0);
    EXPECT_EQ(output(), stable_sorted(in, NAME_RECORD_SIZE, compare_records));

    ASSERT_EQ(dos_delete("OUT.DAT"), 0);
    ASSERT_EQ(dos_delete("UNTWINE$.TM2"), 0);
    ASSERT_EQ(mkdir(host("UNTWINE$.TM2").c_str(), 0755), 0);
    dos_alloc_fail_after(-1);
    EXPECT_EQ(sort_again(), -1);
    EXPECT_FALSE(exists(host("OUT.DAT")));
    expect_slots_empty();
}

// The run offsets describe at most 49 runs; a 50th is never written.
TEST_F(Sort, FiftyRunsFailBeforeTheFiftiethIsWritten) {
    const size_t r = per_run(2048);
    dos_alloc_max(2048);
    std::vector<Rec> v = random_records(49 * r, 11);
    EXPECT_EQ(sort(bytes(v)), -1);  // 49 runs: the merge has no room
    EXPECT_EQ(out, NO_MERGE);
    expect_slots_empty();

    v = random_records(50 * r, 12);
    EXPECT_EQ(sort(bytes(v)), -1);
    EXPECT_EQ(out, NO_MERGE);
    // Input and run file stay open for the exit, which closes them once.
    EXPECT_NE(sort_in_file, nullptr);
    EXPECT_NE(sort_out_file, nullptr);
    close_sort_files();
    expect_slots_empty();
    close_sort_files();
    EXPECT_EQ(run_file_size(), 49 * r * NAME_RECORD_SIZE);
    EXPECT_FALSE(exists(host("OUT.DAT")));
}

// n refused sizes: the buffer is 51200 - 4096 n bytes.  Its run length
// shows in whether run_records records, and one more, make one run (the
// run file is renamed away) or two (it stays).
struct SortShrinkingBuffer : Sort, ::testing::WithParamInterface<int> {};

TEST_P(SortShrinkingBuffer, ByStepsOf4096) {
    const int n = GetParam();
    size_t size = 51200 - 4096 * (size_t)n;
    dos_alloc_max(size);
    std::vector<Rec> v = random_records(per_run(size), (unsigned)n);
    ASSERT_EQ(sort(bytes(v)), 0) << size;
    EXPECT_FALSE(run_file()) << size;
    EXPECT_EQ(output(), sorted_bytes(v)) << size;
    ASSERT_EQ(dos_delete("OUT.DAT"), 0);

    v.push_back(rec("ONE.MORE", 1));
    int16_t r = sort(bytes(v));
    EXPECT_TRUE(run_file()) << size;
    if (size == 2048) {
        EXPECT_EQ(r, -1);  // two runs of 135 cannot be merged
        EXPECT_EQ(out, NO_MERGE);
    } else {
        EXPECT_EQ(r, 0) << size;
        EXPECT_EQ(output(), sorted_bytes(v)) << size;
    }
    ASSERT_EQ(dos_delete("UNTWINE$.TMP"), 0);
    dos_delete("OUT.DAT");
}

INSTANTIATE_TEST_SUITE_P(Sort, SortShrinkingBuffer, ::testing::Range(0, 13),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return "Refused" + std::to_string(p.param);
                         });

struct SortNoBuffer : Sort, ::testing::WithParamInterface<int> {};

TEST_P(SortNoBuffer, OfAnySizeClosesBothFiles) {
    const int how = GetParam();
    if (how == 0)
        dos_alloc_max(2047);
    else
        dos_alloc_fail_after(0);
    EXPECT_EQ(sort(bytes(random_records(3, 1))), -1);
    EXPECT_EQ(out, NO_BUFFER);
    expect_slots_empty();
    EXPECT_FALSE(exists(host("OUT.DAT")));
    dos_alloc_max(0);
    dos_alloc_fail_after(-1);
}

INSTANTIATE_TEST_SUITE_P(Sort, SortNoBuffer, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(p.param == 0 ? "SmallerThan2048" : "NoAllocation");
                         });

// Two runs need the work buffer, the output buffer and one per run.
struct SortMergeBuffers : Sort, ::testing::WithParamInterface<BufferCase> {};

TEST_P(SortMergeBuffers, EachHaveTheirMessage) {
    const BufferCase &c = GetParam();
    std::vector<Rec> v = random_records(per_run(51200) + 1, 8);
    write_file(host("IN.DAT"), bytes(v));
    dos_alloc_fail_after(c.successes);
    EXPECT_EQ(sort_again(), -1) << c.successes;
    EXPECT_EQ(out, c.printed) << c.successes;
    EXPECT_FALSE(exists(host("OUT.DAT")));
    expect_slots_empty();
}

const BufferCase MERGE_BUFFER_CASES[] = {
    {"NoMergeOutputBuffer", 1, NO_MERGE},
    {"NoBufferForTheFirstRun", 2, NO_BUFFER},
    {"NoBufferForTheSecondRun", 3, NO_BUFFER},
};

INSTANTIATE_TEST_SUITE_P(Sort, SortMergeBuffers, ::testing::ValuesIn(MERGE_BUFFER_CASES),
                         CaseName());

TEST_F(Sort, TwoRunsMergeWithTheirFourBuffers) {
    std::vector<Rec> v = random_records(per_run(51200) + 1, 8);
    write_file(host("IN.DAT"), bytes(v));
    dos_alloc_fail_after(4);
    EXPECT_EQ(sort_again(), 0);
    EXPECT_EQ(output(), sorted_bytes(v));
}

TEST_F(Sort, AnExistingOutputStopsTheRenameButNotTheMerge) {
    write_file(host("OUT.DAT"), "old");
    std::vector<Rec> one = random_records(10, 1);
    EXPECT_EQ(sort(bytes(one)), -1);  // a rename never replaces
    EXPECT_EQ(output(), "old");
    EXPECT_EQ(run_file_size(), 10u * NAME_RECORD_SIZE);
    EXPECT_EQ(out, "");
    expect_slots_empty();

    write_file(host("OUT.DAT"), std::string(100000, 'z'));
    std::vector<Rec> two = random_records(per_run(51200) + 5, 2);
    EXPECT_EQ(sort(bytes(two)), 0);
    EXPECT_EQ(output(), sorted_bytes(two));
}

TEST_F(Sort, MissingInputAndAFullDiskFail) {
    EXPECT_EQ(sort_again(), -1);  // no IN.DAT
    EXPECT_EQ(out, "");
    EXPECT_FALSE(run_file());
    expect_slots_empty();

    write_file(host("IN.DAT"), bytes(random_records(2000, 4)));
    {
        FileSizeLimit limit(10000);
        EXPECT_EQ(sort_again(), -1);  // the run is written incompletely
    }
    EXPECT_EQ(out, "");
    EXPECT_NE(sort_in_file, nullptr);
    EXPECT_NE(sort_out_file, nullptr);
    close_sort_files();
    expect_slots_empty();
    EXPECT_FALSE(exists(host("OUT.DAT")));
}

// With a check every record read back is checked, from the input and from
// the run file alike: the first that fails it names its file and number
// and fails the sort.
static int g_checks, g_fail_at;
static int check_counted(const unsigned char *rec) {
    return ++g_checks == g_fail_at || rec[0] == '!' ? -1 : 0;
}

TEST_F(Sort, EveryRecordReadBackIsChecked) {
    std::vector<Rec> v = random_records(2 * 408, 5);
    g_checks = 0;
    g_fail_at = 0;
    dos_alloc_max(6144);
    write_file(host("IN.DAT"), bytes(v));
    Capture c;
    EXPECT_EQ(sort_file("IN.DAT", "OUT.DAT", compare_records, check_counted), 0);
    c.stop();
    EXPECT_EQ(g_checks, 2 * 2 * 408);  // each record read twice: input, run file
    EXPECT_EQ(output(), sorted_bytes(v));
}

namespace {

struct CheckedCase {
    const char *name;
    int bad_input, fail_at;
    std::string err;
};
void PrintTo(const CheckedCase &c, std::ostream *os) { *os << c.name; }

const CheckedCase CHECKED_CASES[] = {
    {"InTheInput", 500, 0, " UNTWINE Error - IN.DAT: record 501 is not one this run wrote.\n"},
    {"InTheRunFile", 0, 2 * 408 + 1,
     " UNTWINE Error - UNTWINE$.TMP: record 1 is not one this run wrote.\n"},
};

}  // namespace

struct SortChecked : Sort, ::testing::WithParamInterface<CheckedCase> {};

TEST_P(SortChecked, ARecordThatFailsEndsTheSort) {
    const CheckedCase &k = GetParam();
    std::vector<Rec> v = random_records(2 * 408, 5);
    dos_alloc_max(6144);
    std::vector<Rec> w = v;
    if (k.bad_input) w[(size_t)k.bad_input] = rec("!BAD", 0);
    write_file(host("IN.DAT"), bytes(w));
    write_file(host("OUT.DAT"), "old");
    g_checks = 0;
    g_fail_at = k.fail_at;
    Capture c2;
    EXPECT_EQ(sort_file("IN.DAT", "OUT.DAT", compare_records, check_counted), -1);
    c2.stop();
    EXPECT_EQ(c2.err, k.err);
    EXPECT_EQ(c2.out, "");
    close_sort_files();
}

INSTANTIATE_TEST_SUITE_P(Sort, SortChecked, ::testing::ValuesIn(CHECKED_CASES), CaseName());
