// test_find_templates.cpp - a search's template against what the user sees:
// 8.3 names by their DOS names, names with an alias by their host names.
#include "case_name.h"
#include "drive_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

const char *const HOSTS[] = {"Annual Report.docx", "OLD.DOC",  "x.docx",
                             "readme.txt",         "a.tar.gz", "My Notes.txt"};

struct FindCase {
    const char *name;
    const char *tmpl;
    Names hosts;  // the host names it finds
};
void PrintTo(const FindCase &c, std::ostream *os) { *os << c.name; }

const FindCase FIND_CASES[] = {
    {"AllFiles", "*.*", {HOSTS, HOSTS + 6}},
    {"LongExtension", "*.docx", {"Annual Report.docx", "x.docx"}},
    {"ShortExtensionNotTheAliases", "*.DOC", {"OLD.DOC"}},
    {"BeginningOfALongName", "annual*.*", {"Annual Report.docx"}},
    {"LastDotSplits", "*.gz", {"a.tar.gz"}},
    {"EightThreeAndLong", "*.TXT", {"readme.txt", "My Notes.txt"}},
    {"NameWithABlank", "my notes.txt", {"My Notes.txt"}},
    // eight places hold no longer base and three no longer extension
    {"AllQueries", "????????.???", {"OLD.DOC", "readme.txt", "a.tar.gz", "My Notes.txt"}},
    {"NoExtension", "*", {}},
};

struct FindTemplate : ::testing::TestWithParam<FindCase> {};

TEST_P(FindTemplate, FindsTheNamesTheUserMeans) {
    const FindCase &c = GetParam();
    TempTree t;
    for (const char *h : HOSTS) write_file(t.at(std::string("C/") + h), h);
    ScopedDrives sd(t);
    Names want;
    for (const std::string &h : c.hosts) {
        char dos[DOS_NAME_MAX + 1];
        dos_name_for_host(h.c_str(), dos);
        want.push_back(dos);
    }
    std::sort(want.begin(), want.end());  // the directory's order
    EXPECT_EQ(find_names(c.tmpl, 0), want) << c.tmpl;
}

INSTANTIATE_TEST_SUITE_P(Find, FindTemplate, ::testing::ValuesIn(FIND_CASES), CaseName());

}  // namespace
