// fuzz_wild.cpp - DOS wildcard matching on any template and name.  The
// input is "template\nname".  What must hold: a template that is empty or
// holds '\', '/' or ':' matches nothing; case never matters; for an 8.3
// name, "*.*" and the name itself match it, and "*" matches it exactly
// when it has no extension; any other name without a wildcard is its own
// template too, matched by its host name.
#include "fuzz_support.h"

#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cstring>

enum { WILD_INPUT_MAX = 256 };

static std::string case_of(const std::string &s, bool upper) {
    std::string r = s;
    for (char &c : r) {
        if (upper && c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    }
    return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text = fuzz_text(data, size, WILD_INPUT_MAX);
    size_t nl = text.find('\n');
    std::string tmpl = nl == std::string::npos ? text : text.substr(0, nl);
    std::string name = nl == std::string::npos ? std::string() : text.substr(nl + 1);

    int m = dos_wild_match(tmpl.c_str(), name.c_str());
    FUZZ_EXPECT(m == 0 || m == 1);
    if (tmpl.empty() || tmpl.find_first_of("\\/:") != std::string::npos) FUZZ_EXPECT(m == 0);
    FUZZ_EXPECT(dos_wild_match(case_of(tmpl, true).c_str(), case_of(name, false).c_str()) == m);
    FUZZ_EXPECT(dos_wild_match(case_of(tmpl, false).c_str(), case_of(name, true).c_str()) == m);

    if (dos_valid_name(name.c_str())) {
        FUZZ_EXPECT(dos_wild_match("*.*", name.c_str()) == 1);
        FUZZ_EXPECT(dos_wild_match(name.c_str(), name.c_str()) == 1);
        FUZZ_EXPECT(dos_wild_match(case_of(name, false).c_str(), name.c_str()) == 1);
        bool has_ext = name.find('.') != std::string::npos;
        FUZZ_EXPECT(dos_wild_match("*", name.c_str()) == (has_ext ? 0 : 1));
    }
    if (!name.empty() && name != "." && name != ".." &&
        name.find_first_of("*?\\/:") == std::string::npos)
        FUZZ_EXPECT(dos_wild_match(name.c_str(), name.c_str()) == 1);
    // the same template against the names a search can give
    FUZZ_EXPECT(dos_wild_match(tmpl.c_str(), ".") <= 1);
    FUZZ_EXPECT(dos_wild_match(tmpl.c_str(), "..") <= 1);
    return 0;
}
