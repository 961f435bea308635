// test_listitem.cpp - splitting instance lists, removing instances, and the
// full path of an instance.
#include "case_name.h"
#include "group_fixture.h"

#include "walk/walk.h"

#include <string>
#include <vector>

namespace {

// Every item of a list and whether it was refused as too long.
std::vector<std::pair<std::string, int>> split(const std::string &list) {
    std::vector<std::pair<std::string, int>> out;
    char item[ITEM_MAX + 1];
    const char *rest = list.c_str();
    // The body runs before the test because a list always has at least one item, even with no text
    // in it. A null result marks the item just read as the last.
    do {
        // Neither 0 nor 1, so a flag that next_list_item fails to set shows up in the comparison.
        int too_long = -1;
        // Leaves no terminator in the buffer, so next_list_item has to end each item itself, an
        // empty or refused one included.
        memset(item, 'x', sizeof item);
        rest = next_list_item(rest, item, ',', &too_long);
        out.push_back({item, too_long});
    } while (rest != nullptr);
    return out;
}

}  // namespace

namespace {

using V = std::vector<std::pair<std::string, int>>;

struct SplitCase {
    const char *name;
    std::string list;
    V items;
};
void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

// A list has one item more than it has commas: "1," gives "1" and an empty item, and "2,,x7" gives
// three. Items are split, not judged, so x7 passes through unchanged.
std::vector<SplitCase> split_cases() {
    return {
        {"Empty", "", {{"", 0}}},
        {"OneItem", "1", {{"1", 0}}},
        {"TwoItems", "1,3", {{"1", 0}, {"3", 0}}},
        {"TrailingComma", "1,", {{"1", 0}, {"", 0}}},
        {"CommaAlone", ",", {{"", 0}, {"", 0}}},
        {"EmptyItemBetween", "2,,x7", {{"2", 0}, {"", 0}, {"x7", 0}}},
        {"FiveItems", "1,10,13,2,15", {{"1", 0}, {"10", 0}, {"13", 0}, {"2", 0}, {"15", 0}}},
    };
}

}  // namespace

struct ListItemSplit : ::testing::TestWithParam<SplitCase> {};

TEST_P(ListItemSplit, AtEveryComma) {
    const SplitCase &c = GetParam();
    EXPECT_EQ(split(c.list), c.items) << c.list;
}

INSTANTIATE_TEST_SUITE_P(ListItem, ListItemSplit, ::testing::ValuesIn(split_cases()), CaseName());

TEST(ListItem, RefusesAnItemTooLongAndGoesOn) {
    // ITEM_MAX counts characters without the terminator, hence the buffers of ITEM_MAX + 1. An
    // item of exactly that length is taken, and one more character refuses it.
    std::string fits(ITEM_MAX, '7');
    std::string over(ITEM_MAX + 1, '7');

    auto a = split(fits + ",2");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], std::make_pair(fits, 0));
    EXPECT_EQ(a[1], std::make_pair(std::string("2"), 0));

    // The refused item is left empty; the rest after it is still found.
    auto b = split("1," + over + ",3");
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[1], std::make_pair(std::string(), 1));
    EXPECT_EQ(b[2], std::make_pair(std::string("3"), 0));

    // With no separator after the refused item, the end of the list must still be found, or
    // split() would not stop.
    auto c = split(over);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], std::make_pair(std::string(), 1));
}

TEST(ListItem, FlagIsOptionalAndRestPointsPastTheSeparator) {
    char item[ITEM_MAX + 1];
    const char *text = "12;4";
    const char *rest = next_list_item(text, item, ';', nullptr);
    EXPECT_STREQ(item, "12");
    // The separator is at offset 2, so the rest starts at 3, on the 4. The result points into the
    // caller's text, which must therefore outlive the walk through the list.
    EXPECT_EQ(rest, text + 3);
    // Null says that nothing follows, not that nothing was read: item has been filled with the 4.
    EXPECT_EQ(next_list_item(rest, item, ';', nullptr), nullptr);
    EXPECT_STREQ(item, "4");
}

namespace {

struct DropCase {
    const char *name;
    std::vector<int32_t> list;
    // Counted from 0, unlike the instance numbers the user types, which start at 1.
    int16_t index;
    std::vector<int32_t> want;
};
void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

std::vector<DropCase> drop_cases() {
    return {
        {"First", {5, 6, 7}, 0, {6, 7}},
        {"Middle", {5, 6, 7}, 1, {5, 7}},
        {"Last", {5, 6, 7}, 2, {5, 6}},
        {"TheOnlyOne", {9}, 0, {}},
        // out of range: nothing changes
        {"PastTheEnd", {5, 6, 7}, 3, {5, 6, 7}},
        {"Negative", {5, 6, 7}, -1, {5, 6, 7}},
        {"EmptyList", {}, 0, {}},
    };
}

}  // namespace

struct DropInstance : ::testing::TestWithParam<DropCase> {};

TEST_P(DropInstance, RemovesOneEntryKeepingTheOrder) {
    const DropCase &c = GetParam();
    // Room for 15 entries at most, since the guard takes one place after the list.
    int32_t buf[16];
    for (size_t i = 0; i < c.list.size(); i++) buf[i] = c.list[i];
    buf[c.list.size()] = 99;  // guard just past the end
    int32_t count = (int32_t)c.list.size();
    drop_instance(buf, &count, c.index);
    EXPECT_EQ(std::vector<int32_t>(buf, buf + count), c.want) << "index " << c.index;
    // The guard must survive a removal at any place, including the last, and calls that change
    // nothing.
    EXPECT_EQ(buf[c.list.size()], 99);
}

INSTANTIATE_TEST_SUITE_P(ListItem, DropInstance, ::testing::ValuesIn(drop_cases()), CaseName());

// A group grows as far as memory goes, past any old limit, and its copies
// leave it in any place with what they were shown as.
TEST(DropInstance, ALargeGroupLastAndFirst) {
    struct dup_group g;
    // More than the 32767 a signed 16-bit count or index can hold.
    const int32_t n = 40000;
    for (int32_t i = 0; i < n; i++) {
        ASSERT_EQ(add_copy(&g, i), 0);
        // Marks each copy with its own directory index, so the checks below notice if dir and
        // shown are not shifted together.
        g.shown[i].ino = (uint64_t)i;
    }
    // The last entry has nothing to move, the first moves all the others. Directories 1 to 39998
    // remain, so entry i must hold i + 1.
    drop_copy(&g, n - 1);
    drop_copy(&g, 0);
    ASSERT_EQ(g.count, n - 2);
    for (int32_t i = 0; i < g.count; i++) {
        EXPECT_EQ(g.dir[i], i + 1);
        EXPECT_EQ(g.shown[i].ino, (uint64_t)(i + 1));
    }
    free_group(&g);
    EXPECT_EQ(g.count, 0);
}

using InstancePath = GroupFixture;

namespace {

struct PathCase {
    const char *name;
    // The number as the user types it, from 1. Zero, negative numbers and those past the group are
    // refused.
    int16_t k;
    int rc;
    std::string path;
};
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

std::vector<PathCase> path_cases() {
    std::string long_dir = "\\" + std::string(75, 'L');   // joined: 82
    std::string deep_dir = "\\" + std::string(993, 'D');  // joined: 1 000
    return {
        {"Root", 1, 0, "\\A.TXT"},
        {"ADirectory", 2, 0, "\\DOS\\A.TXT"},
        {"AnEmptyEntry", 3, -1, ""},  // empty directory entry: never joined
        {"PastEighty", 4, 0, long_dir + "\\A.TXT"},
        {"ATrailingBackslash", 5, 0, "\\SUB\\A.TXT"},
        {"ADamagedIndex", 6, -1, ""},        // damaged index below the table
        {"AnIndexPastTheTable", 7, -1, ""},  // index past dir_count
        {"AThousandCharacters", 8, 0, deep_dir + "\\A.TXT"},
        {"NumberZero", 0, -1, ""},
        {"NumberPastTheGroup", 9, -1, ""},
        {"NegativeNumber", -3, -1, ""},
    };
}

}  // namespace

struct InstancePaths : InstancePath, ::testing::WithParamInterface<PathCase> {};

TEST_P(InstancePaths, JoinTheDirectoryAndTheGroupName) {
    const PathCase &c = GetParam();
    std::string long_dir = "\\" + std::string(75, 'L');   // joined: 82
    std::string deep_dir = "\\" + std::string(993, 'D');  // joined: 1 000
    set_dirs({"\\", "\\DOS", "<null>", long_dir, "\\SUB\\", deep_dir});
    // Copy k has the k-th index here: copy 3 meets the empty entry, copy 6 has -1, copy 7 has 6,
    // one past the table, and copy 8 has the 994-character path.
    set_group("A.TXT", {0, 1, 2, 3, 4, -1, 6, 5});
    // Old text in out shows whether a refused number clears it; a caller could otherwise take an
    // earlier path for this one.
    std::string out = "left from before";
    EXPECT_EQ(instance_path(&grp, c.k, &out), c.rc) << c.k;
    EXPECT_EQ(out, c.path) << c.k;
}

INSTANTIATE_TEST_SUITE_P(InstancePath, InstancePaths, ::testing::ValuesIn(path_cases()),
                         CaseName());

TEST_F(InstancePath, TheDirectoryOfACopy) {
    std::string long_dir = "\\" + std::string(75, 'L');   // joined: 82
    std::string deep_dir = "\\" + std::string(993, 'D');  // joined: 1 000
    set_dirs({"\\", "\\DOS", "<null>", long_dir, "\\SUB\\", deep_dir});
    set_group("A.TXT", {0, 1, 2, 3, 4, -1, 6, 5});
    EXPECT_EQ((deep_dir + "\\A.TXT").size(), 1000u);
    // The directory comes back as the table holds it, without the group's name.
    EXPECT_STREQ(instance_dir(&grp, 2), "\\DOS");
    EXPECT_STREQ(instance_dir(&grp, 4), long_dir.c_str());
    // Null covers both an entry without a path and, for copy 7, an index past the table, so
    // callers have to check before using the text.
    EXPECT_EQ(instance_dir(&grp, 3), nullptr);
    EXPECT_EQ(instance_dir(&grp, 7), nullptr);
}
