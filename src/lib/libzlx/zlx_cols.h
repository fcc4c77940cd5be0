/* zlx_cols.h -- the stored form of a zlx log record: the two record forms
 * the writer stores and the one description of the columns of their tables.
 *
 * A record has two forms that begin with the same fields, their head
 * (db_rec_head): the log form (db_log_rec, type 1, a row of net_log_table)
 * and the kernel-log form (db_nt_klog_rec, type 3, a row of nt_klog_table),
 * which adds cpu_num and irql behind tid. Texts are NUL-terminated in their
 * fixed arrays; times come as seconds with their local "YYYY-MM-DD
 * HH:MM:SS" texts.
 *
 * db_cols describes every stored column once, in table order: the writer
 * makes its CREATE TABLE and INSERT texts, the values it binds and its
 * filter variables from it, and the record lists read the tables by the
 * same names (db_col_index). A column is changed here and nowhere else.
 */
#ifndef LIBZLX_ZLX_COLS_H
#define LIBZLX_ZLX_COLS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

/* Record types (the type word). */
#define DB_REC_LOG 1  /* log form: net_log_table */
#define DB_REC_KLOG 3 /* kernel-log form: nt_klog_table */

/* The fields both record forms begin with, in this order. It ends on an
 * 8-byte boundary, so each form's own fields follow it without a gap (with
 * tid, the next field both share, it would end in 4 bytes of padding and
 * move every later field). */
typedef struct db_rec_head {
    uint32_t type;          /* DB_REC_LOG or DB_REC_KLOG */
    uint64_t sys_id;        /* sender's system id */
    char sys_id_text[128];  /* sys_id as "%lu" */
    char hostname[64];      /* sender's host name */
    char wip[64];           /* sender's IP address, without port */
    uint64_t boot_time;     /* sender's boot time, seconds */
    char boot_time_text[20];
    uint16_t app_id;
    char app_ver[16];       /* "%d.%d.%d.%d", highest byte first */
    uint8_t app_os_id;
    uint8_t app_arch_id;
    uint64_t app_stime;     /* sender's start time, seconds */
    char app_stime_text[20];
    uint64_t recv_time;     /* when the datagram was read, seconds */
    char recv_time_text[20];
    uint64_t log_time;      /* record time, seconds */
    char log_time_text[20];
    uint32_t log_time_nsec; /* the record's sub-second field, unchanged */
    uint8_t level;
    uint32_t pid;
} db_rec_head;

/* Log form: a row of net_log_table. */
typedef struct db_log_rec : db_rec_head {
    uint32_t tid;
    char tid_name[32];
    char tag[32];
    char file[256];
    uint32_t line;          /* the record's line text as a number */
    char func[128];
    char msg[1024];
} db_log_rec;

/* Kernel-log form: a row of nt_klog_table; the log form with cpu_num and
 * irql behind tid. */
typedef struct db_nt_klog_rec : db_rec_head {
    uint32_t tid;
    uint16_t cpu_num;
    uint8_t irql;
    char tid_name[32];
    char tag[32];
    char file[256];
    uint32_t line;          /* the record's line text as a number */
    char func[128];
    char msg[1024];
} db_nt_klog_rec;

/* The forms derive from their head without virtual bases, so offsetof
 * gives their plain byte offsets (conditionally supported by the language
 * for such classes; GCC and Clang support it). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

/* The ring carries records byte for byte: their layout is fixed. Each row
 * gives a field's offset in the log form and in the kernel-log form. */
#define DB_AT(field, log_off, klog_off)                                        \
    static_assert(offsetof(db_log_rec, field) == (log_off), "db_log_rec." #field); \
    static_assert(offsetof(db_nt_klog_rec, field) == (klog_off), "db_nt_klog_rec." #field)
DB_AT(type, 0, 0);
DB_AT(sys_id, 8, 8);
DB_AT(sys_id_text, 16, 16);
DB_AT(hostname, 144, 144);
DB_AT(wip, 208, 208);
DB_AT(boot_time, 272, 272);
DB_AT(boot_time_text, 280, 280);
DB_AT(app_id, 300, 300);
DB_AT(app_ver, 302, 302);
DB_AT(app_os_id, 318, 318);
DB_AT(app_arch_id, 319, 319);
DB_AT(app_stime, 320, 320);
DB_AT(app_stime_text, 328, 328);
DB_AT(recv_time, 352, 352);
DB_AT(recv_time_text, 360, 360);
DB_AT(log_time, 384, 384);
DB_AT(log_time_text, 392, 392);
DB_AT(log_time_nsec, 412, 412);
DB_AT(level, 416, 416);
DB_AT(pid, 420, 420);
DB_AT(tid, 424, 424);
DB_AT(tid_name, 428, 431);
DB_AT(tag, 460, 463);
DB_AT(file, 492, 495);
DB_AT(line, 748, 752);
DB_AT(func, 752, 756);
DB_AT(msg, 880, 884);
#undef DB_AT
static_assert(offsetof(db_nt_klog_rec, cpu_num) == 428 && offsetof(db_nt_klog_rec, irql) == 430,
              "db_nt_klog_rec.cpu_num, irql");
static_assert(sizeof(db_log_rec) == 1904 && sizeof(db_nt_klog_rec) == 1912, "record sizes");
static_assert(std::is_trivially_copyable_v<db_log_rec> &&
                  std::is_trivially_copyable_v<db_nt_klog_rec>,
              "records are copied as bytes");

/* The two forms, by their place in a column's offsets, and their tables. */
#define DB_FORM_LOG 0
#define DB_FORM_KLOG 1
#define DB_FORMS 2
inline constexpr const char *db_tables[DB_FORMS] = {"net_log_table", "nt_klog_table"};

/* How a column's value is kept in its record field. */
typedef enum db_col_kind { DB_COL_TEXT, DB_COL_U8, DB_COL_U16, DB_COL_U32 } db_col_kind;

#define DB_NO_FIELD UINT16_MAX /* the form has no such column */

/*
 * One stored column, in table order (after id): its name and SQL type in
 * the CREATE TABLE text and the blanks before it there; the comment before
 * its value in the SQL form of an INSERT; the record field holding its
 * value (offset in each form, size, kind); and the filter variable set
 * from that field, with its place among the eight, or NULL.
 */
typedef struct db_col {
    const char *name;
    const char *sql_type;
    uint8_t blanks;
    const char *comment;
    uint16_t off[DB_FORMS];
    uint16_t size;
    db_col_kind kind;
    const char *var;
    int var_idx;
} db_col;

/* A column of both forms, and one of the kernel-log form alone. */
#define DB_COL(name, sql_type, blanks, comment, field, kind, var, var_idx)                    \
    {name, sql_type, blanks, comment,                                                         \
     {(uint16_t)offsetof(db_log_rec, field), (uint16_t)offsetof(db_nt_klog_rec, field)},      \
     (uint16_t)sizeof(db_nt_klog_rec::field), kind, var, var_idx}
#define DB_KCOL(name, sql_type, blanks, comment, field, kind)                                 \
    {name, sql_type, blanks, comment, {DB_NO_FIELD, (uint16_t)offsetof(db_nt_klog_rec, field)}, \
     (uint16_t)sizeof(db_nt_klog_rec::field), kind, NULL, -1}

inline constexpr db_col db_cols[] = {
    /*     column     SQL type  blanks  comment     field     kind     filter variable, place */
    DB_COL("sys_id", "int", 7, "/* sys_id */", sys_id_text, DB_COL_TEXT, "sid", 1),
    DB_COL("hostname", "text", 6, "/* hostname */", hostname, DB_COL_TEXT, "hostname", 2),
    DB_COL("wip", "text", 4, "/* wip */", wip, DB_COL_TEXT, "wip", 0),
    DB_COL("boot_time", "TimeStamp", 4, "/* boot_time */", boot_time_text, DB_COL_TEXT, NULL, -1),
    DB_COL("app_id", "int", 7, "/* app_id */", app_id, DB_COL_U16, NULL, -1),
    DB_COL("app_ver_id", "int", 4, "/* app_ver*/", app_ver, DB_COL_TEXT, "app_ver", 3),
    DB_COL("app_os_id", "int", 4, "/* app_os_id */", app_os_id, DB_COL_U8, NULL, -1),
    DB_COL("app_arch_id", "int", 6, "/* app_arch_id */", app_arch_id, DB_COL_U8, NULL, -1),
    DB_COL("app_stime", "TimeStamp", 4, "/* app_stime */", app_stime_text, DB_COL_TEXT, NULL, -1),
    DB_COL("recv_time", "TimeStamp", 4, "/* recv_time */", recv_time_text, DB_COL_TEXT, NULL, -1),
    DB_COL("log_time", "TimeStamp", 4, "/* log_time */", log_time_text, DB_COL_TEXT, "log_time", 4),
    DB_COL("log_time_nsec", "int", 4, "/* log_time_nsec */", log_time_nsec, DB_COL_U32, NULL, -1),
    DB_COL("level", "int", 7, "/* level */", level, DB_COL_U8, NULL, -1),
    DB_COL("pid", "int", 4, "/* pid */", pid, DB_COL_U32, NULL, -1),
    DB_COL("tid", "int", 4, "/* tid */", tid, DB_COL_U32, NULL, -1),
    DB_KCOL("cpu_num", "int", 4, "/* cpu_num */", cpu_num, DB_COL_U16),
    DB_KCOL("irql", "int", 4, "/* irql */", irql, DB_COL_U8),
    DB_COL("tid_name", "text", 4, "/* tid_name */", tid_name, DB_COL_TEXT, "tid_name", 5),
    DB_COL("tag", "text", 4, "/* tag */", tag, DB_COL_TEXT, NULL, -1),
    DB_COL("file", "text", 4, "/* file */", file, DB_COL_TEXT, NULL, -1),
    DB_COL("line", "int", 4, "/* line */", line, DB_COL_U32, NULL, -1),
    DB_COL("func", "text", 4, "/* func */", func, DB_COL_TEXT, "func", 6),
    DB_COL("msg", "text", 4, "/* msg */", msg, DB_COL_TEXT, "msg", 7),
};
#undef DB_COL
#undef DB_KCOL

#define DB_COLS (sizeof(db_cols) / sizeof(db_cols[0]))
#pragma GCC diagnostic pop

/* The place of column `name` in db_cols, or -1 (usable in constant
 * expressions). */
constexpr int db_col_index(const char *name)
{
    for (size_t i = 0; i < DB_COLS; i++) {
        const char *a = db_cols[i].name, *b = name;
        while (*a && *a == *b)
            a++, b++;
        if (*a == *b)
            return (int)i;
    }
    return -1;
}

/* The field of column c in rec (of form `form`); NULL when the form has no
 * such column. */
inline const uint8_t *db_col_field(const db_col *c, const db_rec_head *rec, int form)
{
    if (c->off[form] == DB_NO_FIELD)
        return NULL;
    return (const uint8_t *)rec + c->off[form];
}

#endif
