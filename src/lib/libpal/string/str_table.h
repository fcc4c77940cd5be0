/* str_table.h - named sections of rows of text cells.
 *
 * The database driver returns query results in a str_table and the
 * database writer reads them back. A section's first row fixes its column
 * count; a later row of another width is refused. Sections are found by
 * exact name, the first one with the name winning.
 *
 * Text form read by _str_stable_get (lines end at '\n', cells at '\t'):
 * line 0 is the table's name, line 1 is ignored, line 2 names the first
 * section and the following lines are its rows; an empty line ends a
 * section and the next non-empty line names the next one. A section is
 * kept only when an empty line follows its rows; one cut off by the end of
 * the text is dropped. */
#ifndef LIBPAL_STRING_STR_TABLE_H
#define LIBPAL_STRING_STR_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/basic/cmp2.h"
#include "libpal/string/str_array.h"
#include "libpal/string/str_vector.h"

typedef struct str_table_section {
    char *name;          /* copy of the section's name */
    int32_t row_count;
    int32_t row_cap;     /* 2 at first, doubled when full */
    int32_t col_count;   /* set by the first row */
    str_vector **rows;   /* one vector of cell strings per row, owned */
} str_table_section;

typedef struct str_table {
    char *name;                   /* copy of the table's name */
    int32_t section_count;
    int32_t section_cap;          /* 2 at first, doubled when full */
    str_table_section **sections; /* in the order they were added */
} str_table;

/* A row of str_table_col_map: the first cell and the second as a number. */
typedef struct str_table_kv {
    char *key;
    uint64_t val;
} str_table_kv;

/* A new table with no sections; NULL when memory runs out. */
str_table *str_table_new(const char *name);
/* Frees every section, its rows and names, and the table (NULL ignored). */
void str_table_free(str_table *t);
/* Result of a row whose width differs from its section's (minus ENOENT). */
#define STR_TABLE_BAD_WIDTH (-2)

/* Appends a row of copies of n cells (a NULL cell is an empty one) to the
 * named section, creating it at the end when missing. 0; -1 when memory
 * runs out (the table stays as it was); STR_TABLE_BAD_WIDTH when n differs
 * from the section's column count (nothing is added). */
int str_table_add_cells(str_table *t, const char *section, int n, const char *const *cells);
/* The section's row or column count, or -1 when there is no such section. */
int str_table_rows(const str_table *t, const char *section);
int str_table_cols(const str_table *t, const char *section);
/* The cell text (owned by the table), or NULL when the section is missing
 * or the row or column is out of range. */
const char *str_table_get(const str_table *t, const char *section, int row, int col);
/* The cell, or def. */
const char *str_table_get_def(const str_table *t, const char *section, int row, int col, const char *def);
/* The cell through atol, or def when there is no cell. */
long str_table_get_int(const str_table *t, const char *section, int row, int col, long def);
/* The cell through str_parse_number, or 0. */
uint64_t str_table_get_u64(const str_table *t, const char *section, int row, int col);
/* The row's cell array (the row vector's items), or NULL. */
char **str_table_get_head(const str_table *t, const char *section, int row);
/* A new owning string array of copies of the row's cells, or NULL. */
str_array *str_table_row_strs(const str_table *t, const char *section, int row);
/* A new array of the row's cells through atol, or NULL. */
array_i32 *str_table_row_ints(const str_table *t, const char *section, int row);
/* A new array of the first character of each of the row's cells, or NULL. */
array_u8 *str_table_row_bytes(const str_table *t, const char *section, int row);
/* A new array of one (key copy, number) pair per row: the first cell and
 * the second cell through atol; ended by a zeroed pair. NULL when there is
 * no such section or memory runs out. Free with str_table_free_cells. */
str_table_kv *str_table_col_map(const str_table *t, const char *section);
/* Frees the keys of the first n pairs, then the array. */
void str_table_free_cells(str_table_kv *map, int n);

/* Parses the text form into a new table, or NULL (fewer than 3 lines, a
 * row of another width, logged at verb as "val=[%s] error\n", or memory). */
str_table *_str_stable_get(const char *text);
/* Parses and reads a cell as str_table_get_int; def when parsing fails. */
long str_stable_get_int(const char *text, const char *section, int row, int col, long def);
/* A new copy of the cell (or of def; NULL when def is NULL). */
char *str_stable_get_dup(const char *text, const char *section, int row, int col, const char *def);
/* The cell (or def) strictly copied into out. Returns out. */
char *str_stable_get_buf(const char *text, const char *section, int row, int col, const char *def,
                         char *out, size_t size);

#endif
