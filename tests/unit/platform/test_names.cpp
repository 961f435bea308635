// test_names.cpp - 8.3 names, aliases of host names, DOS wildcards.
#include "case_name.h"
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "platform/ahead/ahead.h"
#include "platform/files/files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs tables of names through the 8.3 check, the mapping of host names to DOS names, the alias
// maker and the wildcard match. Each row becomes a test of its own, named from the row's strings
// by spelt_name, with the PrintTo overloads showing the row in gtest's output. Expected aliases
// are written out as literals, so a change in the hash or in the layout of an alias fails here.
struct ValidCase {
    const char *name;
    int valid;
};
// PrintToString escapes characters such as the newline in one of the rows. gtest finds this
// overload by argument-dependent lookup, so it has to stay in the namespace of ValidCase.
void PrintTo(const ValidCase &c, std::ostream *os) { *os << testing::PrintToString(c.name); }

const ValidCase VALID_CASES[] = {
    {"README.TXT", 1},
    {"readme.txt", 1},
    {"A", 1},
    {"ABCDEFGH.ABC", 1},
    {"UNTWINE$.$$$", 1},
    {"{A}~'`^@.!#%", 1},
    {"A-B_C.(1)", 1},
    {"ABCDEFGHI", 0},
    {"A.ABCD", 0},
    {"A.B.C", 0},
    {"ABCDEFGHI.TXT", 0},
    {"A..B", 0},
    {"AB.C D", 0},
    {"AB.TXT\x80", 0},
    {"NAME.", 0},
    {".TXT", 0},
    {"", 0},
    {"A B", 0},
    {"A*.TXT", 0},
    {"A?", 0},
    {"A/B", 0},
    {"A\\B", 0},
    {"C:A", 0},
    {"A+B", 0},
    {"A,B", 0},
    {"A;B", 0},
    {"A=B", 0},
    {"A[1]", 0},
    {"\xc3\xa9.TXT", 0},
    {"A\nB", 0},
    {".", 0},
    {"..", 0},
};

struct ValidName : ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidName, IsEightThree) {
    const ValidCase &c = GetParam();
    EXPECT_EQ(dos_valid_name(c.name), c.valid) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Names, ValidName, ::testing::ValuesIn(VALID_CASES),
                         [](const ::testing::TestParamInfo<ValidCase> &p) {
                             // gtest takes only letters, digits and underscores in a test name and
                             // refuses duplicates, so the raw string cannot serve.
                             return spelt_name(p.param.name);
                         });

struct NameCase {
    const char *host;
    const char *dos;
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << testing::PrintToString(c.host); }

// Expected aliases come from the FNV-1a rule worked out by hand (outside
// this program): two valid characters of the base, '~', five base-36
// digits of the hash mod 36^5, the extension's first three valid ones.
const NameCase NAME_CASES[] = {
    {"readme.txt", "README.TXT"},
    {"README.TXT", "README.TXT"},
    {"x", "X"},
    {"UNTWINE$.$$$", "UNTWINE$.$$$"},
    {"Annual Report.docx", "AN~DK3J4.DOC"},
    {".profile", "PR~E8W6A"},     // a leading dot is no extension
    {"a.tar.gz", "AT~JYNC8.GZ"},  // the last dot splits
    {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "__~BCV7L.TXT"},
    {"foo.\xe6\x97\xa5\xe6\x9c\xac", "FO~PN92Z"},  // no valid extension: no dot
    {"very long name here", "VE~71QJU"},
    {"line\nbreak", "LI~Q8ASQ"},
    {"\x1b[31m", "31~7UD8Q"},
    {"name.", "NA~6OKWO"},
    {"ABCDEFGHI", "AB~JFROS"},
    {"a b.c d", "AB~KIL75.CD"},
};

struct DosName : ::testing::TestWithParam<NameCase> {};

TEST_P(DosName, OfAHostName) {
    const NameCase &c = GetParam();
    char out[DOS_NAME_MAX + 1];
    dos_name_for_host(c.host, out);
    EXPECT_STREQ(out, c.dos) << c.host;
}

INSTANTIATE_TEST_SUITE_P(Names, DosName, ::testing::ValuesIn(NAME_CASES),
                         [](const ::testing::TestParamInfo<NameCase> &p) {
                             return spelt_name(p.param.host);
                         });

const char *const ALIAS_HOSTS[] = {
    "readme.txt", "README.TXT", "ReadMe.txt", "My Documents",   "a", "", ".",
    "...",        "\xff\xfe",   "x.y.z.w",    "~~~~~~~~~~.~~~~"};

struct Alias : ::testing::TestWithParam<const char *> {};

TEST_P(Alias, IsStableValidAndMarked) {
    const char *h = GetParam();
    char a[DOS_NAME_MAX + 1], b[DOS_NAME_MAX + 1];
    dos_alias_for_host(h, a);
    dos_alias_for_host(h, b);
    EXPECT_STREQ(a, b) << h;
    // The tilde is required even for README.TXT, which dos_name_for_host hands back unchanged: the
    // alias maker has no short cut for names that are valid already.
    EXPECT_NE(std::string(a).find('~'), std::string::npos) << h;
    EXPECT_EQ(dos_valid_name(a), 1) << h << " -> " << a;
}

INSTANTIATE_TEST_SUITE_P(Names, Alias, ::testing::ValuesIn(ALIAS_HOSTS),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             return spelt_name(p.param);
                         });

TEST(Names, NamesDifferingOnlyInCaseShareTheirAlias) {
    // names equal but for case are one name: in two directories they are
    // copies of one name (in one directory they are kept apart, as any two
    // names sharing an alias are)
    char x[DOS_NAME_MAX + 1], y[DOS_NAME_MAX + 1], z[DOS_NAME_MAX + 1];
    dos_alias_for_host("Annual Report.docx", x);
    dos_alias_for_host("ANNUAL REPORT.DOCX", y);
    dos_alias_for_host("annual report.docx", z);
    EXPECT_STREQ(x, y);
    EXPECT_STREQ(x, z);
    dos_alias_for_host("annual report.doc", z);
    EXPECT_STRNE(x, z);
}

struct WildCase {
    const char *tmpl;
    const char *name;
    int match;
};
void PrintTo(const WildCase &c, std::ostream *os) {
    *os << testing::PrintToString(c.tmpl) << " against " << testing::PrintToString(c.name);
}

const WildCase WILD_CASES[] = {
    {"*.*", "README.TXT", 1},
    {"*.*", "README", 1},
    {"*.*", ".", 1},
    {"*.*", "..", 1},
    {"*", "README", 1},
    {"*", "README.TXT", 0},
    {"*", ".", 1},
    {"*", "..", 1},
    {"*.BAK", "OLD.BAK", 1},
    {"*.BAK", "OLD.BAKX", 0},
    {"*.BAK", "OLD.BA", 0},
    {"*.BAK", "OLD", 0},
    {"*.BAK", ".", 0},
    {"A?C.*", "ABC.TXT", 1},
    {"A?C.*", "AC.TXT", 0},
    {"A?C.*", "ABCD.TXT", 0},
    {"A?C.*", "AXC", 1},
    {"A??", "A", 1},
    {"A??", "AB", 1},
    {"A??", "ABCD", 0},
    {"*X.TXT", "ABC.TXT", 1},
    {"*X.TXT", "X.DOC", 0},
    {"*.T*", "A.TXT", 1},
    {"*.T*", "A.DOC", 0},
    {"*.BAK", "old.bak", 1},
    {"*.bak", "OLD.BAK", 1},
    {"README.TXT", "README.TXT", 1},
    {"README.TXT", "README.TX", 0},
    {"ABCDEFGHIJ.TXT", "ABCDEFGH.TXT", 0},  // no DOS template: nothing is cut to 8
    {"????????.???", "AN~DK3J4.DOC", 1},
    {"FOO.", "FOO", 1},
    {"FOO.", "FOO.C", 0},
    {"", "README.TXT", 0},
    {"\\*.*", "A.TXT", 0},
    {"C:*.*", "A.TXT", 0},
    {"/*.*", "A.TXT", 0},
    {"*.*\\", "A.TXT", 0},
};

struct Wildcard : ::testing::TestWithParam<WildCase> {};

TEST_P(Wildcard, MatchesAsOnDos) {
    const WildCase &c = GetParam();

    EXPECT_EQ(dos_wild_match(c.tmpl, c.name), c.match) << c.tmpl << " vs " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Names, Wildcard, ::testing::ValuesIn(WILD_CASES),
                         [](const ::testing::TestParamInfo<WildCase> &p) {
                             // Many rows share a template or a name, so only the two together make
                             // a unique test name.
                             return spelt_name(p.param.tmpl) + "_Against_" +
                                    spelt_name(p.param.name);
                         });

// A template DOS could hold matches an entry without an alias by its DOS
// name; an entry with an alias, and every entry for a longer template, is
// matched by its host name, whole, case ignored.
struct TemplateCase {
    const char *tmpl;
    const char *host;
    bool alias;  // the entry shows under an alias
    int match;
};
void PrintTo(const TemplateCase &c, std::ostream *os) {
    *os << testing::PrintToString(c.tmpl) << " against " << testing::PrintToString(c.host)
        << (c.alias ? " (alias)" : "");
}

const TemplateCase TEMPLATE_CASES[] = {
    // an 8.3 template: 8.3 names by their DOS names, aliases by their hosts
    {"*.DOC", "old.doc", false, 1},
    {"*.DOC", "x.docx", true, 0},  // its alias ends in .DOC
    {"*.DOC", "Annual Report.docx", true, 0},
    {"*.DOC", "Old Letter.doc", true, 1},
    {"annual*.*", "Annual Report.docx", true, 1},
    {"AN~*.*", "Annual Report.docx", true, 0},  // the alias is not what is matched
    {"*.*", "a.tar.gz", true, 1},
    {"????????.???", "ABCDEFGH.TXT", false, 1},
    {"????????.???", "Annual Report.docx", true, 0},  // eight places for a longer base
    {"??.docx", "x.docx", true, 1},                   // '?' takes the end
    {"A?C", "a c", true, 1},
    {"*", "My Notes", true, 1},
    {"*", "My Notes.txt", true, 0},
    {"*.TXT", "Readme.txt", true, 1},  // an alias for a case collision
    {"README.TXT", "readme.txt", true, 1},
    {"*.BAK", "tab\there.bak", true, 1},
    // a longer template: every name by its host name
    {"*.docx", "x.docx", true, 1},
    {"*.docx", "OLD.DOC", false, 0},
    {"*.DOCX", "Annual Report.docx", true, 1},
    {"*.docx", "x.docxx", true, 0},
    {"?.docx", "xy.docx", true, 0},
    {"*.docx?", "x.docx", true, 1},
    {"annual report.docx", "Annual Report.docx", true, 1},
    {"annual repor.docx", "Annual Report.docx", true, 0},    // the field's end meets the name's
    {"annual rep*xyz.docx", "Annual Report.docx", true, 1},  // what follows '*' is ignored
    {"abcdefghij.txt", "abcdefgh.txt", false, 0},            // nothing cut to 8 and 3
    {"abcdefghi.txt", "abcdefghi.txt", true, 1},
    {"readme.text", "readme.txt", false, 0},
    {"readme*.txt*", "readme.txt", false, 1},
    {"*.gz", "a.tar.gz", true, 1},  // the extension follows the last dot
    {"*.tar", "a.tar.gz", true, 0},
    {"a.tar.gz", "a.tar.gz", true, 1},
    {"a.tar.*", "a.tar.gz", true, 1},
    {"a.*", "a.tar.gz", true, 0},
    {"my notes", "My Notes", true, 1},
    {"my notes", "My Notes.txt", true, 0},  // no dot: no extension
    {"my notes.", "My Notes.", true, 1},
    {"*.bashrc", ".bashrc", true, 1},
    {"caf\xc3\xa9.txt", "CAF\xc3\xa9.TXT", true, 1},  // ASCII case only
    {"caf\xc3\x89.txt", "caf\xc3\xa9.txt", true, 0},
    // templates that match nothing
    {"", "x.docx", true, 0},
    {"*\\*.docx", "x.docx", true, 0},
    {"*.docx/", "x.docx", true, 0},
    {"c:*.docx", "x.docx", true, 0},
};

struct Template : ::testing::TestWithParam<TemplateCase> {};

TEST_P(Template, MatchesWhatTheUserSees) {
    const TemplateCase &c = GetParam();
    char dos[DOS_NAME_MAX + 1];
    if (c.alias)
        dos_alias_for_host(c.host, dos);
    else
        ASSERT_EQ(name_upper(c.host, dos, sizeof dos), 0);
    struct dos_pattern p;
    int ok = pattern_compile(c.tmpl, &p);
    EXPECT_EQ(ok == 0 && pattern_match(p, dos, c.host, c.alias), c.match)
        << c.tmpl << " vs " << c.host << " (" << dos << ")";
}

INSTANTIATE_TEST_SUITE_P(Names, Template, ::testing::ValuesIn(TEMPLATE_CASES),
                         [](const ::testing::TestParamInfo<TemplateCase> &p) {
                             return spelt_name(p.param.tmpl) + "_Against_" +
                                    spelt_name(p.param.host) + (p.param.alias ? "_Alias" : "");
                         });

// A template as long as a host name may be is one; a longer one matches
// nothing, whatever it holds.
TEST(Template, IsAsLongAsAHostName) {
    const std::string host = std::string(251, 'a') + ".txt";
    struct dos_pattern p;
    ASSERT_EQ(pattern_compile(std::string(251, 'A').append(".TXT").c_str(), &p), 0);
    EXPECT_EQ(pattern_match(p, "AA~ZZZZZ.TXT", host.c_str(), true), 1);
    EXPECT_EQ(pattern_match(p, "AA~ZZZZZ.TXT", (host + "x").c_str(), true), 0);
    EXPECT_EQ(pattern_compile((std::string(252, '*') + ".txt").c_str(), &p), -1);
}

}  // namespace
