/* db_sql.cpp -- the writer's SQL texts (see db_sql.h): the CREATE TABLE
 * and INSERT statements of both record forms, and the values of a record
 * in column order, all made from the column table db_cols.
 */
#include "zlxd/db_sql.h"

#include <stdio.h>
#include <string.h>

#include "zlxd/db_int.h"

/* The form of a type word, or -1. */
int db_form(uint32_t type)
{
    return type == DB_REC_LOG ? DB_FORM_LOG : type == DB_REC_KLOG ? DB_FORM_KLOG : -1;
}

/* The number in a field of kind `kind`. */
static int64_t db_col_num(db_col_kind kind, const uint8_t *field)
{
    uint16_t u16;
    uint32_t u32;

    switch (kind) {
    case DB_COL_U8:
        return *field;
    case DB_COL_U16:
        memcpy(&u16, field, sizeof(u16));
        return u16;
    default:
        memcpy(&u32, field, sizeof(u32));
        return u32;
    }
}

/* The column values of rec (of form `form`), in column order. */
void db_fields_of(const db_rec_head *rec, int form, db_fields *fs)
{
    fs->count = 0;
    for (const db_col &c : db_cols) {
        const uint8_t *p = db_col_field(&c, rec, form);
        if (p == NULL)
            continue;
        if (c.kind == DB_COL_TEXT)
            fs->f[fs->count++] = {c.comment, (const char *)p, strnlen((const char *)p, c.size), 0};
        else
            fs->f[fs->count++] = {c.comment, NULL, 0, db_col_num(c.kind, p)};
    }
}

/* Appends n bytes to out (size bytes, kept NUL-terminated); false when
 * they do not fit. */
bool db_sql_add(char *out, size_t size, size_t *len, const char *text, size_t n)
{
    if (*len + n >= size)
        return false;
    memcpy(out + *len, text, n);
    *len += n;
    out[*len] = '\0';
    return true;
}

/* db_sql_add of a NUL-terminated text. */
bool db_sql_adds(char *out, size_t size, size_t *len, const char *text)
{
    return db_sql_add(out, size, len, text, strlen(text));
}

int db_create_sql(uint32_t type, char *out, size_t size)
{
    int form = db_form(type);
    size_t len = 0;
    bool ok;
    bool first = true;

    if (size == 0)
        return -1;
    out[0] = '\0';
    if (form < 0)
        return -1;
    ok = db_sql_adds(out, size, &len, "CREATE TABLE ") &&
         db_sql_adds(out, size, &len, db_tables[form]) &&
         db_sql_adds(out, size, &len, "(    id integer PRIMARY KEY autoincrement,");
    for (const db_col &c : db_cols) {
        if (!ok || c.off[form] == DB_NO_FIELD)
            continue;
        ok = (first || db_sql_add(out, size, &len, ",", 1)) &&
             db_sql_add(out, size, &len, "        ", c.blanks) &&
             db_sql_adds(out, size, &len, c.name) && db_sql_add(out, size, &len, " ", 1) &&
             db_sql_adds(out, size, &len, c.sql_type);
        first = false;
    }
    ok = ok && db_sql_adds(out, size, &len, " ); ");
    return ok ? 0 : -1;
}

/* Appends the INSERT of a form up to VALUES and its opening parenthesis. */
bool db_insert_head(int form, char *out, size_t size, size_t *len)
{
    bool ok = db_sql_adds(out, size, len, "INSERT INTO ") &&
              db_sql_adds(out, size, len, db_tables[form]) && db_sql_add(out, size, len, " (", 2);
    bool first = true;

    for (const db_col &c : db_cols) {
        if (!ok || c.off[form] == DB_NO_FIELD)
            continue;
        ok = (first || db_sql_add(out, size, len, ", ", 2)) && db_sql_adds(out, size, len, c.name);
        first = false;
    }
    return ok && db_sql_adds(out, size, len, ") VALUES (");
}

int db_insert_sql(const db_rec_head *rec, char *out, size_t size)
{
    int form = db_form(rec->type);
    db_fields fs;
    size_t len = 0;
    bool ok;

    if (size == 0)
        return -1;
    out[0] = '\0';
    if (form < 0)
        return -1;
    db_fields_of(rec, form, &fs);
    ok = db_insert_head(form, out, size, &len);
    for (int i = 0; ok && i < fs.count; i++) {
        const db_field *f = &fs.f[i];
        char num[24];
        const char *text = f->text;
        size_t n = f->n;
        if (text == NULL) {
            n = (size_t)snprintf(num, sizeof(num), "%lld", (long long)f->num);
            text = num;
        }
        if (i > 0)
            ok = db_sql_add(out, size, &len, ", ", 2);
        ok = ok && db_sql_adds(out, size, &len, f->comment);
        ok = ok && db_sql_add(out, size, &len, " '", 2);
        for (size_t k = 0; ok && k < n; k++) {
            if (text[k] == '\'')
                ok = db_sql_add(out, size, &len, "'", 1);
            ok = ok && db_sql_add(out, size, &len, text + k, 1);
        }
        ok = ok && db_sql_add(out, size, &len, "'", 1);
    }
    ok = ok && db_sql_add(out, size, &len, ")", 1);
    return ok ? 0 : -1;
}
