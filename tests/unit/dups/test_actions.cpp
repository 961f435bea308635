// test_actions.cpp - delete, update and rename on a hand-made group: the
// refusals (unusable copies, items and names too long, numbers out of any
// range) and the failures the platform reports.
#include "group_fixture.h"

#include "log/log.h"
#include "host_calls.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// The 34 blanks after the carriage return cover the 29 characters of the prompt, so the line is
// empty once a key is taken.
const std::string PRESS = " Press any key to continue...\r" + std::string(34, ' ') + "\n";

}  // namespace

// \G1 .. \G5 each hold F.TXT ("copy k\n"); entry 5 is empty.
struct Actions : GroupFixture {
    std::string out, err;
    void SetUp() override {
        GroupFixture::SetUp();
        // None of \G1 to \G5 exists yet, so set_dirs finds no directory to hold here; set_group
        // holds them again once the copies are written.
        set_dirs({"\\G1", "\\G2", "\\G3", "\\G4", "\\G5", "<null>"});
        for (int k = 1; k <= 5; k++) write_file(host(k), "copy " + std::to_string(k) + "\n");
    }
    // k counts from 1 as instance numbers do, while set_group takes table entries from 0: host(1)
    // is the copy of entry 0.
    std::string host(int k) { return tree.at("C/G" + std::to_string(k) + "/F.TXT"); }
    // Each call replaces out and err, so a test checks them before it acts again. Capture fills
    // its strings only in stop(), which therefore comes before they are copied. With an empty
    // input the key pause returns at the end of input.
    void act(const char *input, const std::function<void()> &fn) {
        con_test_input(input);
        Capture c;
        fn();
        c.stop();
        out = c.out;
        err = c.err;
    }
};

// Numbers keep their meaning until the whole list is done: after 2 has gone, 4 is still \G4 and
// not the fourth of those left. The second 4 finds its copy already deleted and is refused, and 5
// is still reached.
TEST_F(Actions, DeleteNumbersReferToTheListingShown) {
    set_group("F.TXT", {0, 1, 2, 3, 4});
    act("", [&] { delete_instances(&grp, &state, "2,4,1,4,5"); });
    EXPECT_EQ(out, " Delete \\G2\\F.TXT.\n \\G2\\F.TXT deleted.\n"
                   " Delete \\G4\\F.TXT.\n \\G4\\F.TXT deleted.\n"
                   " Delete \\G1\\F.TXT.\n \\G1\\F.TXT deleted.\n"
                   " 4: Invalid instance number.\n"
                   " Delete \\G5\\F.TXT.\n \\G5\\F.TXT deleted.\n" +
                       PRESS);
    EXPECT_EQ(group(), std::vector<int32_t>{2});
    EXPECT_TRUE(exists(host(3)));
    for (int k : {1, 2, 4, 5}) EXPECT_FALSE(exists(host(k))) << k;
}

TEST_F(Actions, UnusableCopiesAreShownButNeverActedOn) {
    set_group("F.TXT", {0, 5, 1});

    act("", [&] { delete_instances(&grp, &state, "2,1"); });
    EXPECT_EQ(out, " 2: No usable path for this copy: nothing done.\n"
                   " Delete \\G1\\F.TXT.\n \\G1\\F.TXT deleted.\n" +
                       PRESS);
    // The finished deletion closed the gap: from here instance 1 is the empty entry and instance 2
    // is \G2.
    EXPECT_EQ(group(), (std::vector<int32_t>{5, 1}));

    // Here the source itself has no path, so the update ends before its heading and never looks at
    // the list.
    act("", [&] { update_instances(&grp, &state, "2", 1); });
    EXPECT_EQ(out, " 1: No usable path for this copy: nothing done.\n" + PRESS);

    act("", [&] { update_instances(&grp, &state, "1,2", 2); });
    EXPECT_EQ(out, " Updating according to \\G2\\F.TXT.\n"
                   " 1: No usable path for this copy: nothing done.\n"
                   " You cannot update the file by itself!\n" +
                       PRESS);

    // The refusal comes before the question for a name, so the prompt is missing from the output.
    act("NEW.TXT", [&] { rename_instance(&grp, &state, 1); });
    EXPECT_EQ(out, " 1: No usable path for this copy: nothing done.\n" + PRESS);
    EXPECT_EQ(group(), (std::vector<int32_t>{5, 1}));
    EXPECT_FALSE(exists(tree.at("C/NEW.TXT")));
}

TEST_F(Actions, ItemsTooLongAreRefusedAndTheOthersDone) {
    set_group("F.TXT", {0, 1, 2});
    std::string list = "1," + std::string(ITEM_MAX + 1, '2') + ",3";
    act("", [&] { delete_instances(&grp, &state, list.c_str()); });
    EXPECT_EQ(out, " Delete \\G1\\F.TXT.\n \\G1\\F.TXT deleted.\n"
                   " 22222222222222222222...: Item too long.\n"
                   " Delete \\G3\\F.TXT.\n \\G3\\F.TXT deleted.\n" +
                       PRESS);
    EXPECT_TRUE(exists(host(2)));

    // A new group of two: instance 1 is \G2 and the source, instance 2, is \G4. Were the overlong
    // item cut short and read as 1, \G2 would be overwritten.
    set_group("F.TXT", {1, 3});
    list = std::string(ITEM_MAX + 1, '1');
    act("", [&] { update_instances(&grp, &state, list.c_str(), 2); });
    EXPECT_EQ(out, " Updating according to \\G4\\F.TXT.\n"
                   " 11111111111111111111...: Item too long.\n" +
                       PRESS);
    EXPECT_EQ(read_file(host(2)), "copy 2\n");
}

// Cut to 16 bits, 65537 and -65535 would both become 1 and delete \G1; 70000 would become 4464.
// The last item shows that letters after a number are ignored: 2x is 2.
TEST_F(Actions, NumbersBeyondSixteenBitsNeverWrapOntoACopy) {
    set_group("F.TXT", {0, 1, 2});
    act("", [&] { delete_instances(&grp, &state, "65537,-65535,70000,2x"); });
    EXPECT_EQ(out, " 65537: Invalid instance number.\n"
                   " -65535: Invalid instance number.\n"
                   " 70000: Invalid instance number.\n"
                   " Delete \\G2\\F.TXT.\n \\G2\\F.TXT deleted.\n" +
                       PRESS);
    EXPECT_TRUE(exists(host(1)));
    EXPECT_TRUE(exists(host(3)));
}

TEST_F(Actions, AFailedDeletionKeepsTheCopy) {
    // The copy is made read-only before set_group, so that the listing records the file as it is
    // when the deletion is tried.
    write_file(host(2), "copy 2\n", 0444);
    set_group("F.TXT", {0, 1, 2});
    state.options.flags = OPT_CONFIRM;
    act("y\n", [&] { delete_instances(&grp, &state, "2"); });
    EXPECT_EQ(out, " Delete \\G2\\F.TXT.\n Are you sure? [y/n] (default is [n]) y\b\n" + PRESS);
    EXPECT_EQ(err, "\\G2\\F.TXT: Permission denied\n");
    EXPECT_TRUE(exists(host(2)));
    EXPECT_EQ(group(), (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(Actions, AFailedCopyIsNotReportedAsDone) {
    set_group("F.TXT", {0, 1, 2});
    // The removal must follow set_group: the group still lists the source, and the copying itself
    // has to discover that it is gone.
    unlink(host(1).c_str());  // the source went away after the search
    act("", [&] { update_instances(&grp, &state, "2,3", 1); });
    EXPECT_EQ(out, " Updating according to \\G1\\F.TXT.\n" + PRESS);
    // reported under the source's name: the destinations are still there
    EXPECT_EQ(err, "\\G1\\F.TXT: No such file or directory\n"
                   "\\G1\\F.TXT: No such file or directory\n");
    EXPECT_EQ(read_file(host(2)), "copy 2\n");
    EXPECT_EQ(read_file(host(3)), "copy 3\n");
}

TEST_F(Actions, NewNamesTooLongOrMissingRenameNothing) {
    set_group("F.TXT", {0, 1, 2});
    // With the backslash this is NEW_NAME_MAX + 1 characters, one more than the answer may hold;
    // fits below has exactly NEW_NAME_MAX.
    std::string over = "\\" + std::string(NEW_NAME_MAX, 'N');
    act(over.c_str(), [&] { rename_instance(&grp, &state, 1); });
    EXPECT_EQ(out, " New name (including path) ?  New name too long: nothing renamed.\n" + PRESS);
    EXPECT_EQ(err, "");

    act("", [&] { rename_instance(&grp, &state, 1); });  // end of input: an empty name
    EXPECT_EQ(out, " New name (including path) ? " + PRESS);
    EXPECT_EQ(err, "");
    EXPECT_EQ(group(), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(exists(host(1)));

    // A name that fits the answer but not a path: the platform refuses it.
    std::string fits = "\\" + std::string(NEW_NAME_MAX - 1, 'N');
    act(fits.c_str(), [&] { rename_instance(&grp, &state, 1); });
    EXPECT_EQ(out, " New name (including path) ? " + PRESS);
    // Only the start of the message is compared, the name and a colon; the reason after it is left
    // open.
    EXPECT_EQ(err.rfind(fits + ": ", 0), 0u) << err;
    EXPECT_TRUE(exists(host(1)));
}

TEST_F(Actions, ARelativeNewNameIsTakenFromTheRoot) {
    set_group("F.TXT", {0, 1, 2});
    // The current directory is neither the root nor the copy's own, so the three possible places
    // for MOVED.TXT can be told apart.
    ASSERT_EQ(dos_chdir("\\G3"), 0);
    act("MOVED.TXT\n", [&] { rename_instance(&grp, &state, 1); });
    EXPECT_EQ(out, " New name (including path) ?  Renamed \\G1\\F.TXT to MOVED.TXT.\n" + PRESS);
    EXPECT_EQ(read_file(tree.at("C/MOVED.TXT")), "copy 1\n");
    EXPECT_FALSE(exists(host(1)));
    EXPECT_FALSE(exists(tree.at("C/G3/MOVED.TXT")));
    EXPECT_EQ(group(), (std::vector<int32_t>{1, 2}));
}

// A log line that cannot be written, answered y (Enter here): the action
// has been done, and the caller is told to end the run; nothing more is
// done or printed, not even the key pause.
TEST_F(Actions, AFailedLogLineAnsweredYesStopsTheAction) {
    const std::string warning = " UNTWINE - Warning: Unable to write to log-file\n"
                                " Abort program [y/n] (default is y) ? \n";
    state.options.flags = OPT_LOG;
    set_group("F.TXT", {0, 1, 2});

    // From here every flush through the platform fails, until the listener puts the host's calls
    // back after the test.
    log_file = full_disk_file("FULL.LOG");
    ASSERT_NE(log_file, nullptr);
    int r = 0;
    act("\n", [&] { r = delete_instances(&grp, &state, "1,2"); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, " Delete \\G1\\F.TXT.\n \\G1\\F.TXT deleted.\n" + warning);
    EXPECT_FALSE(exists(host(1)));
    EXPECT_TRUE(exists(host(2)));
    // Answering yes leaves logging switched on, so the rename below meets the same failure.
    EXPECT_EQ(state.options.flags, OPT_LOG);

    // The interrupted deletion left the numbers as they were, so instance 2 is still \G2. The
    // script ends after the name, and the end of input counts as the default y. The file is
    // renamed, but the line reporting it is not printed.
    act("NEW.TXT\n", [&] { r = rename_instance(&grp, &state, 2); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, " New name (including path) ? " + warning);
    EXPECT_EQ(read_file(tree.at("C/NEW.TXT")), "copy 2\n");
    close_log();
}
