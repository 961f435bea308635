// gen_tree.cpp - makes the benchmark's directory tree.
//
// The tree is a function of its size and seed alone, so two runs (and two
// machines) measure the same thing.  File contents are never written: each
// file is sized with ftruncate (sparse) and given a modification time, which
// keeps even the default tree of 100 000 files quick to make.
//
//   bench_gen_tree [--small|--medium] [--dirs N --files N] [--seed N] DIR
//
// DIR must not exist yet or be empty.  One summary line goes to standard
// output: "dirs=D files=F names=N dup_names=G copies=C" where dup_names is
// the number of DOS names found in two or more directories and copies the
// number of files that carry such a name.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Depth 5 keeps every DOS path, file name included, within 5 * 13 + 12
// characters, below the 80 the program allows.
constexpr int max_depth = 5;
// A name in at most this many directories: groups stay within the
// program's 100 copies, so the check count in run.sh is exact.
constexpr int max_copies = 90;

struct tree_size {
    const char *option;
    int dirs;
    int files;
};

const tree_size sizes[] = {
    {"--small", 3000, 10000},
    {"--medium", 10000, 30000},
    {"--default", 30000, 100000},
};

// splitmix64: small, fast and the same everywhere (the standard
// distributions are not, so none is used).
struct rng {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

const char *const stems[] = {
    "read", "main", "util", "data", "conf", "temp", "set", "lib", "doc",
    "prog", "test", "info", "list", "mail", "game", "font", "draw", "calc",
    "edit", "prn", "net", "disk", "mem", "boot", "help", "tool", "x", "q",
};
const char *const exts[] = {
    "TXT", "DOC", "C", "H", "EXE", "COM", "BAT", "BAK", "DAT", "INI", "SYS",
    "CPP", "OBJ", "LIB", "ASM", "PAS", "BAS", "HLP", "CFG", "LOG", "ZIP",
    "PCX", "DRV", "OVL", "$$$", "1", "",
};
const char *const long_words[] = {
    "Annual Report", "project notes", "Meeting Minutes", "backup copy of",
    "My Documents", "readme first", "Budget", "very_long_file_name",
    "photo", "Letter to", "installation", "old version",
};
const char *const long_exts[] = {
    "docx", "html", "jpeg", "txt", "json", "tar.gz", "xlsx", "", "c",
};

const size_t n_stems = sizeof stems / sizeof stems[0];
const size_t n_exts = sizeof exts / sizeof exts[0];
const size_t n_long_words = sizeof long_words / sizeof long_words[0];
const size_t n_long_exts = sizeof long_exts / sizeof long_exts[0];

// Four base-36 digits: every name carries a distinct serial, so names
// differ unless a name is meant to be shared.
std::string serial(uint32_t n)
{
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s(4, '0');
    for (int i = 3; i >= 0; i--) {
        s[static_cast<size_t>(i)] = digits[n % 36];
        n /= 36;
    }
    return s;
}

std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A distinct name: a valid 8.3 name in upper case (the case is chosen per
// copy later), or, one time in ten, a long name that gets an alias.
struct name_kind {
    std::string text;
    bool is_long;
};

name_kind make_name(rng &r, uint32_t id, bool with_ext)
{
    if (r.chance(10)) {
        std::string s = long_words[r.below(n_long_words)];
        s += ' ';
        s += lower(serial(id));
        const char *ext = long_exts[r.below(n_long_exts)];
        if (with_ext && *ext) {
            s += '.';
            s += ext;
        }
        return {s, true};
    }
    std::string stem = upper(stems[r.below(n_stems)]);
    stem.resize(std::min<size_t>(stem.size(), 1 + r.below(4)));
    std::string s = stem + serial(id);
    const char *ext = exts[r.below(n_exts)];
    if (with_ext && *ext) {
        s += '.';
        s += ext;
    }
    return {s, false};
}

// Host spelling of one copy: upper, lower or capitalised, since the
// program sees all of them as the same DOS name.
std::string spell(rng &r, const name_kind &n)
{
    if (n.is_long)
        return n.text;   // a long name's alias depends on its exact bytes
    uint32_t pick = r.below(20);
    if (pick < 9)
        return n.text;
    std::string s = lower(n.text);
    if (pick >= 18)
        s[0] = n.text[0];
    return s;
}

struct dir_node {
    int parent;
    int depth;
    std::string path;                       // relative host path, "" = root
    std::unordered_set<std::string> names;  // DOS-style (upper) names used
};

struct file_node {
    int dir;
    std::string name;
    uint32_t size;
    int64_t mtime;
    bool read_only;
};

struct tree {
    std::vector<dir_node> dirs;
    std::vector<file_node> files;
    std::vector<uint64_t> weight_sum;  // cumulative weights of the dirs
    long names = 0, dup_names = 0, copies = 0;
};

void make_dirs(rng &r, tree &t, int n_dirs, uint32_t &id)
{
    t.dirs.reserve(static_cast<size_t>(n_dirs));
    t.dirs.push_back({-1, 0, "", {}});
    std::vector<int> open_dirs{0};  // dirs that may still get children
    for (int i = 1; i < n_dirs; i++) {
        int parent = open_dirs[r.below(static_cast<uint32_t>(open_dirs.size()))];
        name_kind n = make_name(r, id++, r.chance(5));
        std::string host = spell(r, n);
        dir_node d{parent, t.dirs[static_cast<size_t>(parent)].depth + 1, "", {}};
        const std::string &pp = t.dirs[static_cast<size_t>(parent)].path;
        d.path = pp.empty() ? host : pp + "/" + host;
        t.dirs[static_cast<size_t>(parent)].names.insert(upper(host));
        if (d.depth < max_depth)
            open_dirs.push_back(i);
        t.dirs.push_back(std::move(d));
    }
    // Some directories hold many files, most a few: weights 1..128, each
    // power of two half as likely as the one below it.
    uint64_t sum = 0;
    for (size_t i = 0; i < t.dirs.size(); i++) {
        uint64_t x = r.next() | (1ULL << 7);
        sum += 1ULL << __builtin_ctzll(x);
        t.weight_sum.push_back(sum);
    }
}

int pick_dir(rng &r, const tree &t)
{
    uint64_t x = r.next() % t.weight_sum.back();
    size_t lo = 0, hi = t.weight_sum.size() - 1;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (t.weight_sum[mid] > x)
            hi = mid;
        else
            lo = mid + 1;
    }
    return static_cast<int>(lo);
}

void add_file(rng &r, tree &t, int dir, const std::string &host)
{
    file_node f;
    f.dir = dir;
    f.name = host;
    f.size = r.chance(10) ? 0 : 1 + r.below(4096);
    // 1990-01-01 .. 2024-01-01, in even seconds as DOS keeps them.
    f.mtime = 631152000 + 2 * static_cast<int64_t>(r.below(536457600));
    f.read_only = r.chance(2);
    t.files.push_back(std::move(f));
}

// One distinct name per turn: a third of them go to several directories.
void make_files(rng &r, tree &t, int n_files, uint32_t &id)
{
    t.files.reserve(static_cast<size_t>(n_files));
    long left = n_files;
    while (left > 0) {
        int copies = 1;
        if (left > 1 && r.chance(33)) {
            copies = r.chance(1) ? 6 + static_cast<int>(r.below(max_copies - 5))
                                 : 2 + static_cast<int>(r.below(4));
            copies = static_cast<int>(std::min<long>(copies, left));
        }
        name_kind n = make_name(r, id++, !r.chance(8));
        std::string key = upper(n.text);
        int placed = 0;
        for (int tries = 0; placed < copies && tries < 100 * copies; tries++) {
            int d = pick_dir(r, t);
            dir_node &dn = t.dirs[static_cast<size_t>(d)];
            if (!dn.names.insert(key).second)
                continue;   // this directory has it already
            add_file(r, t, d, spell(r, n));
            placed++;
        }
        t.names++;
        if (placed > 1) {
            t.dup_names++;
            t.copies += placed;
        }
        left -= placed;
    }
}

int make_on_disk(const char *root, const tree &t)
{
    std::vector<std::vector<const file_node *>> by_dir(t.dirs.size());
    for (const file_node &f : t.files)
        by_dir[static_cast<size_t>(f.dir)].push_back(&f);
    for (size_t i = 0; i < t.dirs.size(); i++) {
        std::string p = std::string(root) + "/" + t.dirs[i].path;
        if (i > 0 && mkdir(p.c_str(), 0755) != 0) {
            std::fprintf(stderr, "bench_gen_tree: mkdir %s: %s\n", p.c_str(),
                         std::strerror(errno));
            return -1;
        }
        int dfd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) {
            std::fprintf(stderr, "bench_gen_tree: %s: %s\n", p.c_str(),
                         std::strerror(errno));
            return -1;
        }
        for (const file_node *f : by_dir[i]) {
            int fd = openat(dfd, f->name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            f->read_only ? 0444 : 0644);
            struct timespec ts[2] = {{f->mtime, 0}, {f->mtime, 0}};
            if (fd < 0 || ftruncate(fd, f->size) != 0 || futimens(fd, ts) != 0) {
                std::fprintf(stderr, "bench_gen_tree: %s/%s: %s\n", p.c_str(),
                             f->name.c_str(), std::strerror(errno));
                if (fd >= 0)
                    close(fd);
                close(dfd);
                return -1;
            }
            close(fd);
        }
        close(dfd);
    }
    return 0;
}

// Only a new or empty directory is filled: the generator never mixes its
// files with someone else's.
int prepare_root(const char *root)
{
    if (mkdir(root, 0755) == 0)
        return 0;
    if (errno != EEXIST) {
        std::fprintf(stderr, "bench_gen_tree: %s: %s\n", root, std::strerror(errno));
        return -1;
    }
    DIR *d = opendir(root);
    if (!d) {
        std::fprintf(stderr, "bench_gen_tree: %s: %s\n", root, std::strerror(errno));
        return -1;
    }
    int entries = 0;
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            entries++;
    closedir(d);
    if (entries > 0) {
        std::fprintf(stderr, "bench_gen_tree: %s is not empty\n", root);
        return -1;
    }
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_gen_tree [--small|--medium] "
                         "[--dirs N --files N] [--seed N] DIR\n");
    return 2;
}

bool parse_count(const char *s, long lo, long hi, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    long dirs = sizes[2].dirs, files = sizes[2].files, seed = 1;
    const char *root = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        bool found = false;
        for (const tree_size &s : sizes)
            if (std::strcmp(a, s.option) == 0) {
                dirs = s.dirs;
                files = s.files;
                found = true;
            }
        if (found)
            continue;
        long *target = std::strcmp(a, "--dirs") == 0    ? &dirs
                       : std::strcmp(a, "--files") == 0 ? &files
                       : std::strcmp(a, "--seed") == 0  ? &seed
                                                        : nullptr;
        if (target) {
            // 32767 directories is the most the program takes.
            long hi = target == &dirs ? 32767 : 10000000;
            if (i + 1 >= argc || !parse_count(argv[++i], target == &dirs ? 1 : 0, hi, target))
                return usage();
        } else if (a[0] == '-' || root) {
            return usage();
        } else {
            root = a;
        }
    }
    if (!root)
        return usage();
    if (prepare_root(root) != 0)
        return 1;

    rng r{static_cast<uint64_t>(seed)};
    tree t;
    uint32_t id = 0;
    make_dirs(r, t, static_cast<int>(dirs), id);
    make_files(r, t, static_cast<int>(files), id);
    if (make_on_disk(root, t) != 0)
        return 1;
    std::printf("dirs=%zu files=%zu names=%ld dup_names=%ld copies=%ld\n",
                t.dirs.size(), t.files.size(), t.names, t.dup_names, t.copies);
    return 0;
}
