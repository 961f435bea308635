// test_groups.cpp - read_groups over hand-made sorted files, and the group
// dialogue driven by scripted console input.
#include "case_name.h"
#include "group_fixture.h"

#include <string>
#include <vector>

namespace {

const char PROMPT[] = " [h]elp [i]gnore [u]pdate [d]el [r]en [a]gain [q]uit (Default: [i]) ? ";
// The 34 blanks after the carriage return overwrite the 29 characters of the message before the
// line ends. Tests match this whole text, so a changed blank count fails them even where the
// screen looks the same.
const std::string PRESS = " Press any key to continue...\r" + std::string(34, ' ') + "\n";
const char MON_SEP_05[] = "Mon Sep 05 14:03:09 1994";
const time_t T_1994 = 778773789;  // Mon Sep 05 14:03:09 1994 UTC

// The name stands between "< " and " >", so counting this text counts the listings of exactly one
// name, and a relisted group counts again.
std::string header(const std::string &name) {
    return " Duplicate file < " + name + " > was found at:\n\n";
}

// Three digits keep the names at equal width up to 999, so number order and text order agree and
// no name is the start of another. 7 gives \D007.
std::string dir_name(int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "\\D%03d", i);
    return buf;
}

}  // namespace

struct ReadGroups : GroupFixture {
    // Scripts the console, captures both streams around read_groups and hands back its result. The
    // streams are copied after stop() and replace those of the run before, while grp and state
    // carry over, so a second run in one test also shows what read_groups resets by itself.
    int16_t run(const char *input) {
        con_test_input(input);
        Capture c;
        int16_t rc = read_groups(&grp, &state);
        c.stop();
        out = c.out;
        err = c.err;
        return rc;
    }
    std::string out, err;
    // n directories \D000.. and a name found in each, in sorted order
    // (higher directory numbers first).
    std::vector<std::pair<std::string, int>> copies(const std::string &name, int n) {
        std::vector<std::pair<std::string, int>> recs;
        // Counts down, so for n = 3 the records carry directories 2, 1, 0. Listing number k then
        // belongs to directory n - k.
        for (int i = n - 1; i >= 0; i--) recs.push_back({name, i});
        return recs;
    }
    // Table entry i is dir_name(i), so a record's directory index can be turned straight into the
    // path expected in the listing.
    void many_dirs(int n) {
        std::vector<std::string> d;
        for (int i = 0; i < n; i++) d.push_back(dir_name(i));
        set_dirs(d);
    }
};

TEST_F(ReadGroups, EmptyFileAndSingleNamesGiveNoDialogue) {
    set_dirs({"\\", "\\A"});
    write_sorted({});
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(out, "");

    // B.TXT and B.TXU are neighbours that differ in the last letter alone, and A.TXT shares its
    // directory with B.TXT. Neither makes a group: the whole name has to match.
    write_sorted({{"A.TXT", 1}, {"B.TXT", 1}, {"B.TXU", 0}, {"C", 0}});
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(work_files[WORK_SORTED].stream, nullptr);
}

// No sorted file is written first. The failure shows up on both streams: the fixed message on the
// console, and a report naming the file on the error stream.
TEST_F(ReadGroups, MissingSortedFileFails) {
    EXPECT_EQ(run(""), -1);
    EXPECT_EQ(out, " UNTWINE - ERROR: Unable to open UNTWINE$.SRT for input.\n");
    EXPECT_NE(err.find("UNTWINE$.SRT"), std::string::npos) << err;
    EXPECT_EQ(work_files[WORK_SORTED].stream, nullptr);
}

TEST_F(ReadGroups, GroupsComeInFileOrderAndTheLastPairIsPresented) {
    set_dirs({"\\", "\\D1", "\\D2"});
    // A.TXT is ended by the next name, while D.TXT is ended by the end of the file, so a loop that
    // presents a group just on a change of name would lose D.TXT. B.TXT and C.TXT are single and
    // stay silent.
    write_sorted(
        {{"A.TXT", 2}, {"A.TXT", 1}, {"B.TXT", 0}, {"C.TXT", 0}, {"D.TXT", 2}, {"D.TXT", 0}});
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(count_of(out, " Duplicate file <"), 2u);
    size_t a = out.find(header("A.TXT")), d = out.find(header("D.TXT"));
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(d, std::string::npos);
    EXPECT_LT(a, d);
    // Numbering restarts at 1 in each group, so the output is cut at the second header before
    // numbers are checked. Otherwise the [1] of one group could satisfy the check meant for the
    // other.
    std::string last = out.substr(d);
    EXPECT_EQ(count_of(last, " [1] \\D2\\D.TXT\n"), 1u);
    // Directory 0 is the root, whose own backslash serves as the separator: \D.TXT, not \\D.TXT.
    EXPECT_EQ(count_of(last, " [2] \\D.TXT\n"), 1u);
    EXPECT_EQ(count_of(last, " [3]"), 0u);
    std::string first = out.substr(a, d - a);
    EXPECT_NE(first.find(" [1] \\D2\\A.TXT\n"), std::string::npos);
    EXPECT_NE(first.find(" [2] \\D1\\A.TXT\n"), std::string::npos);
}

namespace {

struct PauseCase {
    const char *name;
    int copies;
    // Numbers of the copies that must come directly after a pause; its size is also the exact
    // number of pauses expected.
    std::vector<int> pause_before;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name when a test fails,
// so it has to stay in the namespace of its type.
void PrintTo(const PauseCase &c, std::ostream *os) { *os << c.name; }

// A pause comes before a further copy, not after a full seven: n copies give (n - 1) / 7 pauses.
// So 7 copies give none, 8 give one, and 15 give two, before 8 and before 15.
std::vector<PauseCase> pause_cases() {
    return {{"Copies7", 7, {}},
            {"Copies8", 8, {8}},
            {"Copies15", 15, {8, 15}},
            {"Copies22", 22, {8, 15, 22}}};
}

}  // namespace

struct LongGroups : ReadGroups, ::testing::WithParamInterface<PauseCase> {};

TEST_P(LongGroups, PauseEverySevenCopies) {
    const PauseCase &c = GetParam();
    many_dirs(c.copies);
    write_sorted(copies("P.TXT", c.copies));
    EXPECT_EQ(run(""), 0);
    // The count rules out extra pauses, and the loop below fixes where the expected ones fall.
    EXPECT_EQ(count_of(out, PRESS), c.pause_before.size()) << c.copies;
    for (int k : c.pause_before)
        EXPECT_NE(out.find(PRESS + " [" + std::to_string(k) + "] "), std::string::npos)
            << c.copies << " before " << k;
}

INSTANTIATE_TEST_SUITE_P(ReadGroups, LongGroups, ::testing::ValuesIn(pause_cases()), CaseName());

namespace {

struct HundredCase {
    const char *name;
    int copies;
    // Headers expected for the name. Two would mean that the group had been split and its
    // numbering begun again.
    size_t parts;
};
void PrintTo(const HundredCase &c, std::ostream *os) { *os << c.name; }

// However many copies a name has, it is one group.
std::vector<HundredCase> hundred_cases() {
    return {
        {"Copies100", 100, 1},
        {"Copies101", 101, 1},
        {"Copies200", 200, 1},
        {"Copies250", 250, 1},
    };
}

}  // namespace

struct ManyCopiesOfAName : ReadGroups, ::testing::WithParamInterface<HundredCase> {};

TEST_P(ManyCopiesOfAName, AreEveryOneShown) {
    const HundredCase &c = GetParam();
    // One directory more than there are copies: with 100 copies, M.TXT uses 0 to 99 and the single
    // N.TXT uses 100. Without the extra entry that record would point past the table.
    many_dirs(c.copies + 1);
    auto recs = copies("M.TXT", c.copies);
    recs.push_back({"N.TXT", c.copies});  // a single name after it
    write_sorted(recs);
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(count_of(out, header("M.TXT")), c.parts) << c.copies;
    EXPECT_EQ(count_of(out, header("N.TXT")), 0u);
    // The leading "] " and the closing newline tie the match to a whole listing line, so each
    // directory must appear exactly once, neither lost nor repeated where the group grows.
    for (int i = 0; i < c.copies; i++)
        EXPECT_EQ(count_of(out, "] " + dir_name(i) + "\\M.TXT\n"), 1u) << c.copies << " copy " << i;
    // The highest number equals the number of copies and the next one is absent, so the numbering
    // runs on past 100 without restarting or skipping.
    EXPECT_EQ(count_of(out, " [" + std::to_string(c.copies) + "] "), 1u);
    EXPECT_EQ(count_of(out, " [" + std::to_string(c.copies + 1) + "] "), 0u);
}

INSTANTIATE_TEST_SUITE_P(ReadGroups, ManyCopiesOfAName, ::testing::ValuesIn(hundred_cases()),
                         CaseName());

// The 101st copy is one of the group, listed after a pause as the others,
// and a number past 100 names it.
TEST_F(ReadGroups, TheHundredAndFirstCopyIsNumberedInTheGroup) {
    many_dirs(101);
    write_sorted(copies("M.TXT", 101));
    // a key for each of the listing's 14 pauses, then delete copy 101
    std::string keys = std::string(14, 'x') + "d\n101\n";
    // The pauses come before copies 8, 15 and so on up to 99, which is (101 - 1) / 7 = 14 keys.
    // With one key too few the d would be swallowed by a pause; with one too many an x would reach
    // the prompt.
    EXPECT_EQ(run(keys.c_str()), 0);
    EXPECT_EQ(count_of(out, header("M.TXT")), 2u);  // listed again after the action
    // the last listed is the copy of the directory read first
    EXPECT_EQ(count_of(out, " Delete "), 1u) << out;
    // copies() puts directory 0 last, so number 101 stands for \D000. An answer cut to two digits
    // or limited to 100 would name another directory or none.
    EXPECT_NE(out.find(" Delete " + dir_name(0) + "\\M.TXT.\n"), std::string::npos) << out;
    // The test writes records but no M.TXT on disk, so the deletion takes nothing out of the
    // group, and both listings still reach 101.
    EXPECT_EQ(count_of(out, " [101] "), 2u);
}

TEST_F(ReadGroups, QuitEndsEveryGroupAndEnterIgnores) {
    set_dirs({"\\", "\\D1"});
    write_sorted({{"A.TXT", 1}, {"A.TXT", 0}, {"B.TXT", 1}, {"B.TXT", 0}});

    // The result 2 sets a quit apart from a normal end (0) and from a failure (-1). B.TXT is
    // complete in the file, yet must not be offered.
    EXPECT_EQ(run("q\n"), 2);
    EXPECT_EQ(count_of(out, header("A.TXT")), 1u);
    EXPECT_EQ(count_of(out, header("B.TXT")), 0u);
    EXPECT_EQ(work_files[WORK_SORTED].stream, nullptr);
    EXPECT_EQ(grp.stop, GROUP_QUIT);

    // Enter alone is i; a second run starts afresh.
    EXPECT_EQ(run("\n\n"), 0);
    // grp still held GROUP_QUIT from the run before, so read_groups has to reset it at its start,
    // or this run would stop at once.
    EXPECT_EQ(grp.stop, GROUP_GO_ON);
    EXPECT_EQ(count_of(out, header("A.TXT")), 1u);
    EXPECT_EQ(count_of(out, header("B.TXT")), 1u);
}

namespace {

// A record as the scan writes it, of any name field.
std::string record(const std::string &field, int dir) {
    std::string r = field;
    // Fills the field with zeros up to NAME_FIELD, so that the index always starts at the same
    // offset. A longer field would be cut here, which is why the case without a terminator has
    // exactly 13 characters.
    r.resize(NAME_FIELD, '\0');
    // Low byte first: directory 1 becomes the bytes 01 00, and 0x0102 would become 02 01.
    r += (char)(dir & 0xff);
    r += (char)((dir >> 8) & 0xff);
    return r;
}

struct BadCase {
    const char *name;
    std::string bad;
    // Position of the refused record in the file, counted from 1. Two good A.TXT records come
    // first, so a refusal of the first bad record reports 3.
    long number;
    // Groups shown before the refusal. A.TXT is complete only once a valid record of another name
    // has been read, so this is 0 if record 3 is refused and 1 if a later one is.
    size_t presented;
};
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

// Directory 2 is refused because the test's table has just 0 and 1. In the last two cases record 3
// is a valid B.TXT, which completes A.TXT. The repeated copy is then refused at record 4, or at
// record 5 although another copy stands between the two.
std::vector<BadCase> bad_record_cases() {
    return {
        {"NoSuchDirectory", record("B.TXT", 2), 3, 0},
        {"NotAsASearchGivesIt", record("b.txt", 1), 3, 0},
        {"WouldReachTheTerminalRaw", record("\x1b]0;x\x07", 1), 3, 0},
        {"NoTerminator", std::string("ABCDEFGHIJKLM") + record("", 0).substr(13), 3, 0},
        {"OneCopyOfferedAsItsOwnDuplicate", record("B.TXT", 1) + record("B.TXT", 1), 4, 1},
        {"OneCopyTwiceInAGroup", record("B.TXT", 1) + record("B.TXT", 0) + record("B.TXT", 1), 5,
         1},
    };
}

}  // namespace

// A record that the scan cannot have written ends the reading at once,
// with one message naming it: the groups completed before it have been
// presented, the one it would have ended is not.
struct BadRecord : ReadGroups, ::testing::WithParamInterface<BadCase> {};

TEST_P(BadRecord, EndsTheCommandWithItsMessage) {
    const BadCase &c = GetParam();
    const std::string good = record("A.TXT", 1) + record("A.TXT", 0);
    set_dirs({"\\", "\\D1"});
    // The valid C.TXT pair after the bad bytes would be presented if reading skipped the bad
    // record and went on.
    write_work_file(WORK_SORTED, good + c.bad + record("C.TXT", 1) + record("C.TXT", 0));
    // Three Enters would answer A.TXT, B.TXT and C.TXT alike, so a missing group is missing
    // because the reading ended, not for want of input.
    EXPECT_EQ(run("\n\n\n"), -1);
    EXPECT_EQ(count_of(out, header("A.TXT")), c.presented) << c.number;
    EXPECT_EQ(count_of(out, " Duplicate file <"), c.presented) << out;
    EXPECT_EQ(err, " UNTWINE Error - UNTWINE$.SRT: record " + std::to_string(c.number) +
                       " is not one this run wrote.\n");
    EXPECT_EQ(work_files[WORK_SORTED].stream, nullptr);
}

INSTANTIATE_TEST_SUITE_P(ReadGroups, BadRecord, ::testing::ValuesIn(bad_record_cases()),
                         CaseName());

struct Dialogue : ReadGroups {
    // Copies of one name in \G1, \G2, ... (listed in this order).
    std::vector<std::string> host;
    void make_copies(const std::string &name, int n) {
        std::vector<std::string> d;
        std::vector<std::pair<std::string, int>> recs;
        host.clear();
        // The table is filled backwards because the records are written with the highest index
        // first. For n = 3 it holds \G3, \G2, \G1; the records 2, 1, 0 then list \G1, \G2, \G3, so
        // number k is \Gk and its file is host[k - 1].
        for (int i = 0; i < n; i++) d.push_back("\\G" + std::to_string(n - i));
        set_dirs(d);
        for (int i = n - 1; i >= 0; i--) recs.push_back({name, i});
        write_sorted(recs);
        for (int k = 1; k <= n; k++) {
            std::string p = tree.at("C/G" + std::to_string(k) + "/" + name);
            // "copy k" and a newline make the 7 bytes listing() expects, which holds for one-digit
            // k. The text also tells which copy an update took its contents from.
            write_file(p, "copy " + std::to_string(k) + "\n");
            // Each copy is k seconds past 14:03:09, the time listing() prints as 9 + k. Copy 2
            // shows 14:03:11.
            set_mtime(p, T_1994 + k);
            host.push_back(p);
        }
        hold_dirs();  // as the scan of these directories would
    }
    // Builds the text expected for a group from make_copies: same paths, size and times. Change
    // the two together. It contains no pauses, so it suits groups of at most seven copies.
    std::string listing(const std::string &name, int n) {
        std::string s = header(name);
        for (int k = 1; k <= n; k++) {
            char line[160];
            snprintf(line, sizeof line,
                     " [%d] \\G%d\\%s\n      7 bytes.  Last modified "
                     "Mon Sep 05 14:03:%02d 1994\n\n",
                     k, k, name.c_str(), 9 + k);
            s += line;
        }
        return s;
    }
};

TEST_F(Dialogue, HelpAndAgainListTheGroupAgain) {
    make_copies("H.TXT", 2);
    std::string help = " [i]gnore     : Go to the next file.\n"
                       " [u]pdate     : Overwrite one or more copies of the file with one of the\n"
                       "\t\tcopies (usually the newest one). You will be prompted \n"
                       "\t\tfor the list of files.  Indicate each one by the number\n"
                       "\t\twhich appears to the left of that location.  Separate a\n"
                       "\t\tlist by commas: 1,10,13,2,15 etc.\n"
                       " [d]el        : delete one or more copies of the file.  As with update,\n"
                       "\t\tyou will be prompted for a list. (see above).\n"
                       " [r]en        : rename one copy of the file.  You may specify a path for\n"
                       "\t\tthe new name but *not* a new drive.\n"
                       " [a]gain      : relist instances of current file\n"
                       " [q]uit       : abort operations on duplicates, and exit nicely.\n";
    std::string l = listing("H.TXT", 2);

    EXPECT_EQ(run("h\nx\n"), 0);
    // The whole output is compared, so nothing else may be printed. A typed letter is echoed and
    // followed by a backspace, while Enter alone leaves just the newline. The x answers the pause
    // after the help and never reaches the prompt.
    EXPECT_EQ(out, l + PROMPT + "h\b\n" + help + PRESS + l + PROMPT + "\n");

    EXPECT_EQ(run("a\n\n"), 0);
    EXPECT_EQ(out, l + PROMPT + "a\b\n" + l + PROMPT + "\n");
}

TEST_F(Dialogue, ListingShowsEveryKindOfCopy) {
    std::string long_dir;  // 9 levels of "\LONGDIRn": 81 characters
    for (int i = 0; i < 9; i++) long_dir += "\\LONGDIR" + std::to_string(i);
    set_dirs({"\\", "\\A", "<null>", long_dir, "\\GONE"});
    // The directories are deliberately not in falling order: numbers follow the records as they
    // stand, so \A is [1] and the root [2].
    write_sorted(
        {{"NAME.TXT", 1}, {"NAME.TXT", 0}, {"NAME.TXT", 2}, {"NAME.TXT", 3}, {"NAME.TXT", 4}});
    write_file(tree.at("C/A/NAME.TXT"), "12345");
    set_mtime(tree.at("C/A/NAME.TXT"), T_1994);
    write_file(tree.at("C/NAME.TXT"), "");
    set_mtime(tree.at("C/NAME.TXT"), T_1994 + 86400);
    std::string long_host = long_dir;
    // The table holds DOS paths, but the file is created through the host's file system, which
    // needs forward slashes.
    for (char &c : long_host)
        if (c == '\\') c = '/';
    write_file(tree.at("C" + long_host + "/NAME.TXT"), "123");
    set_mtime(tree.at("C" + long_host + "/NAME.TXT"), T_1994);

    EXPECT_EQ(run("\n"), 0);
    // Copies that cannot be acted on or read keep their place and number, with the reason in place
    // of size and date. Leaving them out would shift the numbers the user types for the copies
    // after them.
    EXPECT_EQ(out, header("NAME.TXT") +
                       " [1] \\A\\NAME.TXT\n"
                       "      5 bytes.  Last modified " +
                       MON_SEP_05 +
                       "\n\n"
                       " [2] \\NAME.TXT\n"
                       "      0 bytes.  Last modified Tue Sep 06 14:03:09 1994\n\n"
                       " [3] <path unknown>\n"
                       "      (its directory could not be stored during the search:"
                       " cannot act on it)\n\n"
                       " [4] " +
                       long_dir +
                       "\\NAME.TXT\n"
                       "      3 bytes.  Last modified " +
                       MON_SEP_05 +
                       "\n\n"
                       " [5] \\GONE\\NAME.TXT\n"
                       "      (cannot read this file: No such file or directory)\n\n" +
                       PROMPT + "\n");
}

TEST_F(Dialogue, UpdateTakesTheNumberFromTheListLine) {
    make_copies("U.TXT", 3);
    // The blank ends the list, so it is read as "1," and the 3 left on the line answers the
    // question about the source. The comma leaves an empty second item, which is reported as
    // number 0 after copy 1 has been updated.
    EXPECT_EQ(run("u\n1, 3\n"), 0);
    EXPECT_NE(out.find(" Which files to update?  According to which file? "
                       " Updating according to \\G3\\U.TXT.\n"
                       " Updated \\G1\\U.TXT.\n"
                       " 0: Invalid instance number.\n" +
                       PRESS),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(host[0]), "copy 3\n");
    EXPECT_EQ(read_file(host[1]), "copy 2\n");
    // The group is unchanged and listed again.
    EXPECT_EQ(count_of(out, header("U.TXT")), 2u);
}

TEST_F(Dialogue, DeletingDownToOneCopyEndsWithoutAnotherListing) {
    make_copies("X.TXT", 3);
    // Both numbers refer to the listing the user saw. If the copies were renumbered once \G1 had
    // gone, 2 would mean \G3 and the wrong file would be deleted.
    EXPECT_EQ(run("d\n1,2\n"), 0);
    EXPECT_FALSE(exists(host[0]));
    EXPECT_FALSE(exists(host[1]));
    EXPECT_TRUE(exists(host[2]));
    EXPECT_EQ(count_of(out, header("X.TXT")), 1u);
    // Output ends with the pause: one copy is no longer a group of duplicates, so neither a
    // listing nor a prompt follows.
    EXPECT_EQ(out.substr(out.size() - PRESS.size()), PRESS);
}

TEST_F(Dialogue, RenameWithAWordThatIsNoNumberTouchesNothing) {
    make_copies("R.TXT", 3);
    EXPECT_EQ(run("r\nabc\n"), 0);
    EXPECT_NE(out.find(" Which file to rename?  You must enter a file between"
                       " 1 and 3.\n" +
                       PRESS),
              std::string::npos)
        << out;
    EXPECT_EQ(count_of(out, " New name"), 0u);
    // Every copy keeps its name, and the sorted file is still there: read_groups closes it but
    // does not delete it.
    EXPECT_EQ(list_tree(tree.c),
              (std::vector<std::string>{"G1/", "G1/R.TXT", "G2/", "G2/R.TXT", "G3/", "G3/R.TXT",
                                        "WORK/", "WORK/UNTWINE$.SRT"}));
}

TEST_F(Dialogue, AListAnswerTooLongActsOnNothing) {
    make_copies("L.TXT", 3);
    std::string fits = "1";
    while (fits.size() < LIST_ANSWER_MAX) fits += ",0";
    // The loop adds two characters to the first one, so it can meet an odd limit exactly: 1 + 2 *
    // 127 = 255. An even limit would be overshot and stop the test here.
    ASSERT_EQ(fits.size(), (size_t)LIST_ANSWER_MAX);
    std::string over = fits + "0";

    // The x is for the pause after the refusal. The list begins with a valid 1, so acting on a
    // shortened answer would delete the first copy.
    EXPECT_EQ(run(("d\n" + over + "\nx\n").c_str()), 0);
    EXPECT_NE(out.find(" Which files to delete?  Answer too long: nothing done.\n" + PRESS),
              std::string::npos);
    for (auto &p : host) EXPECT_TRUE(exists(p));

    EXPECT_EQ(run(("u\n" + over + "\n").c_str()), 0);
    EXPECT_NE(out.find(" Which files to update?  Answer too long: nothing done.\n"),
              std::string::npos);
    // The refusal comes before the question about the source file, so no copy can be overwritten.
    EXPECT_EQ(count_of(out, "According"), 0u);

    // 255 characters are taken: the 1 is deleted, the zeros refused.
    EXPECT_EQ(run(("d\n" + fits + "\n").c_str()), 0);
    // The accepted answer is tried last because it removes a file that the refusals above need in
    // place.
    EXPECT_FALSE(exists(host[0]));
    EXPECT_EQ(count_of(out, " 0: Invalid instance number.\n"), 127u);
}
