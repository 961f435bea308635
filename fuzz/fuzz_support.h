// fuzz_support.h - what the fuzz targets share: a small drive tree made once
// and mapped as C: and D:, a check that nothing in it changed, and the
// input as text.
#ifndef UNTWINE_FUZZ_SUPPORT_H
#define UNTWINE_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Makes the tree below $TMPDIR (removed again at exit), maps C: and D: to
// it, runs dos_init with start_dir (relative to C, "" for its root) as the
// host working directory and then returns to the old one, so the fuzzer's
// own relative paths keep working.  Aborts on any failure: a target
// without its tree would test nothing.
//
// C:  README.TXT, "Long Name.txt", RO.TXT (read-only), .HIDDEN,
//     LINK.TXT -> a file outside the drives, UP -> .., PIPE (a fifo),
//     names with an escape sequence and with invalid UTF-8,
//     A\README.TXT, A\Dup.txt and A\DUP.TXT (same upper case),
//     A\B\README.TXT, A\B\C\, LOCKED\ (mode 0), WORK\ with an
//     empty UNTWINE$.SRT
// D:  DATA\X.DAT
void fuzz_make_drives(const char *start_dir);

// Host path of the tree's top (C and D lie below it), and of the file
// outside the drives that LINK.TXT points at.
const std::string &fuzz_root();
const std::string &fuzz_outside_file();

// Aborts when an entry of the tree was created, removed or changed since
// fuzz_make_drives.  Names beginning with "UNTWINE$" are the duplicate
// command's work files, which a target may write itself; they are skipped.
void fuzz_check_tree();

// Sends standard output to /dev/null: the program's screens are not wanted.
void fuzz_quiet_stdout();

// The input up to its first NUL and at most max bytes, as a C string.
std::string fuzz_text(const uint8_t *data, size_t size, size_t max);

// Ends the run with a message when an expectation does not hold; libFuzzer
// reports the abort as a crash and keeps the input.
#define FUZZ_EXPECT(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) fuzz_fail(__FILE__, __LINE__, #cond);                                         \
    } while (0)
[[noreturn]] void fuzz_fail(const char *file, int line, const char *what);

#endif
