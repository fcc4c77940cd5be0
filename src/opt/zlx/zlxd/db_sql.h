/* db_sql.h -- the SQL texts of the database writer (db.h): the CREATE
 * TABLE statement of each record form's table and the INSERT of a record
 * as one SQL text, both made from the column table of zlx_cols.h, so that
 * they store the same rows as the writer.
 */
#ifndef ZLXD_DB_SQL_H
#define ZLXD_DB_SQL_H

#include <stddef.h>
#include <stdint.h>

#include "libzlx/zlx_cols.h"

/* The INSERT of rec as one SQL text with every value quoted, into out
 * (size bytes). It stores the same row as the writer's prepared
 * statement; "call db_cmd" users and tests run it by hand. 0, or -1 when
 * rec is of no known form or the text does not fit. */
int db_insert_sql(const db_rec_head *rec, char *out, size_t size);

/* The CREATE TABLE statement of the table of the form of type, into out
 * (size bytes). 0, or -1 when type has no form or the text does not fit. */
int db_create_sql(uint32_t type, char *out, size_t size);

#endif
