/* db_sql.cpp -- the writer's SQL texts (see db_sql.h): the CREATE TABLE
 * and INSERT statements of both record forms, and the values of a record
 * in column order, all made from the column table db_cols.
 */
#include "zlxd/db_sql.h"

#include <string.h>

#include "zlxd/db_int.h"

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

/* For every column of the form, in table order: sep between two, and
 * what add(c) appends for the column c. */
template <typename Add>
static void db_cols_add(int form, str_buf *b, const char *sep, Add add)
{
    const char *between = "";

    for (const db_col &c : db_cols) {
        if (c.off[form] == DB_NO_FIELD)
            continue;
        str_buf_add(b, between);
        add(c);
        between = sep;
    }
}

/* Appends the INSERT of a form up to VALUES and its opening parenthesis. */
static void db_insert_head(int form, str_buf *b)
{
    str_buf_add(b, "INSERT INTO ");
    str_buf_add(b, db_tables[form]);
    str_buf_add(b, " (");
    db_cols_add(form, b, ", ", [b](const db_col &c) { str_buf_add(b, c.name); });
    str_buf_add(b, ") VALUES (");
}

/* A builder for a text of the form `form` that goes into out (size
 * bytes), out emptied first; NULL when there is no room at all, the form
 * is none (-1) or memory runs out. */
static str_buf *db_sql_new(int form, char *out, size_t size)
{
    if (size == 0)
        return NULL;
    out[0] = '\0';
    return form < 0 ? NULL : str_buf_new();
}

/* Copies the text of b into out (size bytes, size > 0) and frees b. 0, or
 * -1 with out empty when the text does not fit. */
static int db_sql_out(str_buf *b, char *out, size_t size)
{
    int rc = b->len < size ? 0 : -1;

    if (rc == 0)
        memcpy(out, b->data, b->len + 1);
    str_buf_free(b);
    return rc;
}

int db_create_sql(uint32_t type, char *out, size_t size)
{
    int form = db_form(type);
    str_buf *b = db_sql_new(form, out, size);

    if (b == NULL)
        return -1;
    str_buf_add(b, "CREATE TABLE ");
    str_buf_add(b, db_tables[form]);
    str_buf_add(b, "(    id integer PRIMARY KEY autoincrement,");
    db_cols_add(form, b, ",", [b](const db_col &c) {
        str_buf_addn(b, "        ", c.blanks);
        str_buf_add(b, c.name);
        str_buf_add_chr(b, ' ');
        str_buf_add(b, c.sql_type);
    });
    str_buf_add(b, " ); ");
    return db_sql_out(b, out, size);
}

int db_insert_sql(const db_rec_head *rec, char *out, size_t size)
{
    int form = db_form(rec->type);
    str_buf *b = db_sql_new(form, out, size);
    db_fields fs;

    if (b == NULL)
        return -1;
    db_fields_of(rec, form, &fs);
    db_insert_head(form, b);
    for (int i = 0; i < fs.count; i++) {
        const db_field *f = &fs.f[i];
        if (i > 0)
            str_buf_add(b, ", ");
        str_buf_add(b, f->comment);
        str_buf_add(b, " '");
        if (f->text == NULL)
            str_buf_printf(b, "%lld", (long long)f->num);
        for (size_t k = 0; f->text && k < f->n; k++) {
            if (f->text[k] == '\'')
                str_buf_add_chr(b, '\'');
            str_buf_add_chr(b, f->text[k]);
        }
        str_buf_add_chr(b, '\'');
    }
    str_buf_add_chr(b, ')');
    return db_sql_out(b, out, size);
}

void db_insert_bound_sql(int form, uint32_t rows, str_buf *b)
{
    db_insert_head(form, b);
    for (uint32_t r = 0; r < rows; r++) {
        if (r > 0)
            str_buf_add(b, "), (");
        db_cols_add(form, b, ", ", [b](const db_col &) { str_buf_add_chr(b, '?'); });
    }
    str_buf_add_chr(b, ')');
}
