/*
 * os_opt.h - "-s key=value" option tables and the host's identity texts.
 *
 * A program lets the operator override chosen settings from the command
 * line with "-s key=value". A table of rows names each key, the variable
 * that receives its value and the value's type; values given on the
 * command line are held in the table (pending) until the configuration
 * file has been loaded, then written into their variables by
 * os_opt_kv_apply, so the command line wins over the file.
 */
#ifndef LIBPAL_OS_OS_OPT_H
#define LIBPAL_OS_OS_OPT_H

#include <stdint.h>

/* Row type: a signed 32-bit integer (converted with atol); any other type
 * is a text held in a char * variable. */
#define OS_OPT_INT 14

/* One row of a settings table; a table ends with a row whose key is NULL. */
typedef struct os_opt_row {
    const char *key;
    void *target;   /* int32_t * for OS_OPT_INT, else char ** */
    uint32_t type;
    char *pending;  /* value from the command line, until applied */
} os_opt_row;

/* Result of os_opt_kv_get for "list": the keys were listed and the caller
 * ends the process with status 0. */
#define OS_OPT_LISTED 1

/*
 * Takes one "-s" argument. "list" writes "support the following key
 * settings" and every key to standard error and returns OS_OPT_LISTED.
 * Otherwise text is split at '=' into a key and a value (each at
 * most 255 characters) and the value is held for the row whose key equals
 * the key without regard to case; a later value for the same key wins.
 * 0, or -1 after the err line "%s syntax error Example: k=v" or
 * "unsupported key [%s]".
 */
int os_opt_kv_get(os_opt_row *table, const char *text);

/* Writes every pending value into its target: atol into the integer, or a
 * new copy into the text pointer (the previous text is not freed). */
void os_opt_kv_apply(os_opt_row *table);

/* Frees and clears every pending value. */
void os_opt_kv_free(os_opt_row *table);

/* Writes value into key's row at once, by its type: 0, or -1 after the err
 * line "unsupported key=[%s] val=[%s]" when no row has the key. */
int os_opt_kv_set2(os_opt_row *table, const char *key, const char *value);

/* The operating-system text (the uname fields, trimmed), read on first
 * use. */
const char *os_info_cstr(void);

/* The first hardware address of the host's interfaces as a number; 0 when
 * there is none. */
uint64_t os_mac_id(void);

/* os_mac_id as "%llx" in the process-wide host id text. */
const char *os_mac_id_str(void);

/* MD5 of "%s\t%s" (text, MD5 of the host id text) as 32 lower-case hex
 * digits in a process-wide text, which is returned. */
const char *os_host_key(const char *text);

#endif
