// gen_tree.cpp - makes the benchmark's directory tree.
//
// The tree is a function of its size and seed alone, so two runs (and two
// machines) measure the same thing.  File contents are never written: each
// file is sized with ftruncate (sparse) and given a modification time, and
// several threads make the files, which keeps even the huge tree of
// 1 000 000 files quick to make.
//
//   bench_gen_tree [--small|--medium|--huge] [--dirs N --files N] [--seed N] DIR
//
// DIR must not exist yet or be empty.  One summary line goes to standard
// output: "dirs=D files=F names=N dup_names=G copies=C max_depth=E
// max_path=P read_only=R" where dup_names is the number of DOS names found in two or
// more directories, copies the number of files that carry such a name,
// max_depth the depth of the deepest directory and max_path the length of
// the longest DOS path of a file, "C:\" included; then "read_only=R", the
// files made read-only, which a purge refuses to delete.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A name in at most this many directories: groups stay within the
// program's 100 copies, so the check count in run.sh is exact.
constexpr int max_copies = 90;
// The longest DOS name, "NAME1234.EXT"; an alias is no longer.
constexpr int dos_name_max = 12;

// How deep a tree goes.  The first three sizes stop at depth 5, which keeps
// every DOS path, file name included, within 2 + 6 * 13 characters, below
// 80; they must stay as they are so that earlier figures stay comparable.
// The huge tree goes as deep as a path of max_path characters allows and
// gives half its directories an extension, so its paths are long.
struct tree_shape {
    int max_depth;  // 0: only max_path bounds the depth
    int max_path;   // longest DOS path of a file; 0: only max_depth
    uint32_t dir_ext_percent;
};

struct tree_size {
    const char *option;
    int dirs;
    int files;
    tree_shape shape;
};

const tree_size sizes[] = {
    {"--small", 3000, 10000, {5, 0, 5}},
    {"--medium", 10000, 30000, {5, 0, 5}},
    {"--default", 30000, 100000, {5, 0, 5}},
    {"--huge", 100000, 1000000, {0, 200, 50}},
};

// splitmix64: small, fast and the same everywhere (the standard
// distributions are not, so none is used).
struct rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }
};

const char *const stems[] = {
    "read", "main", "util", "data", "conf", "temp", "set",  "lib",  "doc",  "prog",
    "test", "info", "list", "mail", "game", "font", "draw", "calc", "edit", "prn",
    "net",  "disk", "mem",  "boot", "help", "tool", "x",    "q",
};
const char *const exts[] = {
    "TXT", "DOC", "C",   "H",   "EXE", "COM", "BAT", "BAK", "DAT",
    "INI", "SYS", "CPP", "OBJ", "LIB", "ASM", "PAS", "BAS", "HLP",
    "CFG", "LOG", "ZIP", "PCX", "DRV", "OVL", "$$$", "1",   "",
};
const char *const long_words[] = {
    "Annual Report", "project notes", "Meeting Minutes", "backup copy of",
    "My Documents",  "readme first",  "Budget",          "very_long_file_name",
    "photo",         "Letter to",     "installation",    "old version",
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
std::string serial(uint32_t n) {
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s(4, '0');
    for (int i = 3; i >= 0; i--) {
        s[static_cast<size_t>(i)] = digits[n % 36];
        n /= 36;
    }
    return s;
}

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The program's DOS name for a host name (see its name rules): a valid 8.3
// name upper-cased, any other name an alias of two letters, '~', five
// base-36 digits of a hash and up to three letters of the extension.  The
// generator needs it to bound path lengths and to keep distinct names
// distinct as the program sees them.
bool name_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr);
}

bool valid_83(const std::string &s) {
    size_t dot = s.find('.');
    size_t base = dot == std::string::npos ? s.size() : dot;
    size_t ext = dot == std::string::npos ? 0 : s.size() - dot - 1;
    if (base < 1 || base > 8 || (dot != std::string::npos && (ext < 1 || ext > 3))) return false;
    for (size_t i = 0; i < s.size(); i++)
        if (i != dot && !name_char(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Up to max name characters of s, upper-cased.
std::string valid_chars(const std::string &s, size_t max) {
    std::string out;
    for (char c : s)
        if (out.size() < max && name_char(static_cast<unsigned char>(c))) out += c;
    return upper(out);
}

std::string dos_name(const std::string &host) {
    if (valid_83(host)) return upper(host);
    size_t dot = host.rfind('.');
    if (dot == 0) dot = std::string::npos;
    std::string out = valid_chars(host.substr(0, dot), 2);
    out.resize(2, '_');
    out += '~';
    uint32_t h = 2166136261u;  // FNV-1a
    for (char c : host) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    h %= 60466176u;                // 36^5
    out += serial(h / 36);         // the first four of the five digits
    out += serial(h % 36).back();  // and the last
    if (dot != std::string::npos) {
        std::string ext = valid_chars(host.substr(dot + 1), 3);
        if (!ext.empty()) out += '.' + ext;
    }
    return out;
}

// A distinct name: a valid 8.3 name in upper case (the case is chosen per
// copy later), or, one time in ten, a long name that gets an alias.
struct name_kind {
    std::string text;
    bool is_long;
};

name_kind make_name(rng &r, uint32_t id, bool with_ext) {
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
std::string spell(rng &r, const name_kind &n) {
    if (n.is_long) return n.text;  // a long name's alias depends on its exact bytes
    uint32_t pick = r.below(20);
    if (pick < 9) return n.text;
    std::string s = lower(n.text);
    if (pick >= 18) s[0] = n.text[0];
    return s;
}

struct dir_node {
    int parent;
    int depth;
    int dos_len;                            // length of C:\...\NAME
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
    std::vector<uint64_t> weight_sum;           // cumulative weights of the dirs
    std::unordered_set<std::string> dos_names;  // every DOS name given out
    long names = 0, dup_names = 0, copies = 0, read_only = 0;
    int max_depth = 0, max_path = 0;
};

// Whether a directory may get children: within the depth, and with room
// below it for a child and a file of the longest DOS names.
bool may_have_children(const tree_shape &shape, const dir_node &d) {
    if (shape.max_depth > 0 && d.depth >= shape.max_depth) return false;
    return shape.max_path == 0 || d.dos_len + 2 * (1 + dos_name_max) <= shape.max_path;
}

void make_dirs(rng &r, tree &t, int n_dirs, const tree_shape &shape, uint32_t &id) {
    t.dirs.reserve(static_cast<size_t>(n_dirs));
    t.dirs.push_back({-1, 0, 2, "", {}});
    std::vector<int> open_dirs{0};  // dirs that may still get children
    while (t.dirs.size() < static_cast<size_t>(n_dirs)) {
        int parent = open_dirs[r.below(static_cast<uint32_t>(open_dirs.size()))];
        name_kind n = make_name(r, id++, r.chance(shape.dir_ext_percent));
        std::string host = spell(r, n);
        std::string dos = dos_name(host);
        if (!t.dos_names.insert(dos).second)
            continue;  // an alias the program gives another name too
        const dir_node &pn = t.dirs[static_cast<size_t>(parent)];
        dir_node d{parent, pn.depth + 1, pn.dos_len + 1 + static_cast<int>(dos.size()), "", {}};
        d.path = pn.path.empty() ? host : pn.path + "/" + host;
        t.dirs[static_cast<size_t>(parent)].names.insert(upper(host));
        if (may_have_children(shape, d)) open_dirs.push_back(static_cast<int>(t.dirs.size()));
        t.max_depth = std::max(t.max_depth, d.depth);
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

int pick_dir(rng &r, const tree &t) {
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

void add_file(rng &r, tree &t, int dir, const std::string &host) {
    file_node f;
    f.dir = dir;
    f.name = host;
    f.size = r.chance(10) ? 0 : 1 + r.below(4096);
    // 1990-01-01 .. 2024-01-01, in even seconds as DOS keeps them.
    f.mtime = 631152000 + 2 * static_cast<int64_t>(r.below(536457600));
    f.read_only = r.chance(2);
    t.read_only += f.read_only;
    t.files.push_back(std::move(f));
}

// One distinct name per turn: a third of them go to several directories.
void make_files(rng &r, tree &t, int n_files, uint32_t &id) {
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
        std::string dos = dos_name(n.text);
        if (!t.dos_names.insert(dos).second)
            continue;  // an alias the program gives another name too
        std::string key = upper(n.text);
        int placed = 0;
        for (int tries = 0; placed < copies && tries < 100 * copies; tries++) {
            int d = pick_dir(r, t);
            dir_node &dn = t.dirs[static_cast<size_t>(d)];
            if (!dn.names.insert(key).second) continue;  // this directory has it already
            add_file(r, t, d, spell(r, n));
            t.max_path = std::max(t.max_path, dn.dos_len + 1 + static_cast<int>(dos.size()));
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

// Every directory, in the order made, so each parent exists before its
// children.
int make_dirs_on_disk(int root_fd, const char *root, const tree &t) {
    for (size_t i = 1; i < t.dirs.size(); i++)
        if (mkdirat(root_fd, t.dirs[i].path.c_str(), 0755) != 0) {
            std::fprintf(stderr, "bench_gen_tree: mkdir %s/%s: %s\n", root, t.dirs[i].path.c_str(),
                         std::strerror(errno));
            return -1;
        }
    return 0;
}

// The files of one directory: sized (sparse), timed and, for some,
// read-only.
int make_files_in(int root_fd, const char *root, const dir_node &d,
                  const std::vector<const file_node *> &files) {
    const char *rel = d.path.empty() ? "." : d.path.c_str();
    int dfd = openat(root_fd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        std::fprintf(stderr, "bench_gen_tree: %s/%s: %s\n", root, rel, std::strerror(errno));
        return -1;
    }
    for (const file_node *f : files) {
        int fd = openat(dfd, f->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        f->read_only ? 0444 : 0644);
        struct timespec ts[2] = {{f->mtime, 0}, {f->mtime, 0}};
        if (fd < 0 || ftruncate(fd, f->size) != 0 || futimens(fd, ts) != 0) {
            std::fprintf(stderr, "bench_gen_tree: %s/%s/%s: %s\n", root, rel, f->name.c_str(),
                         std::strerror(errno));
            if (fd >= 0) close(fd);
            close(dfd);
            return -1;
        }
        close(fd);
    }
    close(dfd);
    return 0;
}

// The directories one by one, then their files on up to 8 threads, each
// taking every n-th directory: a million files take seconds, not a minute,
// and what ends up on disk is the same.
int make_on_disk(const char *root, const tree &t) {
    int root_fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        std::fprintf(stderr, "bench_gen_tree: %s: %s\n", root, std::strerror(errno));
        return -1;
    }
    std::vector<std::vector<const file_node *>> by_dir(t.dirs.size());
    for (const file_node &f : t.files) by_dir[static_cast<size_t>(f.dir)].push_back(&f);
    if (make_dirs_on_disk(root_fd, root, t) != 0) {
        close(root_fd);
        return -1;
    }
    size_t n_threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::vector<int> failed(n_threads, 0);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < n_threads; k++)
        threads.emplace_back([&, k] {
            for (size_t i = k; i < t.dirs.size() && !failed[k]; i += n_threads)
                failed[k] = make_files_in(root_fd, root, t.dirs[i], by_dir[i]) != 0;
        });
    for (std::thread &th : threads) th.join();
    close(root_fd);
    return std::count(failed.begin(), failed.end(), 1) == 0 ? 0 : -1;
}

// Only a new or empty directory is filled: the generator never mixes its
// files with someone else's.
int prepare_root(const char *root) {
    if (mkdir(root, 0755) == 0) return 0;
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
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries++;
    closedir(d);
    if (entries > 0) {
        std::fprintf(stderr, "bench_gen_tree: %s is not empty\n", root);
        return -1;
    }
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: bench_gen_tree [--small|--medium|--huge] "
                         "[--dirs N --files N] [--seed N] DIR\n");
    return 2;
}

bool parse_count(const char *s, long lo, long hi, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    long dirs = sizes[2].dirs, files = sizes[2].files, seed = 1;
    tree_shape shape = sizes[2].shape;
    const char *root = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        bool found = false;
        for (const tree_size &s : sizes)
            if (std::strcmp(a, s.option) == 0) {
                dirs = s.dirs;
                files = s.files;
                shape = s.shape;
                found = true;
            }
        if (found) continue;
        long *target = std::strcmp(a, "--dirs") == 0    ? &dirs
                       : std::strcmp(a, "--files") == 0 ? &files
                       : std::strcmp(a, "--seed") == 0  ? &seed
                                                        : nullptr;
        if (target) {
            // The program takes more than 32 767 directories now; the
            // serials of the names keep them distinct up to about 1.6 million
            // names and directories, the DOS-name check beyond.
            long hi = target == &dirs ? 1000000 : 10000000;
            if (i + 1 >= argc || !parse_count(argv[++i], target == &dirs ? 1 : 0, hi, target))
                return usage();
        } else if (a[0] == '-' || root) {
            return usage();
        } else {
            root = a;
        }
    }
    if (!root) return usage();
    if (prepare_root(root) != 0) return 1;

    rng r{static_cast<uint64_t>(seed)};
    tree t;
    uint32_t id = 0;
    make_dirs(r, t, static_cast<int>(dirs), shape, id);
    make_files(r, t, static_cast<int>(files), id);
    if (make_on_disk(root, t) != 0) return 1;
    std::printf("dirs=%zu files=%zu names=%ld dup_names=%ld copies=%ld max_depth=%d "
                "max_path=%d read_only=%ld\n",
                t.dirs.size(), t.files.size(), t.names, t.dup_names, t.copies, t.max_depth,
                t.max_path, t.read_only);
    return 0;
}
