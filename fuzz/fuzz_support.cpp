// fuzz_support.cpp - the fuzz targets' drive tree, its check, the input as
// text.
#include "fuzz_support.h"

#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Empty until fuzz_make_drives has a directory, which remove_tree takes as nothing to remove;
// afterwards an absolute path with no links in it.
std::string g_root;
std::string g_outside;

// What an entry looked like when the tree was made.
struct entry_state {
    mode_t mode;
    // Zero for a directory, whose own size is left out of the comparison.
    off_t size;
    // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005. A directory's time
    // moves when an entry in it is made or removed, so even a skipped name shows through its
    // parent.
    long long mtime_ns;
    // Tells a file from another put in its place with the same mode, size and time.
    ino_t ino;
    bool operator==(const entry_state &o) const {
        return mode == o.mode && size == o.size && mtime_ns == o.mtime_ns && ino == o.ino;
    }
};
std::map<std::string, entry_state> g_made;

void need(bool ok, const char *what, const std::string &path) {
    if (ok) return;
    fprintf(stderr, "fuzz: cannot make the drive tree: %s %s\n", what, path.c_str());
    abort();
}

// The umask can take bits from the mode given to mkdir, so chmod sets the exact one afterwards.
void make_dir(const std::string &rel, mode_t mode = 0755) {
    std::string p = g_root + "/" + rel;
    need(mkdir(p.c_str(), 0755) == 0, "mkdir", p);
    need(chmod(p.c_str(), mode) == 0, "chmod", p);
}

void make_file(const std::string &rel, const char *text, mode_t mode = 0644) {
    std::string p = g_root + "/" + rel;
    // O_EXCL makes a name that is already there an error. On a file system that ignores case,
    // Dup.txt and DUP.TXT would collide and end the run here.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    need(fd >= 0, "create", p);
    size_t n = strlen(text);
    // A short write counts as a failure; an empty text passes, as 0 bytes written equals its
    // length.
    need(write(fd, text, n) == (ssize_t)n, "write", p);
    close(fd);
    need(chmod(p.c_str(), mode) == 0, "chmod", p);
}

// The target is stored as given and resolved from the link's own directory, so "../OUTSIDE.TXT" in
// C leads to the file beside C.
void make_link(const std::string &rel, const char *to) {
    std::string p = g_root + "/" + rel;
    need(symlink(to, p.c_str()) == 0, "symlink", p);
}

// Every entry below dir (relative to the root), by lstat; a directory that
// cannot be read contributes itself only.
void snapshot(const std::string &rel, std::map<std::string, entry_state> *out) {
    std::string dir = g_root + (rel.empty() ? "" : "/" + rel);
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent *de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        if (strncmp(de->d_name, "UNTWINE$", 8) == 0) continue;
        std::string r = rel.empty() ? de->d_name : rel + "/" + de->d_name;
        struct stat st;
        // lstat records the link itself. With stat, UP would look like a directory and the
        // recursion would go round through the root again.
        if (lstat((g_root + "/" + r).c_str(), &st) != 0) continue;
        (*out)[r] = entry_state{st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size,
                                (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                st.st_ino};
        if (S_ISDIR(st.st_mode)) snapshot(r, out);
    }
    closedir(d);
}

void remove_tree() {
    if (g_root.empty()) return;
    // Without its permissions back, LOCKED could not be listed or emptied, and remove_all would
    // leave it behind.
    std::string locked = g_root + "/C/LOCKED";
    chmod(locked.c_str(), 0755);
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

void set_drive_env(char letter, const std::string &host) {
    char key[32];
    snprintf(key, sizeof key, "UNTWINE_DRIVE_%c", letter);
    setenv(key, host.c_str(), 1);
}

}  // namespace

void fuzz_fail(const char *file, int line, const char *what) {
    fprintf(stderr, "fuzz: %s:%d: expected %s\n", file, line, what);
    // abort does not run atexit handlers, so the tree stays on disk after a failed expectation.
    abort();
}

const std::string &fuzz_root() { return g_root; }
const std::string &fuzz_outside_file() { return g_outside; }

void fuzz_make_drives(const char *start_dir) {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/untwine-fuzz-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    need(mkdtemp(buf.data()) != nullptr, "mkdtemp", tmpl);
    char real[4096];
    // The temporary directory may itself be reached through a link; resolving it here lets host
    // paths built from g_root be compared with realpath results.
    need(realpath(buf.data(), real) != nullptr, "realpath", buf.data());
    g_root = real;
    atexit(remove_tree);

    make_file("OUTSIDE.TXT", "outside every drive\n");
    g_outside = g_root + "/OUTSIDE.TXT";
    make_dir("C");
    make_dir("D");
    make_file("C/README.TXT", "the root's readme\n");
    make_file("C/Long Name.txt", "a long host name\n");
    make_file("C/RO.TXT", "read-only\n", 0444);
    make_file("C/.HIDDEN", "hidden\n");
    make_file("C/Esc\033[2Jname.txt", "escape in the name\n");
    make_file("C/bad\xff\xfe.txt", "invalid UTF-8 in the name\n");
    make_link("C/LINK.TXT", "../OUTSIDE.TXT");
    make_link("C/UP", "..");
    std::string fifo = g_root + "/C/PIPE";
    need(mkfifo(fifo.c_str(), 0644) == 0, "mkfifo", fifo);
    make_dir("C/A");
    make_file("C/A/README.TXT", "A's readme\n");
    make_file("C/A/Dup.txt", "one of two\n");
    make_file("C/A/DUP.TXT", "two of two\n");
    make_dir("C/A/B");
    make_file("C/A/B/README.TXT", "B's readme\n");
    make_dir("C/A/B/C");
    make_dir("C/LOCKED");
    make_file("C/LOCKED/IN.TXT", "behind a closed door\n");
    // Closed only after IN.TXT is inside, since mode 0 would refuse its creation.
    need(chmod((g_root + "/C/LOCKED").c_str(), 0) == 0, "chmod", "C/LOCKED");
    make_dir("C/WORK");
    // made now, so that writing it later leaves the directory as it was
    make_file("C/WORK/UNTWINE$.SRT", "");
    make_dir("D/DATA");
    make_file("D/DATA/X.DAT", "drive D's data\n");

    // Taken after the last entry is made, because each creation changes the parent directory's
    // time.
    snapshot("", &g_made);

    // Drive settings inherited from the caller are cleared before dos_init, leaving just C and D.
    for (char l = 'A'; l <= 'Z'; ++l) {
        char key[32];
        snprintf(key, sizeof key, "UNTWINE_DRIVE_%c", l);
        unsetenv(key);
        snprintf(key, sizeof key, "UNTWINE_CWD_%c", l);
        unsetenv(key);
    }
    set_drive_env('C', g_root + "/C");
    set_drive_env('D', g_root + "/D");
    setenv("TZ", "UTC", 1);

    char old[4096];
    need(getcwd(old, sizeof old) != nullptr, "getcwd", ".");
    std::string start = g_root + "/C" + (*start_dir ? std::string("/") + start_dir : "");
    need(chdir(start.c_str()) == 0, "chdir", start);
    need(dos_init() == 0, "dos_init", start);
    // Relative paths work again from here on, while dos_init has already run in the start
    // directory.
    need(chdir(old) == 0, "chdir", old);
}

void fuzz_check_tree() {
    std::map<std::string, entry_state> now;
    snapshot("", &now);
    // Both maps are sorted by path, so one comparison covers missing, changed and new entries; the
    // loops below just name the differences before the abort.
    if (now == g_made) return;
    for (auto &kv : g_made)
        if (!now.count(kv.first) || !(now[kv.first] == kv.second))
            fprintf(stderr, "fuzz: removed or changed: %s\n", kv.first.c_str());
    for (auto &kv : now)
        if (!g_made.count(kv.first)) fprintf(stderr, "fuzz: created: %s\n", kv.first.c_str());
    fuzz_fail(__FILE__, __LINE__, "the drive tree as it was made");
}

void fuzz_quiet_stdout() {
    int fd = open("/dev/null", O_WRONLY);
    if (fd < 0 || dup2(fd, 1) < 0) {
        fprintf(stderr, "fuzz: cannot send standard output to /dev/null\n");
        abort();
    }
    // Descriptor 1 keeps /dev/null open by itself after dup2.
    close(fd);
}

std::string fuzz_text(const uint8_t *data, size_t size, size_t max) {
    size_t n = 0;
    while (n < size && n < max && data[n] != 0) ++n;
    // With max 4, the bytes 'a', 'b', 0, 'c' give "ab"; a size of 0 gives an empty string without
    // reading data.
    return std::string((const char *)data, n);
}
