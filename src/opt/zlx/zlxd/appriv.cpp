/* appriv.cpp -- the daemon's settings and the start and stop of its
 * services: defaults, the ini file, the server start, the main loop and the
 * stop sequence; the configuration and status texts and the daemon's shell
 * commands. */
#include "zlxd/appriv.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <unistd.h>

#include "libconf/ini/iniparser.h"
#include "libconf/libconf.h"
#include "libdbg/dbgsrv.h"
#include "libdbg/http.h"
#include "libdbg/shell.h"
#include "liblog/liblog.h"
#include "liblog/log2.h"
#include "libnet/sock_event.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/md5.h"
#include "libpal/os/os_opt.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_daemon.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_safe2.h"
#include "libpal/string/str_secret.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/app.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qsvd.h"
#include "libsh/alias.h"
#include "libsh/libsh.h"
#include "zlxd/app_sched.h"
#include "zlxd/as_plan.h"
#include "zlxd/db.h"
#include "zlxd/udp_zlx.h"

#define TAG "main"

#define ZLXD_SYSLOG_PORT 514
#define ZLXD_DBGLOG_PORT 9514
/* how long the start waits for the intake and the writer to have raised
 * themselves */
#define APP_SCHED_SAY_WAIT_MS 5000
/* From the event thread's stop on, the filter may run this long (the
 * thread's wait is 1000 ms): records it has not filtered by then are
 * dropped, counted and told. */
#define APP_STOP_FILTER_MS 500

zlxd_conf_t zlxd_conf;

/* Set by app_stop_request, taken by the main loop. */
static std::atomic<int> g_stop_request{0};
/* The once-guard of the stop sequence, taken first. */
static std::atomic<int> g_stopping{0};

/* ---- settings -------------------------------------------------------------- */

/* Characters a qsvp user or password must not hold. */
#define ZLXD_NAME_BAD ";/\\\"'?:@# "

int app_priv_init(void)
{
    os_strset(&zlxd_conf.zlx_db_dir, "db");
    os_strset(&zlxd_conf.udp_syslog_addr, NULL);
    os_strset(&zlxd_conf.udp_dbglog_addr, NULL);
    str_vector_free(zlxd_conf.qsv_list);
    zlxd_conf.qsv_list = str_vector_new(STR_VEC_OWN | STR_VEC_UNIQUE);
    zlxd_conf.udp_syslog_port = ZLXD_SYSLOG_PORT;
    zlxd_conf.udp_dbglog_port = ZLXD_DBGLOG_PORT;
    qsvd_init();
    return 0;
}

/* Reads a number setting's text: a whole decimal number (sign and blanks
 * around it allowed) from min to max. 0 with *out set, or -1 (*out left
 * alone) for any other text ("abc", "12abc", "9600=9700", "", too large). */
static int app_conf_number(const char *text, int64_t min, int64_t max, int32_t *out)
{
    char *end;
    long long v;

    if (!text)
        return -1;
    errno = 0;
    v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || v < min || v > max)
        return -1;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end)
        return -1;
    *out = (int32_t)v;
    return 0;
}

/* ---- the settings table ------------------------------------------------------ */

/* The def of a number row whose default is the value held before the file. */
#define APP_KEY_DEF_HELD INT64_MIN

/* How a setting is read from the file and shown by the dump. */
typedef enum app_key_kind {
    APP_KEY_TEXT,       /* char *: a copy of the value; def_text when absent; a
                         * secret (str_name_is_secret) only the terminal and
                         * "-p" show in clear */
    APP_KEY_PORT,       /* uint32_t from 0 to 65535; a refused value gives def,
                         * as a missing key does (0 turns a server off) */
    APP_KEY_U32,        /* uint32_t from min to max; a refused value gives def
                         * (APP_KEY_DEF_HELD: the value held before the file) */
    APP_KEY_I32,        /* int32_t from min to max; a refused value gives def */
    APP_KEY_DEBUG_CMDS, /* the shell's debug-command policy ("no", "local", "yes") */
    APP_KEY_OPT_ONLY,   /* uint32_t that only "-s" sets (any 32-bit number) */
} app_key_kind;

/* Where a row's setting is given: in its section of the file (then the
 * dump shows it too), and with "-s" (by its dump name). */
#define APP_KEY_FILE 0x1
#define APP_KEY_OPT 0x2

/* One setting: its key in the file, its name in the dump and for "-s"
 * where that differs, where it goes and its value when a loaded file lacks
 * it. */
typedef struct app_key {
    const char *path;     /* "section:key"; for a "-s"-only row its name */
    const char *dump;     /* the dump's name; NULL: the file's key */
    uint32_t flags;       /* APP_KEY_FILE, APP_KEY_OPT */
    app_key_kind kind;
    void *target;         /* char **, uint32_t * or int32_t * by kind */
    const char *def_text; /* TEXT */
    int64_t def, min, max; /* numbers; min and max bound "-s" too */
} app_key;

/* Rows by target type, so that a row's target always matches its kind. */
static constexpr app_key key_text(const char *path, const char *dump, char **t, const char *def)
{
    return {path, dump, APP_KEY_FILE, APP_KEY_TEXT, t, def, 0, 0, 0};
}
/* A port of the file that "-s" sets too. */
static constexpr app_key key_port(const char *path, const char *dump, uint32_t *t, int64_t def)
{
    return {path, dump, APP_KEY_FILE | APP_KEY_OPT, APP_KEY_PORT, t, NULL, def, 0, ZLXD_PORT_MAX};
}
static constexpr app_key key_u32(const char *path, uint32_t *t, int64_t def, int64_t min,
                                 int64_t max)
{
    return {path, NULL, APP_KEY_FILE, APP_KEY_U32, t, NULL, def, min, max};
}
static constexpr app_key key_i32(const char *path, int32_t *t, int64_t def, int64_t min,
                                 int64_t max)
{
    return {path, NULL, APP_KEY_FILE, APP_KEY_I32, t, NULL, def, min, max};
}
static constexpr app_key key_opt_only(const char *name, uint32_t *t)
{
    return {name, NULL, APP_KEY_OPT, APP_KEY_OPT_ONLY, t, NULL, 0, INT32_MIN, INT32_MAX};
}

/* Every setting of the file's "zlxd", "qsvd" and "debug" sections and of
 * "-s", in the order the file is read, the dump lists them and "-s list"
 * names them. A new setting is one row here: it is then read, checked and
 * shown by "-p" and "show config", and taken by "-s" when marked so. */
static const app_key g_app_keys[] = {
    key_opt_only("check_qscript", &zlxd_conf.check_qscript),
    key_text("zlxd:zlx_db_dir", "zlx_out_dir", &zlxd_conf.zlx_db_dir, "db"),
    key_port("zlxd:udp_syslog_port", NULL, &zlxd_conf.udp_syslog_port, ZLXD_SYSLOG_PORT),
    key_text("zlxd:udp_syslog_addr", NULL, &zlxd_conf.udp_syslog_addr, ""),
    key_port("zlxd:udp_dbglog_port", NULL, &zlxd_conf.udp_dbglog_port, ZLXD_DBGLOG_PORT),
    key_text("zlxd:udp_dbglog_addr", NULL, &zlxd_conf.udp_dbglog_addr, ""),
    key_text("zlxd:qexpr_filter_file", NULL, &zlxd_conf.qexpr_filter_file, "qfilt.conf"),
    key_port("qsvd:qsvp_server_port", NULL, &qsvd_conf.qsvp_server_port, 0),
    key_text("qsvd:qsvp_server_addr", NULL, &qsvd_conf.qsvp_server_addr, ""),
    key_text("qsvd:qsvp_server_user", NULL, &qsvd_conf.qsvp_server_user, ""),
    key_text("qsvd:qsvp_server_pwd", NULL, &qsvd_conf.qsvp_server_pwd, ""),
    /* below 0 and below 1 are raised after the reading (app_conf_file_init) */
    key_i32("qsvd:login_fail_count", &qsvd_conf.login_fail_count, 3, INT32_MIN, INT32_MAX),
    key_i32("qsvd:login_fail_wait_m", &qsvd_conf.login_fail_wait_m, 60, INT32_MIN, INT32_MAX),
    key_u32("qsvd:max_clients", &qsvd_conf.max_clients, QSVD_MAX_CLIENTS, 0, INT32_MAX),
    /* default: a share of the machine's memory, set by qsvd_init */
    key_u32("qsvd:list_memory_mb", &qsvd_conf.list_memory_mb, APP_KEY_DEF_HELD, 0, 0x100000),
    key_port("debug:http_server_port", NULL, &g_app_opt.http_server_port, 0),
    key_text("debug:http_server_addr", NULL, &g_app_opt.http_server_addr, ""),
    key_text("debug:http_server_user", NULL, &g_app_opt.http_server_user, ""),
    key_text("debug:http_server_pwd", NULL, &g_app_opt.http_server_pwd, ""),
    key_port("debug:shell_server_port", "debug_server_port", &g_app_opt.shell_server_port, 0),
    key_text("debug:shell_server_addr", "debug_server_addr", &g_app_opt.shell_server_addr, ""),
    key_text("debug:panic_dump_dir", NULL, &g_app_opt.panic_dump_dir, ""),
    {"debug:enable_debug_commands", NULL, APP_KEY_FILE, APP_KEY_DEBUG_CMDS, NULL, "no", 0, 0, 0},
    key_opt_only("daemon_close_all_fd", &daemon_close_all_fd),
};

#define APP_KEY_COUNT (sizeof(g_app_keys) / sizeof(g_app_keys[0]))

/* The row's key in the file (the path after its section), or the name of
 * a "-s"-only row. */
static const char *app_key_file_key(const app_key *k)
{
    const char *colon = strchr(k->path, ':');
    return colon ? colon + 1 : k->path;
}

/* The row's name in the dump and for "-s". */
static const char *app_key_name(const app_key *k)
{
    return k->dump ? k->dump : app_key_file_key(k);
}

/* 1 when the row is read from section. */
static int app_key_in_section(const app_key *k, const char *section)
{
    size_t n = strlen(section);
    return (k->flags & APP_KEY_FILE) && strncmp(k->path, section, n) == 0 && k->path[n] == ':';
}

/* A number key of the file: def when it is missing, its value when that is
 * a whole number from min to max; any other text is logged at warn with
 * the key and the value and gives kept. */
static int64_t conf_number(conf_t *conf, const char *path, int64_t def, int64_t min, int64_t max,
                           int64_t kept)
{
    const char *text = conf_path_get_string(conf, path, NULL);
    int32_t v;

    if (!text)
        return def;
    if (app_conf_number(text, min, max, &v) == 0)
        return v;
    log_warn(TAG, "%s=[%s] is not a whole number from %lld to %lld, kept %lld\n", path,
             str_secret_shown(path, text), (long long)min, (long long)max, (long long)kept);
    return kept;
}

/* "debug:enable_debug_commands": who may run the shell's debug commands
 * over the network shell and the web console. An unknown value is logged
 * at warn with the key and the value and keeps them off (def). */
static void debug_cmds_load(conf_t *conf, const char *path, const char *def)
{
    const char *value = conf_path_get_string(conf, path, def);

    if (libsh_set_debug_cmds(value) != 0) {
        log_warn(TAG, "%s=[%s] is not one of no, local, yes, kept %s\n", path,
                 value ? value : "", def);
        libsh_set_debug_cmds(def);
    }
}

/* Reads the row's key from the file into its target. */
static void app_key_load(conf_t *conf, const app_key *k)
{
    switch (k->kind) {
    case APP_KEY_TEXT: {
        os_strset((char **)k->target, conf_path_get_string(conf, k->path, k->def_text));
        break;
    }
    case APP_KEY_PORT:
        *(uint32_t *)k->target =
            (uint32_t)conf_number(conf, k->path, k->def, k->min, k->max, k->def);
        break;
    case APP_KEY_U32: {
        uint32_t *slot = (uint32_t *)k->target;
        int64_t def = k->def == APP_KEY_DEF_HELD ? *slot : k->def;
        *slot = (uint32_t)conf_number(conf, k->path, def, k->min, k->max, def);
        break;
    }
    case APP_KEY_I32:
        *(int32_t *)k->target = (int32_t)conf_number(conf, k->path, k->def, k->min, k->max, k->def);
        break;
    case APP_KEY_DEBUG_CMDS:
        debug_cmds_load(conf, k->path, k->def_text);
        break;
    case APP_KEY_OPT_ONLY:
        break;
    }
}

/* Appends the row's dump line "name=value\n" to b; a set secret is shown as
 * '***' unless mask is 0. */
static void app_key_dump(str_buf *b, const app_key *k, int mask)
{
    const char *name = app_key_name(k);
    char q[4096];

    switch (k->kind) {
    case APP_KEY_TEXT: {
        const char *v = *(char **)k->target;
        if (mask && v && v[0] && str_name_is_secret(name))
            str_buf_printf(b, "%s='" STR_SECRET_MASK "'\n", name);
        else
            str_buf_printf(b, "%s=%s\n", name, str_squote_if(v, q, sizeof(q)));
        break;
    }
    case APP_KEY_PORT:
    case APP_KEY_U32:
        str_buf_printf(b, "%s=%u\n", name, (unsigned)*(uint32_t *)k->target);
        break;
    case APP_KEY_I32:
        str_buf_printf(b, "%s=%d\n", name, (int)*(int32_t *)k->target);
        break;
    case APP_KEY_DEBUG_CMDS:
        str_buf_printf(b, "%s=%s\n", name, libsh_debug_cmds_name());
        break;
    case APP_KEY_OPT_ONLY:
        break;
    }
}

/* ---- "-s" ------------------------------------------------------------------- */

/* The "-s" table: the rows marked APP_KEY_OPT in their order, then the
 * NULL row; filled by app_opt_settings. */
static os_opt_row g_opt_rows[APP_KEY_COUNT + 1];

os_opt_row *app_opt_settings(void)
{
    size_t n = 0;

    if (g_opt_rows[0].key)
        return g_opt_rows;
    for (const app_key &k : g_app_keys)
        if (k.flags & APP_KEY_OPT)
            g_opt_rows[n++] = {app_key_name(&k), k.target, OS_OPT_INT, NULL};
    g_opt_rows[n] = {NULL, NULL, 0, NULL};
    return g_opt_rows;
}

/* The row of "-s" name, or NULL. */
static const app_key *app_opt_key(const char *name)
{
    for (const app_key &k : g_app_keys)
        if ((k.flags & APP_KEY_OPT) && strcmp(app_key_name(&k), name) == 0)
            return &k;
    return NULL;
}

void app_opt_setting(const char *text)
{
    os_opt_row *rows = app_opt_settings();
    const char *held[APP_KEY_COUNT + 1];
    size_t i;

    for (i = 0; rows[i].key; i++)
        held[i] = rows[i].pending;
    int rc = os_opt_kv_get(rows, text);
    if (rc == OS_OPT_LISTED)
        exit(0);
    if (rc != 0)
        return;
    /* The row that took the value: the one whose pending text changed. */
    for (i = 0; rows[i].key && rows[i].pending == held[i]; i++) {
    }
    const app_key *k = rows[i].key ? app_opt_key(rows[i].key) : NULL;
    const char *value = strchr(text, '=');
    int32_t v;
    if (k && value && app_conf_number(value + 1, k->min, k->max, &v) != 0) {
        log_err(TAG, "-s %s=[%s]: not a whole number from %lld to %lld\n", app_key_name(k),
                value + 1, (long long)k->min, (long long)k->max);
        exit(1);
    }
}

/* ---- keys that nothing reads ------------------------------------------------ */

/* The row a key of section may have been meant as: a row that only "-s"
 * sets, named key; a row whose dump name is key (and differs from its file
 * key); else a row of another section with that file key; NULL when there
 * is none. */
static const app_key *app_key_meant(const char *section, const char *key)
{
    for (const app_key &k : g_app_keys)
        if (!(k.flags & APP_KEY_FILE) && strcmp(app_key_name(&k), key) == 0)
            return &k;
    for (const app_key &k : g_app_keys)
        if ((k.flags & APP_KEY_FILE) && k.dump && strcmp(k.dump, key) == 0)
            return &k;
    for (const app_key &k : g_app_keys)
        if ((k.flags & APP_KEY_FILE) && !app_key_in_section(&k, section) &&
            strcmp(app_key_file_key(&k), key) == 0)
            return &k;
    return NULL;
}

/* 1 when key of section is read: by a row of the table, by the log library
 * ("log") or as a database alias ("qsv_list"). */
static int app_key_is_read(const char *section, const char *key)
{
    if (strcmp(section, "qsv_list") == 0)
        return 1;
    if (strcmp(section, "log") == 0)
        return log2_conf_key_known(key);
    for (const app_key &k : g_app_keys)
        if (app_key_in_section(&k, section) && strcmp(app_key_file_key(&k), key) == 0)
            return 1;
    return 0;
}

/* Logs one warn line for each key of the file that no section reads
 * (naming the file, the section and the key, and the file's key to use
 * when it is a dump name or belongs to another section, or "-s" when only
 * the command line sets it); such keys stay ignored. */
static void app_conf_warn_unread(conf_t *conf, const char *path)
{
    str_vector *sections = conf_get_sections(conf);

    for (uint64_t i = 0; sections && i < sections->count; i++) {
        const char *section = sections->items[i];
        str_vector *keys = conf_get_keys(conf, section);
        for (uint64_t j = 0; keys && j < keys->count; j++) {
            const char *key = keys->items[j];
            if (app_key_is_read(section, key))
                continue;
            const app_key *k = app_key_meant(section, key);
            char sect[CONF_SECTION_MAX];
            if (k)
                snprintf(sect, sizeof(sect), "%.*s", (int)strcspn(k->path, ":"), k->path);
            if (!k)
                log_warn(TAG, "%s: [%s] %s is not a setting, ignored\n", path, section, key);
            else if (!(k->flags & APP_KEY_FILE))
                log_warn(TAG, "%s: [%s] %s is not a setting, ignored: it is a command-line "
                              "setting (-s %s=...)\n",
                         path, section, key, key);
            else if (k->dump && strcmp(k->dump, key) == 0)
                log_warn(TAG, "%s: [%s] %s is not a setting, ignored: %s is the name the dump "
                              "shows, the file's key is %s in [%s]\n",
                         path, section, key, key, app_key_file_key(k), sect);
            else
                log_warn(TAG, "%s: [%s] %s is not a setting, ignored: it belongs in [%s]\n",
                         path, section, key, sect);
        }
        str_vector_free(keys);
    }
    str_vector_free(sections);
}

/* Logs one warn line for each line of the file that is neither a key nor
 * a section (the reader dropped it), with the file, the line number and
 * the line: a key written without its '=' would otherwise keep its
 * default without a word. A line that begins with the name of a secret
 * setting shows that name only (str_secret_line). */
static void app_conf_warn_dropped(conf_t *conf, const char *path)
{
    str_vector *lines = conf_get_dropped(conf);
    char shown[INI_LINE_SIZE + 8];

    for (uint64_t i = 0; lines && i < lines->count; i++) {
        const char *line = lines->items[i];
        const char *tab = strchr(line, '\t');
        if (tab)
            log_warn(TAG, "%s: line %.*s is neither a key nor a section, ignored: %s\n", path,
                     (int)(tab - line), line, str_secret_line(tab + 1, shown, sizeof(shown)));
    }
    str_vector_free(lines);
}

/* The location with a non-empty "key" parameter (read into at most 32
 * characters) replaced by the MD5 digest of the key as 32 lower-case hex
 * digits, in out (URL_BUF_SIZE bytes); else the location unchanged. */
static const char *qsv_location(const char *location, char *out)
{
    char key[33], digest[33];

    url_get_arg(location, "key", "", key, sizeof(key));
    if (!key[0])
        return location;
    str_safecopy_trunc(out, URL_BUF_SIZE, location);
    hash_md5_str(key, digest);
    url_set_query(out, "key", digest, 0, STR_SET_ALWAYS);
    return out;
}

/* The "qsv_list" section: alias = location, in the file's order. */
static void qsv_list_load(conf_t *conf)
{
    char buf[URL_BUF_SIZE], shown[URL_BUF_SIZE];
    str_map *map = conf_get_map(conf, "qsv_list");

    for (uint64_t i = 0; map && i < map->count; i++) {
        const char *alias = str_map_key(map, i);
        const char *location = (const char *)str_map_val(map, i);
        /* The database key stays out of the log. */
        log_verb(TAG, "key=%s val=%s\n", alias, url_hide_passwd(location, shown));
        location = qsv_location(location, buf);
        qsv_add_file(alias, location);
        str_vector_add(zlxd_conf.qsv_list, location);
    }
    str_map_free(map);
}

int app_conf_file_init(const char *path)
{
    conf_t *conf = conf_load(path);

    if (!conf) {
        log_dbg(TAG, "load [%s] error\n", path ? path : "");
        return -1;
    }
    app_conf_warn_dropped(conf, path);
    app_conf_warn_unread(conf, path);
    for (const app_key &k : g_app_keys)
        if (k.flags & APP_KEY_FILE)
            app_key_load(conf, &k);
    if (qsvd_conf.login_fail_count < 0) {
        log_warn(TAG, "%s=[%d] is below 0, taken as 0: the lockout is off\n",
                 "qsvd:login_fail_count", (int)qsvd_conf.login_fail_count);
        qsvd_conf.login_fail_count = 0;
    }
    if (qsvd_conf.login_fail_wait_m < 1)
        qsvd_conf.login_fail_wait_m = 1;
    if (!str_name_is_valid(qsvd_conf.qsvp_server_user))
        log_crit(TAG, "User=[%s] is invalid, Cannot use [%s]\n", qsvd_conf.qsvp_server_user,
                 ZLXD_NAME_BAD);
    if (!str_name_is_valid(qsvd_conf.qsvp_server_pwd))
        log_crit(TAG, "%s=[%s] is invalid, Cannot use [%s]\n", "qsvd:qsvp_server_pwd",
                 str_secret_shown("qsvp_server_pwd", qsvd_conf.qsvp_server_pwd), ZLXD_NAME_BAD);
    qsv_list_load(conf);
    conf_close(conf);
    return 0;
}

int app_priv_exit(void)
{
    os_strset(&zlxd_conf.zlx_db_dir, NULL);
    str_vector_free(zlxd_conf.qsv_list);
    zlxd_conf.qsv_list = NULL;
    os_strset(&zlxd_conf.udp_syslog_addr, NULL);
    os_strset(&zlxd_conf.udp_dbglog_addr, NULL);
    os_strset(&zlxd_conf.qexpr_filter_file, NULL);
    udp_zlx_exit();
    db_exit();
    qsvd_exit();
    return 0;
}

/* ---- start, main loop, stop -------------------------------------------------- */

static int app_srv_start(const as_plan *plan);

/* Waits in steps of one second until the stop sequence has run. A signal is
 * handed to the signal callback here; a stop request runs the sequence. */
static void app_main_loop(void)
{
    while (!g_app.stop_flag) {
        if (g_stop_request.load()) {
            app_stop_server();
            break;
        }
        app_sig_wait(1000);
    }
}

/* The terminal shell's wait: signals are handed on here, and a stop that
 * was asked for ends the terminal shell, so the stop runs on this thread. */
static int app_stdio_idle(uint32_t ms)
{
    if (!g_stop_request.load())
        app_sig_wait(ms);
    return g_stop_request.load() || g_app.stop_flag;
}

int app_start_server(void)
{
    as_plan plan;

    log_verb(TAG, "==>\n");
    /* Buffers of qsvp sessions that have ended go back to the system, and
     * the writer's heap stays put while sessions load lists; under a limit
     * on the address space the plan caps the heaps and splits the rest
     * between the writer's backlog and the viewers' lists, or refuses a
     * start that cannot run. It is made before the first thread starts, so
     * that the cap holds for every thread and what is in use is the
     * process alone. */
    os_malloc_map_large();
    os_malloc_steady_heaps();
    as_plan_start(qsvd_conf.list_memory_mb, &plan);
    app_sched_init();
    sock_env_init();
    if (g_app_opt.http_server_port != 0) {
        dbg_http_conf conf = {0, "ZLXD Web Debug Tool", g_app_opt.http_server_user,
                              g_app_opt.http_server_pwd, "zlxd>"};
        dbg_http_set_conf(&conf);
        if (debug_http_server_init(g_app_opt.http_server_addr, g_app_opt.http_server_port) != 0)
            log_err(TAG, "debug_http_server_init failed\n");
    }
    if (g_app_opt.shell_server_port != 0 &&
        debug_shell_server_init(g_app_opt.shell_server_addr, &g_app_opt.shell_server_port) != 0)
        log_err(TAG, "debug_shell_server_init failed\n");
    app_srv_start(&plan);
    /* A daemon's starting process leaves now, with status 0. */
    app_start_done();
    if (g_app_opt.daemon) {
        log_dbg(TAG, "run_as_daemon loop...\n");
        app_main_loop();
    } else {
        debug_shell_set_idle(app_stdio_idle);
        debug_shell_stdio_loop();
        /* The shell's exit asked for the stop; it runs here, on this thread. */
        if (g_stop_request.load())
            app_stop_server();
    }
    log_verb(TAG, "<==\n");
    return 0;
}

/* The writer's database: the first entry of the database list, or NULL. */
static const char *app_db_location(void)
{
    str_vector *list = zlxd_conf.qsv_list;

    if (list == NULL || list->count == 0 || list->items[0] == NULL || list->items[0][0] == '\0')
        return NULL;
    return list->items[0];
}

/* The daemon's own services: start (results not looked at; a root process
 * then drops its privileges for good) and stop. The start hands the
 * writer and the intake their settings from zlxd_conf (the writer's
 * database is the first entry of qsv_list), and the backlog and the lists
 * their parts of plan. Both return 0. */
static int app_srv_start(const as_plan *plan)
{
    const udp_zlx_conf udp = {zlxd_conf.udp_dbglog_addr, zlxd_conf.udp_dbglog_port,
                              zlxd_conf.udp_syslog_addr, zlxd_conf.udp_syslog_port};
    const db_conf db = {zlxd_conf.zlx_db_dir, app_db_location(), zlxd_conf.qexpr_filter_file,
                        plan->backlog, app_sched_writer_start};
    int writer = db_init(&db) == 0;
    udp_zlx_init(&udp);
    /* the intake and the writer have raised themselves before a root
     * daemon drops what lets them */
    app_sched_say(writer, APP_SCHED_SAY_WAIT_MS);
    qsv_set_brake(app_sched_behind);
    qsvd_start_server(plan->list_mb, plan->region);
    if (geteuid() == 0) {
        log_warn(TAG, "root os_drop_privileges...");
        os_drop_privileges(1);
    }
    return 0;
}

/* The services' stop: no new session; the viewers' readers end first,
 * while the intake reads and the writer stores, so that records sent
 * before the stop are not lost waiting for them; then the event thread
 * (the intake) stops, its filter bounded to APP_STOP_FILTER_MS from then
 * on. The caller then drains the intake and the writer (app_priv_exit),
 * or, when the event thread has not ended, only counts what nobody
 * filtered (udp_zlx_exit). */
static int app_srv_stop(void)
{
    qsvd_stop_server();
    qsvd_end_sessions();
    qsv_set_brake(NULL);
    /* From here on the ring and the writer's backlog keep what they hold
     * for the stop's drain; what comes later and finds no room is
     * dropped. */
    db_keep_queued();
    /* a filter that would hold the event thread, or the drain after it,
     * ends well within the thread's wait */
    db_filter_interrupt_after(APP_STOP_FILTER_MS);
    sock_env_stop();
    return 0;
}

int app_stop_server(void)
{
    log_dbg(TAG, "==>\n");
    if (g_stopping.exchange(1) || g_app.stop_flag)
        return 0;
    app_srv_stop();
    app_priv_exit();
    if (g_app_opt.shell_server_port != 0)
        debug_shell_server_exit();
    if (g_app_opt.http_server_port != 0)
        dbg_http_server_stop();
    g_app.stop_flag = 1;
    return 0;
}

void app_stop_request(void)
{
    g_stop_request.store(1);
    app_sig_wakeup();
}

/* ---- dumps and shell commands --------------------------------------------------- */

char *app_conf_dump_proc(void)
{
    str_buf *b = str_buf_new();
    int mask = !libsh_secrets_shown();
    char *log_conf;

    if (!b)
        return NULL;
    for (const app_key &k : g_app_keys)
        if (k.flags & APP_KEY_FILE)
            app_key_dump(b, &k, mask);
    log_conf = mask ? log2_show_conf_hidden(NULL) : log2_show_conf(NULL);
    if (log_conf)
        str_buf_printf(b, "%s", log_conf);
    os_free(log_conf);
    return str_buf_detach0(b);
}

/* The status text of "show status" (free with os_free): the database
 * writer's lines, then the receive-error counters of the two UDP
 * channels. */
static char *app_status_dump(void)
{
    str_buf *b = str_buf_new();

    if (!b)
        return NULL;
    db_status_dump(b);
    str_buf_printf(b, "%s_recv_error_count=%lu\n", "udp_syslog",
                   (unsigned long)udp_zlx_err_count(UDP_ZLX_SYSLOG));
    str_buf_printf(b, "%s_recv_error_count=%lu\n", "udp_dbglog",
                   (unsigned long)udp_zlx_err_count(UDP_ZLX_DBGLOG));
    return str_buf_detach0(b);
}

/* The daemon's additions to the shell. "rule" carries the same help text
 * as "status": it is the text the shell's lists have always shown for it,
 * and users know the command by it. */
static rvar g_app_rvars[] = {
    {"config", "View configuration parameters", app_conf_dump_proc},
    {"rule", "Show the status of the program", db_rule_get},
    {"status", "Show the status of the program", app_status_dump},
};

static fvar g_app_fvars[] = {
    {"db_cmd", "Execute db sql command", db_sql_cmd_log, FVAR_F_DEBUG},
};

int app_shell_cmd_init(void)
{
    for (auto &d : g_app_rvars)
        libsh_rvar_add(&d);
    for (auto &d : g_app_fvars)
        libsh_fvar_add(&d);
    alias_set("st", "show status");
    alias_set("sr", "show rule");
    libsh_set_exit_proc(app_stop_request);
    return 0;
}
