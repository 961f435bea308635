// test_listitem.cpp - splitting instance lists, removing instances, and the
// full path of an instance.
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
    do {
        int too_long = -1;
        memset(item, 'x', sizeof item);
        rest = next_list_item(rest, item, ',', &too_long);
        out.push_back({item, too_long});
    } while (rest != nullptr);
    return out;
}

}  // namespace

TEST(ListItem, SplitsAtEveryComma) {
    using V = std::vector<std::pair<std::string, int>>;
    struct Case {
        std::string list;
        V items;
    } cases[] = {
        {"", {{"", 0}}},
        {"1", {{"1", 0}}},
        {"1,3", {{"1", 0}, {"3", 0}}},
        {"1,", {{"1", 0}, {"", 0}}},
        {",", {{"", 0}, {"", 0}}},
        {"2,,x7", {{"2", 0}, {"", 0}, {"x7", 0}}},
        {"1,10,13,2,15", {{"1", 0}, {"10", 0}, {"13", 0}, {"2", 0}, {"15", 0}}},
    };
    for (auto &c : cases) EXPECT_EQ(split(c.list), c.items) << c.list;
}

TEST(ListItem, RefusesAnItemTooLongAndGoesOn) {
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

    auto c = split(over);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], std::make_pair(std::string(), 1));
}

TEST(ListItem, FlagIsOptionalAndRestPointsPastTheSeparator) {
    char item[ITEM_MAX + 1];
    const char *text = "12;4";
    const char *rest = next_list_item(text, item, ';', nullptr);
    EXPECT_STREQ(item, "12");
    EXPECT_EQ(rest, text + 3);
    EXPECT_EQ(next_list_item(rest, item, ';', nullptr), nullptr);
    EXPECT_STREQ(item, "4");
}

TEST(DropInstance, RemovesOneEntryKeepingTheOrder) {
    struct Case {
        std::vector<int32_t> list;
        int16_t index;
        std::vector<int32_t> want;
    } cases[] = {
        {{5, 6, 7}, 0, {6, 7}},
        {{5, 6, 7}, 1, {5, 7}},
        {{5, 6, 7}, 2, {5, 6}},
        {{9}, 0, {}},
        // out of range: nothing changes
        {{5, 6, 7}, 3, {5, 6, 7}},
        {{5, 6, 7}, -1, {5, 6, 7}},
        {{}, 0, {}},
    };
    for (auto &c : cases) {
        int32_t buf[GROUP_MAX + 1];
        for (size_t i = 0; i < c.list.size(); i++) buf[i] = c.list[i];
        buf[c.list.size()] = 99;  // guard just past the end
        int16_t count = (int16_t)c.list.size();
        drop_instance(buf, &count, c.index);
        EXPECT_EQ(std::vector<int32_t>(buf, buf + count), c.want)
            << "index " << c.index;
        EXPECT_EQ(buf[c.list.size()], 99);
    }
}

TEST(DropInstance, FullGroupLastAndFirst) {
    int32_t buf[GROUP_MAX];
    for (int i = 0; i < GROUP_MAX; i++) buf[i] = i;
    int16_t count = GROUP_MAX;
    drop_instance(buf, &count, GROUP_MAX - 1);
    drop_instance(buf, &count, 0);
    ASSERT_EQ(count, GROUP_MAX - 2);
    for (int i = 0; i < count; i++) EXPECT_EQ(buf[i], i + 1);
}

using InstancePath = GroupFixture;

TEST_F(InstancePath, JoinsTheDirectoryAndTheGroupName) {
    std::string long_dir = "\\" + std::string(75, 'L');    // joined: 82
    std::string deep_dir = "\\" + std::string(993, 'D');   // joined: 1 000
    set_dirs({"\\", "\\DOS", "<null>", long_dir, "\\SUB\\", deep_dir});
    set_group("A.TXT", {0, 1, 2, 3, 4, -1, 6, 5});

    struct Case {
        int16_t k;
        int rc;
        std::string path;
    } cases[] = {
        {1, 0, "\\A.TXT"},
        {2, 0, "\\DOS\\A.TXT"},
        {3, -1, ""},  // empty directory entry: never joined
        {4, 0, long_dir + "\\A.TXT"},
        {5, 0, "\\SUB\\A.TXT"},
        {6, -1, ""},  // damaged index below the table
        {7, -1, ""},  // index past dir_count
        {8, 0, deep_dir + "\\A.TXT"},
        {0, -1, ""},
        {9, -1, ""},
        {-3, -1, ""},
    };
    for (auto &c : cases) {
        std::string out = "left from before";
        EXPECT_EQ(instance_path(&grp, c.k, &out), c.rc) << c.k;
        EXPECT_EQ(out, c.path) << c.k;
    }
    EXPECT_EQ(cases[7].path.size(), 1000u);
    EXPECT_STREQ(instance_dir(&grp, 2), "\\DOS");
    EXPECT_STREQ(instance_dir(&grp, 4), long_dir.c_str());
    EXPECT_EQ(instance_dir(&grp, 3), nullptr);
    EXPECT_EQ(instance_dir(&grp, 7), nullptr);
}
