/*
 * pseudo.cpp - the mount points of pseudo file systems.
 *
 * /proc, /sys, /dev and their kind hold no user's files: walking them only
 * costs time, and their entries come and go while they are read (a process
 * that ends takes its directory with it).  A directory on which one is
 * mounted is a system entry, never walked or offered, like a device.
 *
 * They are known by the type the mount table gives (devtmpfs reports the
 * same type to statfs as tmpfs, which holds real files), read once at
 * start from /proc/self/mountinfo; where that cannot be read, no /proc is
 * mounted to be walked either.
 */
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "platform/tree/tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

static const char *const PSEUDO_TYPES[] = {
    "proc",      "sysfs",      "devtmpfs",    "devpts",   "cgroup",    "cgroup2",    "debugfs",
    "tracefs",   "securityfs", "pstore",      "bpf",      "configfs",  "fusectl",    "mqueue",
    "hugetlbfs", "autofs",     "binfmt_misc", "efivarfs", "selinuxfs", "rpc_pipefs", "nsfs",
};

/* The mount points, and the directories that hold them, sorted. */
static std::vector<std::string> g_points, g_parents;

static bool pseudo_type(const std::string &type) {
    for (const char *t : PSEUDO_TYPES)
        if (type == t) return true;
    return false;
}

/* A mount point as the table writes it: space, tab, newline and backslash
 * as three octal digits after a backslash. */
static std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
            s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += (char)((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

/* One line: "id parent major:minor root point options [tags] - type ...". */
static void take_line(const std::string &line) {
    std::vector<std::string> f;
    size_t at = 0;
    while (at < line.size() && f.size() < 5) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        f.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    size_t dash = line.find(" - ");
    if (f.size() < 5 || dash == std::string::npos) return;
    size_t tb = dash + 3, te = line.find(' ', tb);
    std::string type = line.substr(tb, te == std::string::npos ? std::string::npos : te - tb);
    if (!pseudo_type(type)) return;
    std::string point = unescape(f[4]);
    if (point.size() < 2 || point[0] != '/') return; /* "/" itself holds everything */
    g_points.push_back(point);
    size_t slash = point.rfind('/');
    g_parents.push_back(slash == 0 ? "/" : point.substr(0, slash));
}

void pseudo_load(void) {
    g_points.clear();
    g_parents.clear();
    /* the kernel's own table of this process, on no drive: no path
     * another user could swap */
    int fd = SYS(open)("/proc/self/mountinfo", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = SYS(read)(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    SYS(close)(fd);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        take_line(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(g_points.begin(), g_points.end());
    std::sort(g_parents.begin(), g_parents.end());
    g_parents.erase(std::unique(g_parents.begin(), g_parents.end()), g_parents.end());
}

/* The absolute host path of a place's directory. */
static std::string host_abs(const struct dos_place &p) {
    const std::string &root = plat_drives[p.drive].root;
    if (p.host.empty()) return root;
    return (root == "/" ? std::string() : root) + "/" + p.host;
}

void pseudo_mark(const struct dos_place &p, dos_listing *l) {
    if (g_parents.empty() || p.drive < 0) return;
    std::string dir = host_abs(p);
    if (!std::binary_search(g_parents.begin(), g_parents.end(), dir)) return;
    if (dir != "/") dir += '/';
    dos_entry *e = const_cast<dos_entry *>(listing_entries(*l));
    for (uint32_t i = 0; i < l->count + l->colliding_count; ++i) {
        if (!(e[i].attrib & DOS_ATTR_DIR)) continue;
        if (std::binary_search(g_points.begin(), g_points.end(), dir + entry_host(*l, e[i]))) {
            e[i].attrib |= DOS_ATTR_SYSTEM;
            e[i].flags &= (unsigned char)~ENTRY_DENIED; /* never walked: nothing unseen */
        }
    }
}
