/* iniparser.h -- the ini text reader and writer over a dictionary.
 *
 * Reading keeps what a plain ini reader throws away: section and key names
 * keep their case, and every comment line and blank line is kept with the
 * entry that follows it (the lines after the last entry are the
 * dictionary's trailing comment), so that a file written back keeps its
 * operator's comments. A key is stored as section, TAB, key.
 *
 * The reader, line by line (at most INI_LINE_SIZE - 1 bytes a line, the
 * newline included; a longer line fails the load unless it is the last
 * line and has no newline):
 *   - a UTF-8 byte order mark at the start is skipped;
 *   - trailing white space is dropped; a line then ending in '\' is joined
 *     with the next one in place of the '\';
 *   - blank lines and lines starting with '#' or ';' go to the comment
 *     block of the next entry;
 *   - "[name]" starts the section name (trimmed; "[]" keeps the current
 *     section);
 *   - key lines, first form that fits:  key = "value"  (up to the next
 *     double quote),  key = 'value',  key = value  (up to the first ';' or
 *     '#', trimmed; "" and '' give the empty value),  key =  or  key = ;...
 *     (empty value); the key is trimmed;
 *   - any other line is a syntax error: logged at dbg and dropped; the
 *     dictionary lists it with its line number (dropped).
 *   A repeated name keeps its first slot and comment and takes the last
 *   value.
 *
 * The writer (iniparser_dump_ini): keys of the empty section first (under
 * "[]" when that section entry exists), then each section in slot order:
 * its comment block (or a blank line when it has none and is not the first
 * header), "[name]", and for each of its keys the comment block and
 * "key=value". A value that would not read back unchanged is written in
 * double quotes, or in single quotes when it holds a double quote. The
 * trailing comment ends the text (a single blank line when there is
 * none). A dictionary without any section entry is written as
 * "name = value" lines, each after its comment block, then the trailing
 * comment. A text that would begin with the bytes of a byte order mark
 * (which the reader skips) begins with a blank line instead.
 *
 * Log tag "conf".
 */
#ifndef LIBCONF_INI_INIPARSER_H
#define LIBCONF_INI_INIPARSER_H

#include <stdio.h>

#include "libconf/ini/dictionary.h"

struct rfile;

#define INI_LINE_SIZE 1024 /* the reader's line buffer, terminator included */

/* How a key line is written: as it is, or with its value in quotes. */
#define INI_FORM_PLAIN 0
#define INI_FORM_DQUOTE 1
#define INI_FORM_SQUOTE 2

/* Sets the process-wide error callback (printf-style) for the messages of
 * iniparser_load and iniparser_load_string; null restores the default,
 * which prints to standard error. */
void iniparser_set_error_callback(int (*errback)(const char *fmt, ...));

/* Reads the file path through the platform's streams. Null when it cannot
 * be opened ("iniparser: cannot open %s\n" through the error callback) or
 * read (see iniparser_load_all). */
dictionary *iniparser_load(const char *path);

/* The same over the NUL-terminated text ("iniparser: cannot open [str]\n"
 * when no stream can be made). */
dictionary *iniparser_load_string(const char *text);

/* Reads the stream from its current position to its end. Null for a line
 * that does not fit the line buffer ("input line too long in (%d): \n" at
 * err), a read error, or no memory for the dictionary. When an entry
 * cannot be stored for lack of memory, reading stops and the entries read
 * so far are returned ("memory allocation failure\n" at err). */
dictionary *iniparser_load_all(struct rfile *in);

/* The value of the entry name (null for a section entry), or def; def for
 * a null dictionary or name. */
const char *iniparser_getstring(const dictionary *d, const char *name, const char *def);

/* strtol with base 0 of the value; def when the entry is absent or has no
 * value. */
long iniparser_getlongint(const dictionary *d, const char *name, long def);
int iniparser_getint(const dictionary *d, const char *name, int def);

/* atof of the value; def when the entry is absent or has no value. */
double iniparser_getdouble(const dictionary *d, const char *name, double def);

/* 1 for a value starting with 'T', 't', 'Y', 'y' or '1'; 0 for 'F', 'f',
 * 'N', 'n' or '0'; def otherwise or when the entry is absent. */
int iniparser_getboolean(const dictionary *d, const char *name, int def);

/* 1 when the entry name exists (a section entry counts), else 0. */
int iniparser_find_entry(const dictionary *d, const char *name);

/* The number of section entries (names without a TAB); -1 for a null
 * dictionary. */
int iniparser_getnsec(const dictionary *d);

/* The name of the n-th section entry in slot order, or null. */
const char *iniparser_getsecname(const dictionary *d, int n);

/* The number of keys of section; 0 when its section entry is missing. */
int iniparser_getsecnkeys(const dictionary *d, const char *section);

/* Fills keys (iniparser_getsecnkeys entries) with pointers to the key part
 * of each key entry of section, in slot order. keys, or null when the
 * section entry is missing. */
const char **iniparser_getseckeys(const dictionary *d, const char *section, const char **keys);

/* Entry operations of the dictionary (names cut to DICT_NAME_MAX). */
int iniparser_set(dictionary *d, const char *name, const char *value);
int iniparser_unset(dictionary *d, const char *name);
int iniparser_unset_section(dictionary *d, const char *section);
int iniparser_rename_section(dictionary *d, const char *old_name, const char *new_name);

/* How the line key, sep, value must be written so that the reader gives
 * back exactly key and value (a null value counts as empty):
 * INI_FORM_PLAIN, INI_FORM_DQUOTE or INI_FORM_SQUOTE, or -1 when no form
 * does (a CR or LF anywhere, a line too long, a key that does not read
 * back, or a value that needs quotes and holds both kinds). The writer
 * itself keeps a CR that the reader took in, inside quotes where needed. */
int iniparser_value_form(const char *key, const char *sep, const char *value);

/* 1 when "[name]" reads back as the section name: no CR, LF, TAB or ']'
 * and no white space at either end. */
int iniparser_section_name_ok(const char *name);

/* 0 when every entry of d is written so that it reads back with the same
 * name and value; -1 (logged at err, naming the first such entry) when the
 * ini form cannot carry one: a section name with a TAB, LF, ']' or white
 * space at either end, a section holding a value, a key of a section that
 * has no section entry, a key line that would read back otherwise or not
 * fit the reader's line. */
int iniparser_check_ini(const dictionary *d);

/* Writes the whole dictionary as ini text (see above). 0, or -1 with
 * nothing written when iniparser_check_ini refuses it. */
int iniparser_dump_ini(const dictionary *d, FILE *f);

/* Writes one section: its comment block (or "\n" when it has none and
 * index is not 0), "[name]\n" and its keys. Nothing for a missing
 * section. */
void iniparser_dumpsection_ini(const dictionary *d, const char *section, int index, FILE *f);

/* Debugging list of every entry: "[%s]=[%s]\n", or "[%s]=UNDEF\n" for a
 * null value. */
void iniparser_dump(const dictionary *d, FILE *f);

/* Frees the dictionary (dictionary_del). */
void iniparser_freedict(dictionary *d);

#endif
