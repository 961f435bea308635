// fuzz_groups.cpp - the group reader on any sorted file of name records.
// The input's 15-byte records are sorted as the sort would leave them and
// written, with any odd bytes after them, as the sorted file; dir_table
// holds a few paths of the drive tree, one empty entry and one of 80
// characters, whose copies get paths past 80.  Standard input is at its
// end, so every dialogue takes its defaults; the screen goes to /dev/null.  What must hold: records of any
// name and any dir_index (negative, past dir_count) are read without a
// fault, the reader ends normally (or refuses a record the run cannot
// have written) with the sorted file closed, and no file of the tree is
// touched.
#include "fuzz_support.h"

#include "dups/dups.h"
#include "platform/platform.h"
#include "platform/platform_test.h"
#include "ui/ui.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// A few hundred records reach every path of the reader, a group of more
// than a hundred copies of one name among them.
enum { GROUP_INPUT_MAX = NAME_RECORD_SIZE * 400 };

// The run the reader works for: its start directory holds the work files.
static struct run_rec fuzz_run;
static struct dup_group fuzz_group;

static void fill_dir_table(void) {
    static const char *const paths[] = {"\\", "\\A", "\\A\\B", "\\WORK"};
    scan_reset();
    for (const char *p : paths)
        if (scan_dir_callback(p) != 0) abort();
    // an entry whose copy could not be had stays empty
    dos_alloc_fail_after(0);
    (void)scan_dir_callback("\\A\\B\\C");
    dos_alloc_fail_after(-1);
    if (dir_table[dir_count - 1] != nullptr) abort();
    // 80 characters: every name joined to it makes a path past 80
    std::string deep = "\\" + std::string(39, 'X') + "\\" + std::string(39, 'Y');
    if (scan_dir_callback(deep.c_str()) != 0) abort();
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    (void)argc;
    (void)argv;
    fuzz_make_drives("WORK");
    fuzz_quiet_stdout();
    fuzz_run.start_drive = 2;
    fuzz_run.start_dir = "C:\\WORK";
    fuzz_run.options.flags = OPT_CONFIRM;
    work_files_in(&fuzz_run);
    fill_dir_table();
    return 0;
}

// Written as the run writes its sorted file, so that it is the run's own
// (a file merely put there is never read back).
static void write_sorted(const uint8_t *data, size_t size) {
    size_t whole = size / NAME_RECORD_SIZE;
    std::vector<unsigned char> recs(data, data + size);
    if (whole > 0) qsort(recs.data(), whole, NAME_RECORD_SIZE, compare_records);
    struct dos_file *f = open_work_file(WORK_SORTED, "wb");
    if (!f) abort();
    if (size > 0 && dos_write(recs.data(), size, 1, f) != 1) abort();
    if (dos_close(f) != 0) abort();
    work_files[WORK_SORTED].stream = nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > GROUP_INPUT_MAX) size = GROUP_INPUT_MAX;
    write_sorted(data, size);
    con_test_input("");
    // a record the run cannot have written ends the reader with -1
    int r = read_groups(&fuzz_group, &fuzz_run);
    FUZZ_EXPECT(r == 0 || r == -1);
    FUZZ_EXPECT(work_files[WORK_SORTED].stream == nullptr);
    // the group's room is given back at the end, whatever it held
    FUZZ_EXPECT(fuzz_group.count == 0 && fuzz_group.dir == nullptr);
    FUZZ_EXPECT(fuzz_group.stop == GROUP_GO_ON);
    FUZZ_EXPECT(dir_count == 6);
    fuzz_check_tree();
    return 0;
}
