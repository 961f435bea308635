/*
 * texts.cpp - the long texts: title banner, usage, closing text, error
 * note, the three parts of the long help and the switches --help adds to
 * the usage text.  Kept in one table so the wording lives in one place;
 * trailing blanks and tabs are deliberate.
 */
#include "control/internal.h"

const char *const long_texts[TEXT_COUNT] = {
    /* TEXT_BANNER */
    " UNTWINE version 1.2 - duplicate file manager\n"
    "\n",

    /* TEXT_USAGE */
    " usage: UNTWINE cmd [ [drive:][path] ] [ -<sw1>.. -<swn> ]  \n"
    "\n"
    " commands:\n"
    " r - untwine disk ( prompt user for actions on duplicate files )\n"
    " p - purge files matching template ( default is *.BAK )\n"
    " ? - more instructions on how to use UNTWINE\n"
    "\n"
    " switches:\n"
    " -p              : Suppress prompt on delete with 'Are you sure?'\n"
    " -l    \t\t : Log actions in logfile ( delete, rename, move )\n"
    " -i[template]    : Include files matching template\n",

    /* TEXT_CLOSING */
    "\n"
    " Thank you for using UNTWINE!\n",

    /* TEXT_ERROR_NOTE */
    "\n"
    " NOTE: An error occurred during the execution of UNTWINE!\n"
    " If you suspect that this is a bug, please let me know.\n",

    /* TEXT_HELP_1 */
    " usage: untwine cmd [ [drive:]path ] [ -<sw1>.. -<swn> ]  \n"
    "\n"
    " (default is current drive and directory)\n"
    "\n"
    " commands:\n"
    " r\t: UNTWINE searches for duplicate files, i.e. files with the same name\n"
    "\t  'FILENAME.EXT' appearing in different subdirs on the disk.  For each\n"
    "\t  file, you may take actions, like deleting one or more copies of the\n"
    "\t  file, updating older copies with a newer one (or vice-versa).\n"
    " p\t: UNTWINE scans the path, searching for files matching a search\n"
    "\t  template which you may modify using -i switch (default is *.BAK).\n"
    " ?\t: UNTWINE prints these instructions.\n"
    "\n",

    /* TEXT_HELP_2 */
    " switches:\n"
    " -p\t: Suppress additional Prompting on delete\n"
    " -l\t: UNTWINE logs all deleted and renamed (moved) files in UNTWINEn.LOG\n"
    "\t  where n is 0..9; if all exist, UNTWINE overwrites UNTWINE0.LOG\n"
    " -i[TEMPLATE]   : You specify to UNTWINE which files to search for.  You\n"
    "\t  may use wildcards (*, ?).  Default is *.* (all files)\n"
    "\n",

    /* TEXT_HELP_3 */
    " examples:\n"
    "\tUNTWINE p \\\t(purge *.BAK files on entire current disk)\n"
    "\tUNTWINE p D:\t(purge *.BAK files on entire disk in D:\n"
    "\tUNTWINE r -p -l \\apps\n"
    "\t\t(handle duplicate files in subdir apps on current drive; \n"
    "\t\t Suppress prompting 'Are you sure' on delete, log actions.)\n",

    /* TEXT_MORE_SWITCHES: after the usage text, for --help only; a usage
     * error shows the usage text as it always was */
    " -t              : Test mode: report every action, perform none\n"
    " -c              : Compare copies of equal size, mark identical ones\n"
    "\n"
    " environment:\n"
    " UNTWINE_DRIVE_<L>=dir : drive L: is the host directory dir (C: is / by default)\n"
    " UNTWINE_CWD_<L>=\\path : the current directory of drive L: at start\n"
    " UNTWINE_THREADS=n     : the threads of the run (1: one thread alone)\n"
    " TZ                    : the time zone of the times shown and logged\n"
    "\n"
    " --help, -h: this text; --version: the version.  See man untwine.\n",
};
