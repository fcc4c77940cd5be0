/* str_table.cpp - text tables: sections of rows of string cells, and the
 * parser of their tab-separated text form. */
#include "libpal/string/str_table.h"

#include <stdlib.h>
#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_safe.h"

// Holds text tables in memory as sections that own rows of string cells, filled row by row or from
// a tab-separated text. Both ways store a row through section_add_row, which keeps the rows of a
// section equally wide. Reads find the section by name, then the row, then the cell, and give NULL
// or a default when a step fails. The last three functions parse a text, read one cell and free
// the table again. A cell pointer belongs to its table and must not be used after str_table_free.
#define TAG "pal"

/* Grows a pointer array of *cap entries to 2 x *cap when count reached it;
 * the new half is zeroed. 0, or -1 (array unchanged). */
static int ptrs_reserve(void ***items, int32_t count, int32_t *cap)
{
    if (count < *cap)
        return 0;
    // Tested before the doubling, so ncap cannot overflow int32_t. Doubling also needs a cap above
    // 0, which the starting cap of 2 gives.
    if (*cap > INT32_MAX / 2)
        return -1;
    int32_t ncap = *cap * 2;
    void **n = (void **)os_realloc(*items, (size_t)ncap * sizeof(void *));
    // *items is replaced only after success, so the owner still holds the old array when growth
    // fails.
    if (n == NULL)
        return -1;
    memset(n + *cap, 0, (size_t)(ncap - *cap) * sizeof(void *));
    *items = n;
    *cap = ncap;
    return 0;
}

// Also takes a half-built section: section_add calls it while row_count is 0, so rows is not read
// even if its allocation failed.
static void section_free(str_table_section *s)
{
    if (s == NULL)
        return;
    for (int32_t i = 0; i < s->row_count; i++)
        str_vector_free(s->rows[i]);
    os_free(s->rows);
    os_free(s->name);
    os_free(s);
}

// Compares case-sensitively in the order of adding. A NULL table counts as one without the
// section, which lets readers pass on the result of a failed parse.
static str_table_section *section_find(const str_table *t, const char *name)
{
    if (t == NULL || name == NULL)
        return NULL;
    for (int32_t i = 0; i < t->section_count; i++)
        if (strcmp(t->sections[i]->name, name) == 0)
            return t->sections[i];
    return NULL;
}

/* Appends a new empty section; NULL when memory runs out. */
static str_table_section *section_add(str_table *t, const char *name)
{
    // Room is made before the section is allocated, so a failure here has nothing to free.
    if (ptrs_reserve((void ***)&t->sections, t->section_count, &t->section_cap) != 0)
        return NULL;
    str_table_section *s = (str_table_section *)os_zalloc(sizeof(*s));
    if (s == NULL)
        return NULL;
    s->name = os_strdup(name);
    s->rows = (str_vector **)os_zalloc(2 * sizeof(str_vector *));
    if (s->name == NULL || s->rows == NULL) {
        section_free(s);
        return NULL;
    }
    // row_cap must match the 2 entries allocated above, since ptrs_reserve relies on it. The
    // section is counted only once complete, so str_table_free does not meet a half-built one.
    s->row_cap = 2;
    t->sections[t->section_count++] = s;
    return s;
}

/* Removes the last section (one just added). */
static void section_drop_last(str_table *t)
{
    // Needs at least one section. The count drops first, so the next line clears the slot of the
    // section just freed.
    section_free(t->sections[--t->section_count]);
    t->sections[t->section_count] = NULL;
}

/* Appends a row vector, which the section then owns. 0; -1 when memory
 * runs out; STR_TABLE_BAD_WIDTH when its width differs from the section's.
 * The caller keeps the row on failure. */
static int section_add_row(str_table_section *s, str_vector *row)
{
    int32_t width = (int32_t)row->count;
    // A col_count of 0 means that no width is fixed yet. With col_count 3, a row of 2 cells is
    // refused before the array grows.
    if (s->col_count != 0 && width != s->col_count)
        return STR_TABLE_BAD_WIDTH;
    if (ptrs_reserve((void ***)&s->rows, s->row_count, &s->row_cap) != 0)
        return -1;
    s->rows[s->row_count++] = row;
    if (s->col_count == 0)
        s->col_count = width;
    return 0;
}

static str_vector *row_get(const str_table *t, const char *section, int row)
{
    str_table_section *s = section_find(t, section);
    if (s == NULL || row < 0 || row >= s->row_count)
        return NULL;
    return s->rows[row];
}

str_table *str_table_new(const char *name)
{
    str_table *t = (str_table *)os_zalloc(sizeof(*t));
    if (t == NULL)
        return NULL;
    t->name = os_strdup(name != NULL ? name : "");
    t->sections = (str_table_section **)os_zalloc(2 * sizeof(str_table_section *));
    // section_count is still 0, so str_table_free skips the sections and releases only what was
    // allocated here.
    if (t->name == NULL || t->sections == NULL) {
        str_table_free(t);
        return NULL;
    }
    t->section_cap = 2;
    return t;
}

void str_table_free(str_table *t)
{
    if (t == NULL)
        return;
    for (int32_t i = 0; i < t->section_count; i++)
        section_free(t->sections[i]);
    os_free(t->sections);
    os_free(t->name);
    os_free(t);
}

int str_table_add_cells(str_table *t, const char *section, int n, const char *const *cells)
{
    if (t == NULL || section == NULL || n < 0 || (n > 0 && cells == NULL))
        return -1;
    str_table_section *s = section_find(t, section);
    // section_add_row makes the same test, but here the row is refused before its cells are
    // copied.
    if (s != NULL && s->col_count != 0 && n != s->col_count)
        return STR_TABLE_BAD_WIDTH;
    // Only a section added by this call may be removed on failure; one found by name can hold
    // earlier rows and need not be the last.
    int created = 0;
    if (s == NULL) {
        s = section_add(t, section);
        if (s == NULL)
            return -1;
        created = 1;
    }
    // The row is filled completely before the section gets it, so a failure partway through leaves
    // no short row in the table.
    str_vector *row = str_vector_new(STR_VEC_OWN);
    int rc = row != NULL ? 0 : -1;
    for (int i = 0; rc == 0 && i < n; i++)
        rc = str_vector_add(row, cells[i] != NULL ? cells[i] : "") == 0 ? 0 : -1;
    if (rc == 0)
        rc = section_add_row(s, row);
    if (rc != 0) {
        str_vector_free(row);
        if (created)
            section_drop_last(t);
    }
    return rc;
}

int str_table_rows(const str_table *t, const char *section)
{
    str_table_section *s = section_find(t, section);
    return s != NULL ? s->row_count : -1;
}

int str_table_cols(const str_table *t, const char *section)
{
    str_table_section *s = section_find(t, section);
    return s != NULL ? s->col_count : -1;
}

const char *str_table_get(const str_table *t, const char *section, int row, int col)
{
    str_vector *r = row_get(t, section, row);
    if (r == NULL || col < 0 || (uint64_t)col >= r->count)
        return NULL;
    return r->items[col];
}

const char *str_table_get_def(const str_table *t, const char *section, int row, int col, const char *def)
{
    const char *cell = str_table_get(t, section, row, col);
    return cell != NULL ? cell : def;
}

// def replaces only a missing cell. A cell without a leading number gives 0, and "12ab" gives 12.
long str_table_get_int(const str_table *t, const char *section, int row, int col, long def)
{
    const char *cell = str_table_get(t, section, row, col);
    return cell != NULL ? atol(cell) : def;
}

// A result of 0 does not tell a missing cell from one that parses to 0; str_table_get does.
uint64_t str_table_get_u64(const str_table *t, const char *section, int row, int col)
{
    const char *cell = str_table_get(t, section, row, col);
    return cell != NULL ? str_parse_number(cell) : 0;
}

// Hands out the row's own array, so the caller must not free it. It comes without a length;
// str_table_cols gives the number of cells.
char **str_table_get_head(const str_table *t, const char *section, int row)
{
    str_vector *r = row_get(t, section, row);
    return r != NULL ? r->items : NULL;
}

/* A new array made by make(count) holding push's value of every item of
 * the row (push gives non-zero on failure; then the array is freed by
 * drop); NULL for a missing row or a failure. */
template <typename A, typename Make, typename Push, typename Drop>
static A *row_array(const str_table *t, const char *section, int row, Make make, Push push,
                    Drop drop)
{
    str_vector *r = row_get(t, section, row);
    if (r == NULL)
        return NULL;
    // A NULL from make skips the loop and is returned as the failure. After a failed push, a is
    // set to NULL, which ends the loop in the same way.
    A *a = make(r->count);
    for (uint64_t i = 0; a != NULL && i < r->count; i++) {
        if (push(a, r->items[i]) != 0) {
            drop(a);
            a = NULL;
        }
    }
    return a;
}

str_array *str_table_row_strs(const str_table *t, const char *section, int row)
{
    return row_array<str_array>(
        t, section, row, [](uint64_t n) { return str_array_new(n, STR_ARRAY_OWN); },
        [](str_array *a, const char *item) { return str_array_add(a, item); }, str_array_free);
}

array_i32 *str_table_row_ints(const str_table *t, const char *section, int row)
{
    return row_array<array_i32>(
        t, section, row, [](uint64_t n) { return array_i32_new(n); },
        [](array_i32 *a, const char *item) { return array_i32_push(a, (int32_t)atol(item)); },
        array_i32_free);
}

// An empty cell adds byte 0, its terminator, so positions in the array still match the columns.
array_u8 *str_table_row_bytes(const str_table *t, const char *section, int row)
{
    return row_array<array_u8>(
        t, section, row, [](uint64_t n) { return array_u8_new(n); },
        [](array_u8 *a, const char *item) { return array_u8_push(a, (uint8_t)item[0]); },
        array_u8_free);
}

str_table_kv *str_table_col_map(const str_table *t, const char *section)
{
    str_table_section *s = section_find(t, section);
    if (s == NULL)
        return NULL;
    // The extra zeroed pair is the end mark: a reader stops at a NULL key. A section without rows
    // gives just that pair.
    str_table_kv *map = (str_table_kv *)os_zalloc(((size_t)s->row_count + 1) * sizeof(*map));
    if (map == NULL)
        return NULL;
    for (int32_t i = 0; i < s->row_count; i++) {
        str_vector *r = s->rows[i];
        map[i].key = os_strdup(r->count > 0 ? r->items[0] : "");
        if (map[i].key == NULL) {
            // Passing i frees the keys of pairs 0 to i - 1, those copied so far, and then the
            // array.
            str_table_free_cells(map, i);
            return NULL;
        }
        // A section of one column has no second cell, so its values are 0.
        map[i].val = r->count > 1 ? (uint64_t)atol(r->items[1]) : 0;
    }
    return map;
}

void str_table_free_cells(str_table_kv *map, int n)
{
    if (map == NULL)
        return;
    for (int i = 0; i < n; i++)
        os_free(map[i].key);
    os_free(map);
}

// The lines "T", "x", "S", "a\tb" and "" give table T with section S of one row and 2 columns. A
// repeated section name adds a second section, of which lookups see only the first.
str_table *_str_stable_get(const char *text)
{
    if (text == NULL)
        return NULL;
    str_table *t = NULL;
    str_vector *lines = str_vector_new(0);
    if (lines == NULL || str_vector_split(text, "\n", lines) != 0 || lines->count < 3)
        goto fail;
    t = str_table_new(lines->items[0]);
    if (t == NULL)
        goto fail;
    for (uint64_t i = 2; i < lines->count;) {
        // Extra empty lines between sections are skipped here. A name followed directly by an
        // empty line still makes a section, with no rows.
        if (lines->items[i][0] == '\0') {
            i++;
            continue;
        }
        str_table_section *s = section_add(t, lines->items[i++]);
        if (s == NULL)
            goto fail;
        int closed = 0;
        while (i < lines->count) {
            const char *line = lines->items[i++];
            if (line[0] == '\0') {
                closed = 1;
                break;
            }
            str_vector *row = str_vector_new(0);
            int rc = (row != NULL && str_vector_split(line, "\t", row) == 0) ? section_add_row(s, row) : -1;
            // The section has not taken the row, so it is freed here. One bad row discards the
            // whole table, including sections already closed.
            if (rc != 0) {
                if (rc == STR_TABLE_BAD_WIDTH)
                    log_verb(TAG, "val=[%s] error\n", line);
                str_vector_free(row);
                goto fail;
            }
        }
        // The lines ran out before the closing empty line. The section being read is the last one
        // added, so dropping the last keeps those before it.
        if (!closed) {
            section_drop_last(t);
            break;
        }
    }
    str_vector_free(lines);
    return t;
fail:
    str_vector_free(lines);
    str_table_free(t);
    return NULL;
}

long str_stable_get_int(const char *text, const char *section, int row, int col, long def)
{
    str_table *t = _str_stable_get(text);
    if (t == NULL)
        return def;
    long v = str_table_get_int(t, section, row, col, def);
    str_table_free(t);
    return v;
}

char *str_stable_get_dup(const char *text, const char *section, int row, int col, const char *def)
{
    str_table *t = _str_stable_get(text);
    // After a failed parse t is NULL, the lookup finds nothing and cell is def. The copy must be
    // made before str_table_free, as cell may point into the table.
    const char *cell = str_table_get_def(t, section, row, col, def);
    char *copy = cell != NULL ? os_strdup(cell) : NULL;
    str_table_free(t);
    return copy;
}

char *str_stable_get_buf(const char *text, const char *section, int row, int col, const char *def,
                         char *out, size_t size)
{
    str_table *t = _str_stable_get(text);
    const char *cell = str_table_get_def(t, section, row, col, def);
    // Copied before the table is freed, for cell may point into it. Without a cell and with a NULL
    // def, the empty string is copied.
    str_safecopy(out, size, cell != NULL ? cell : "");
    str_table_free(t);
    return out;
}
