// fuzz_names.cpp - DOS names and aliases of host names, and the 8.3 test,
// on any host name: every result is a valid 8.3 name of at most 12
// characters, an alias always holds '~' and depends on the name alone, and
// a valid name is shown as its upper-case form.
#include "fuzz_support.h"

#include "platform/platform.h"
#include "platform/platform_test.h"

#include <cstring>

// Longer host names add nothing the hash and the field scans have not met.
enum { NAME_INPUT_MAX = 1024 };

static void upper_ascii(std::string *s) {
    for (char &c : *s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string host = fuzz_text(data, size, NAME_INPUT_MAX);
    const char *h = host.c_str();

    char alias[DOS_NAME_MAX + 1], again[DOS_NAME_MAX + 1], name[DOS_NAME_MAX + 1];
    dos_alias_for_host(h, alias);
    FUZZ_EXPECT(strlen(alias) <= DOS_NAME_MAX);
    FUZZ_EXPECT(strchr(alias, '~') != nullptr);
    FUZZ_EXPECT(dos_valid_name(alias));
    // stable: the same name gives the same alias, wherever it is asked
    dos_alias_for_host(host.c_str(), again);
    FUZZ_EXPECT(strcmp(alias, again) == 0);

    int valid = dos_valid_name(h);
    dos_name_for_host(h, name);
    FUZZ_EXPECT(strlen(name) <= DOS_NAME_MAX);
    FUZZ_EXPECT(dos_valid_name(name));
    if (valid) {
        std::string up = host;
        upper_ascii(&up);
        FUZZ_EXPECT(up == name);
        FUZZ_EXPECT(host.size() <= DOS_NAME_MAX);
    } else {
        FUZZ_EXPECT(strcmp(name, alias) == 0);
    }
    // the 8.3 test does not depend on case
    std::string up = host;
    upper_ascii(&up);
    FUZZ_EXPECT(dos_valid_name(up.c_str()) == valid);
    return 0;
}
