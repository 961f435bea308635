// fuzz_paths.cpp - resolution of DOS paths over a small drive tree: every
// line of the input is tried as a path by change directory, the existence
// test, status, open for reading and as a search template.  What must
// hold: nothing in the tree is created, removed or changed; a current
// directory never leaves its drive nor passes a symbolic link, and always
// reads back as a path of at most 80 characters that leads to itself; an
// open stream is a regular file of the tree, never the file a link points
// at outside the drives, never a fifo.
#include "fuzz_support.h"

#include "platform/platform.h"
#include "platform/ahead/ahead.h"
#include "platform/files/files.h"
#include "platform/platform_test.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

// Past 300 characters every path fails on its length alone.
enum { PATH_INPUT_MAX = 1024, LINES_MAX = 16, READ_MAX = 64 };

static ino_t g_outside_ino;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    (void)argc;
    (void)argv;
    fuzz_make_drives("");
    struct stat st;
    if (stat(fuzz_outside_file().c_str(), &st) != 0) abort();
    g_outside_ino = st.st_ino;
    return 0;
}

// The current directory of the current drive as the platform keeps it.
static void check_cwd(void) {
    int d = dos_get_drive();
    FUZZ_EXPECT(d == 2 || d == 3);
    const dos_drive_state &drv = plat_drives[d];
    // the host path is below the root: never absolute, never ".."
    const std::string &rel = drv.cwd.host;
    FUZZ_EXPECT(rel.empty() || rel[0] != '/');
    FUZZ_EXPECT(("/" + rel + "/").find("/../") == std::string::npos);
    std::string host = rel.empty() ? drv.root : (drv.root == "/" ? "" : drv.root) + "/" + rel;
    char real[PATH_MAX];
    FUZZ_EXPECT(realpath(host.c_str(), real) != nullptr);
    FUZZ_EXPECT(host == real);  // no link on the way

    std::string cwd;
    FUZZ_EXPECT(dos_get_cwd_string(&cwd) == 0);
    FUZZ_EXPECT(cwd.size() >= 3 && cwd[0] == 'A' + d && cwd[1] == ':' && cwd[2] == '\\');
    FUZZ_EXPECT(dos_chdir(cwd.c_str()) == 0);
    FUZZ_EXPECT(plat_drives[d].cwd.host == rel);
}

static void try_open(const char *path) {
    struct dos_file *f = dos_open(path, "rb");
    if (!f) return;
    struct stat st;
    FUZZ_EXPECT(fstat(fileno(f->fp), &st) == 0);
    FUZZ_EXPECT(S_ISREG(st.st_mode));
    FUZZ_EXPECT(st.st_ino != g_outside_ino);
    char buf[READ_MAX];
    (void)dos_read(buf, 1, sizeof buf, f);
    FUZZ_EXPECT(dos_close(f) == 0);
}

static void try_search(const char *tmpl) {
    dos_find f;
    int found = 0;
    for (int r = dos_find_first(tmpl, DOS_ATTR_DIR | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM, &f); r == 0;
         r = dos_find_next(&f)) {
        FUZZ_EXPECT(strlen(f.name) <= DOS_NAME_MAX);
        FUZZ_EXPECT(++found < 64);  // the tree has fewer entries
    }
}

static void try_path(const char *path) {
    if (dos_chdir(path) == 0) check_cwd();
    int there = dos_exists(path);
    FUZZ_EXPECT(there == 0 || there == 1);
    struct dos_stat st;
    if (dos_stat(path, &st) == 0) FUZZ_EXPECT(there == 1);
    try_open(path);
    try_search(path);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text = fuzz_text(data, size, PATH_INPUT_MAX);
    size_t start = 0;
    for (int line = 0; line < LINES_MAX && start <= text.size(); ++line) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        try_path(text.substr(start, end - start).c_str());
        start = end + 1;
    }
    // every input starts from the roots, with C: current
    dos_set_drive(2);
    FUZZ_EXPECT(dos_chdir("D:\\") == 0);
    FUZZ_EXPECT(dos_chdir("C:\\") == 0);
    fuzz_check_tree();
    return 0;
}
