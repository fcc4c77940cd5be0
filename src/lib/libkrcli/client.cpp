/* client.cpp - the client configuration of the kr protocol family: the
 * file's place, the "conf" settings and time-outs, session records, and the
 * URLs made from sessions (direct and indirect "///session/path" forms). */
#include "libkrcli/client.h"

#include <string.h>

#include "libconf/libconf.h"
#include "liblog/log2.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/posix/os_file2.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"

#define TAG "krcli"
#define SECTION_SIZE 512
// Given as the default when "prot" is read, so that a missing key can be told from a stored value.
#define PROT_MISSING "error_val!!!"

// Empty until kr_conf_set_path has run; until then kr_conf_open gives null, so reads of settings
// fall back to defaults and the session calls fail.
char g_kr_conf_path[KR_CONF_PATH_SIZE];
char g_kr_proxy_path[KR_CONF_PATH_SIZE];

/* Time-out defaults, seconds. */
static const struct {
    int value;
    const char *key;
} kr_timeouts[] = {
    {6, "connect_timeout"},
    {15, "read_timeout"},
    {8, "write_timeout"},
};

/* Closes a configuration when the guard leaves scope. */
struct conf_guard {
    conf_t *c;
    explicit conf_guard(conf_t *conf) : c(conf) {}
    ~conf_guard()
    {
        if (c)
            conf_close(c);
    }
    // A copied guard would close the same configuration twice.
    conf_guard(const conf_guard &) = delete;
    conf_guard &operator=(const conf_guard &) = delete;
};

/* ---- paths ---- */

/* dir, a separator and name, normalised, into out (KR_CONF_PATH_SIZE). */
static void kr_join(char *out, const char *dir, const char *name)
{
    str_sprintf_s(out, KR_CONF_PATH_SIZE, "%s\\%s", dir, name);
    path_normalize(out);
}

int kr_conf_set_path(const char *directory)
{
    char path[KR_CONF_PATH_SIZE];
    char cache[KR_CONF_PATH_SIZE];
    char exe_dir[KR_CONF_PATH_SIZE];
    const char *dir = directory ? directory : "";
    // A non-empty KR_ENV_CONF_DIR wins over the directory argument. Of the two client files
    // rado-gui-user.ini is taken when it exists; otherwise the path is kr_client.ini even if that
    // file is absent, and a later open with create can make it.
    const char *env = os_getenv("KR_ENV_CONF_DIR");

    if (env && *env) {
        dir = env;
        log_dbg(TAG, "use env_conf_dir=[%s]\n", env);
    }
    kr_join(path, dir, "rado-gui-user.ini");
    if (os_path_is_file(path) != 1)
        kr_join(path, dir, "kr_client.ini");
    str_safecopy_trunc(g_kr_conf_path, sizeof(g_kr_conf_path), path);

    kr_join(g_kr_proxy_path, dir, "kr_proxy.ini");
    os_setenv("KR_PROXY_FILE", g_kr_proxy_path, 1);

    if (os_exe_get_dir(exe_dir, sizeof(exe_dir)) != 0)
        exe_dir[0] = '\0';
    kr_join(cache, exe_dir, "var\\cache");
    // The order matters: this first value is the default kr_conf_get_str reads for cache_dir, and
    // the second setenv publishes the outcome. Without cache_dir in the file KR_CACHE stays the
    // var/cache directory beside the program; with cache_dir=/data/c it becomes /data/c. The
    // lookup opens g_kr_conf_path, so that has to be set by now.
    os_setenv("KR_CACHE", cache, 1);
    kr_conf_get_str("cache_dir", cache, sizeof(cache));
    os_setenv("KR_CACHE", cache, 1);

    log_verb(TAG, "conf_client=[%s] conf_proxy=[%s]\n", g_kr_conf_path, g_kr_proxy_path);
    return 0;
}

/* The configuration, or null while no path is set or the file cannot be
 * read; create 1 makes a missing file. */
static conf_t *kr_conf_open(int create)
{
    if (!g_kr_conf_path[0])
        return NULL;
    return create ? conf_create_load(g_kr_conf_path) : conf_load(g_kr_conf_path);
}

/* ---- the "conf" section ---- */

int kr_conf_get_int(const char *key)
{
    // The default is settled before the file is opened, so it also answers when there is no file:
    // "read_timeout" then gives 15, and a key outside the table gives 0.
    int def = 0;
    for (const auto &row : kr_timeouts)
        if (key && strcmp(row.key, key) == 0)
            def = row.value;
    if (!key)
        return def;
    conf_guard g(kr_conf_open(0));
    if (!g.c)
        return def;
    return conf_get_int(g.c, "conf", key, def);
}

/* Opens the file for a change of section "conf" (logged failure). */
static conf_t *kr_conf_open_for_set(void)
{
    conf_t *c = kr_conf_open(1);
    if (!c)
        log_err(TAG, "conf_create_load [%s] fail\n", g_kr_conf_path);
    return c;
}

int kr_conf_set_int(const char *key, int value)
{
    if (!key)
        return -1;
    conf_guard g(kr_conf_open_for_set());
    if (!g.c)
        return -1;
    if (conf_set_int(g.c, "conf", key, value) != 0)
        return -1;
    // Closing is left to the guard, but saving is not: each function that changes the
    // configuration calls conf_save itself and reports its failure.
    return conf_save(g.c) == 0 ? 0 : -1;
}

// Returns 0 in every case, so a missing key, an unreadable file or a value too long for size shows
// only as an empty out. The value of any key passes through path_normalize, not just that of
// cache_dir.
int kr_conf_get_str(const char *key, char *out, size_t size)
{
    if (!out || size == 0)
        return 0;
    out[0] = '\0';
    if (!key)
        return 0;
    const char *def = "";
    if (strcmp(key, "cache_dir") == 0) {
        const char *env = os_getenv("KR_CACHE");
        def = env ? env : "";
    }
    conf_guard g(kr_conf_open(0));
    const char *val = g.c ? conf_get_string(g.c, "conf", key, def) : def;
    str_safecopy(out, size, val ? val : "");
    path_normalize(out);
    return 0;
}

int kr_conf_set_str(const char *key, const char *value)
{
    if (!key || !value)
        return -1;
    conf_guard g(kr_conf_open_for_set());
    if (!g.c)
        return -1;
    if (conf_set_string(g.c, "conf", key, value) != 0)
        return -1;
    // Keeps the environment in step, since KR_CACHE is the default kr_conf_get_str uses for this
    // key.
    if (strcmp(key, "cache_dir") == 0)
        os_setenv("KR_CACHE", value, 1);
    return conf_save(g.c) == 0 ? 0 : -1;
}

int kr_conf_add_timeouts(char *url)
{
    if (!url)
        return 0;
    // No buffer size is passed on, so url needs spare room for all three arguments.
    for (const auto &row : kr_timeouts)
        url_set_arg_int(url, row.key, kr_conf_get_int(row.key), STR_SET_NOT_EXIST);
    return 0;
}

/* ---- sessions ---- */

/* "session/<name>" into sec (SECTION_SIZE). 0, or -1 when it does not fit. */
static int session_section(char *sec, const char *name)
{
    int n = snprintf(sec, SECTION_SIZE, "session/%s", name ? name : "");
    // The prefix takes 8 characters and the closing zero one, so a name of up to 503 fits. A cut
    // name is refused because it could point at another session's section.
    return n > 0 && n < SECTION_SIZE ? 0 : -1;
}

/* The strict copy of a value into a record field: a value too long leaves
 * the field empty. */
template <size_t N> static void field_copy(char (&field)[N], const char *value)
{
    str_safecopy(field, N, value ? value : "");
}

/* Reads the krp keys of section sec. 0, or -1 without "ip". */
static int session_read_krp(conf_t *c, const char *sec, conf_client_info *rec)
{
    // Only "ip" is required; the other keys have defaults, so a section with just prot=krp and an
    // ip gives a usable record with bs "2M", fmod "644" and dmod "755".
    const char *ip = conf_get_string(c, sec, "ip", NULL);
    if (!ip) {
        log_err(TAG, "conf_get_string [%s][prot] type fail\n", sec);
        return -1;
    }
    rec->prot = KR_PROT_KRP;
    field_copy(rec->ip, ip);
    rec->use_ssl = (uint8_t)conf_get_int(c, sec, "use_ssl", 0);
    field_copy(rec->port, conf_get_string(c, sec, "port", ""));
    field_copy(rec->user, conf_get_string(c, sec, "user", ""));
    field_copy(rec->pwd, conf_get_string(c, sec, "pwd", ""));
    field_copy(rec->proxy, conf_get_string(c, sec, "proxy", ""));
    field_copy(rec->bs, conf_get_string(c, sec, "bs", "2M"));
    field_copy(rec->fmod, conf_get_string(c, sec, "fmod", "644"));
    field_copy(rec->dmod, conf_get_string(c, sec, "dmod", "755"));
    return 0;
}

// The record is cleared once the file is open and then filled step by step, so its content counts
// only when 0 is returned. For net and loc sessions just name and prot are set and the rest stays
// zero.
int conf_client_get_info(const char *name, conf_client_info *record)
{
    char sec[SECTION_SIZE];

    if (!record || !name)
        return -1;
    conf_guard g(kr_conf_open(0));
    if (!g.c) {
        log_err(TAG, "conf_load %s failed\n", g_kr_conf_path);
        return -1;
    }
    memset(record, 0, sizeof(*record));
    field_copy(record->name, name);
    if (session_section(sec, name) != 0)
        return -1;
    const char *prot = conf_get_string(g.c, sec, "prot", PROT_MISSING);
    if (!prot || strcmp(prot, PROT_MISSING) == 0) {
        log_err(TAG, "conf_get_string [%s][prot] val=%s type fail\n", sec, prot ? prot : "");
        return -1;
    }
    if (strcmp(prot, "krp") == 0)
        return session_read_krp(g.c, sec, record);
    if (strcmp(prot, "net") == 0) {
        record->prot = KR_PROT_NET;
        return 0;
    }
    if (strcmp(prot, "loc") == 0) {
        record->prot = KR_PROT_LOC;
        return 0;
    }
    log_err(TAG, "error prot [%s]\n", prot);
    return -1;
}

/* Writes the krp keys of record into section sec. 0, or -1. */
static int session_write_krp(conf_t *c, const char *sec, const conf_client_info *rec)
{
    // The results are or-ed together, so one failed key does not stop the others from being
    // written.
    int r = 0;
    r |= conf_set_string(c, sec, "prot", "krp");
    r |= conf_set_int(c, sec, "use_ssl", rec->use_ssl);
    r |= conf_set_string(c, sec, "ip", rec->ip);
    r |= conf_set_string(c, sec, "port", rec->port);
    r |= conf_set_string(c, sec, "user", rec->user);
    r |= conf_set_string(c, sec, "pwd", rec->pwd);
    r |= conf_set_string(c, sec, "bs", rec->bs);
    r |= conf_set_string(c, sec, "fmod", rec->fmod);
    r |= conf_set_string(c, sec, "dmod", rec->dmod);
    r |= conf_set_string(c, sec, "proxy", rec->proxy);
    return r ? -1 : 0;
}

int conf_client_set_info(const conf_client_info *record)
{
    char sec[SECTION_SIZE];
    int ret = 0;

    if (!record || session_section(sec, record->name) != 0)
        return -1;
    conf_guard g(kr_conf_open(1));
    if (!g.c) {
        log_err(TAG, "conf_load %s failed\n", g_kr_conf_path);
        return -1;
    }
    // Only krp and net records are accepted; a loc record ends in the error branch. For net just
    // "prot" is written, and krp keys already in the section are not touched. The save below runs
    // after a failure too, but ret then stays -1.
    if (record->prot == KR_PROT_KRP) {
        ret = session_write_krp(g.c, sec, record);
    } else if (record->prot == KR_PROT_NET) {
        ret = conf_set_string(g.c, sec, "prot", "net") == 0 ? 0 : -1;
    } else {
        log_err(TAG, "cc->prot=%d error\n", (int)record->prot);
        ret = -1;
    }
    if (conf_save(g.c) != 0)
        ret = -1;
    log_dbg(TAG, "prot=%d path=[%s]\n", (int)record->prot, sec);
    return ret;
}

// Not a plain yes or no: -1 means that the file could not be opened, and it would count as true in
// a bare if. A name too long for a section gives 0.
int conf_client_is_exist(const char *name)
{
    char sec[SECTION_SIZE];

    conf_guard g(kr_conf_open(1));
    if (!g.c) {
        log_err(TAG, "conf_load [%s] failed\n", g_kr_conf_path);
        return -1;
    }
    if (session_section(sec, name) != 0)
        return 0;
    return conf_has_section(g.c, sec);
}

int conf_client_delete(const char *name)
{
    char sec[SECTION_SIZE];

    conf_guard g(kr_conf_open(0));
    if (!g.c || session_section(sec, name) != 0)
        return -1;
    if (conf_del_section(g.c, sec) != 0)
        return -1;
    return conf_save(g.c) == 0 ? 0 : -1;
}

// Works by renaming the section, so the session moves and no step here keeps a copy under the old
// name. What happens when new_name is already taken is up to conf_rename_section.
int conf_client_copy_move(const char *old_name, const char *new_name)
{
    char old_sec[SECTION_SIZE], new_sec[SECTION_SIZE];

    conf_guard g(kr_conf_open(0));
    if (!g.c) {
        log_err(TAG, "conf_load %s failed\n", g_kr_conf_path);
        return -1;
    }
    if (session_section(old_sec, old_name) != 0 || session_section(new_sec, new_name) != 0)
        return -1;
    if (conf_rename_section(g.c, old_sec, new_sec) != 0)
        return -1;
    return conf_save(g.c) == 0 ? 0 : -1;
}

int conf_walk_item(conf_walk_cb cb, void *arg)
{
    str_vector *secs;
    {
        // The inner scope closes the configuration before the loop, because conf_client_get_info
        // opens the file again for each name. The save has to come first, or those reads would
        // miss the localhost and network sections just set.
        conf_guard g(kr_conf_open(1));
        if (!g.c) {
            log_err(TAG, "conf_load %s failed\n", g_kr_conf_path);
            return -1;
        }
        conf_set_string(g.c, "session/localhost", "prot", "loc");
        conf_set_string(g.c, "session/network", "prot", "net");
        if (conf_save(g.c) != 0)
            return -1;
        secs = conf_get_sections_match(g.c, "session/*");
    }
    const size_t skip = strlen("session/");
    for (uint64_t i = 0; secs && i < secs->count; i++) {
        // Skips the 8 characters of the prefix, so "session/office" gives "office". The name
        // points into secs and is freed after the loop, so a callback that wants to keep it has to
        // copy it.
        const char *name = secs->items[i] + skip;
        conf_client_info rec;
        if (strcmp(name, "network") == 0 || strcmp(name, "_Quick_Connection") == 0)
            continue;
        // A session that cannot be read is left out and the walk goes on.
        if (conf_client_get_info(name, &rec) == 0 && cb)
            cb(arg, name, rec.prot);
    }
    str_vector_free(secs);
    return 0;
}

/* ---- URLs ---- */

/* The host part of a krp URL: ip with '_' as ':', bracketed when it then
 * holds a ':'. */
static void krp_host(const char *ip, char *out, size_t size)
{
    char host[256];
    // For example "a_b_c" becomes "a:b:c" and goes out as "[a:b:c]"; the brackets keep these
    // colons apart from the one before the port.
    str_safecopy_trunc(host, sizeof(host), ip);
    for (char *p = host; *p; p++)
        if (*p == '_')
            *p = ':';
    if (strchr(host, ':'))
        str_sprintf_s(out, size, "[%s]", host);
    else
        str_safecopy_trunc(out, size, host);
}

/* 1 when the krp URL shows the record's port. */
static int krp_shows_port(const conf_client_info *rec)
{
    if (!rec->port[0])
        return 0;
    // The port is compared with the literal words, not with a number, so a numeric port is shown
    // even if it is the default one.
    if (rec->use_ssl == 1 && strcmp(rec->port, "KRPS_DEF_PORT") == 0)
        return 0;
    if (rec->use_ssl == 0 && strcmp(rec->port, "KRP_DEF_PORT") == 0)
        return 0;
    return 1;
}

/* The krp URL of rec into buf (URL_BUF_SIZE). 0, or -1. */
static int krp_url(const conf_client_info *rec, char *buf)
{
    char host[600];
    int r = 0;

    buf[0] = '\0';
    r |= str_safecat(buf, URL_BUF_SIZE, rec->use_ssl ? "krps://" : "krp://");
    if (rec->user[0]) {
        r |= str_safecat(buf, URL_BUF_SIZE, rec->user);
        if (rec->pwd[0]) {
            r |= str_safecat_chr(buf, URL_BUF_SIZE, ':');
            r |= str_safecat(buf, URL_BUF_SIZE, rec->pwd);
        }
        r |= str_safecat_chr(buf, URL_BUF_SIZE, '@');
    }
    krp_host(rec->ip, host, sizeof(host));
    r |= str_safecat(buf, URL_BUF_SIZE, host);
    if (krp_shows_port(rec)) {
        r |= str_safecat_chr(buf, URL_BUF_SIZE, ':');
        r |= str_safecat(buf, URL_BUF_SIZE, rec->port);
    }
    if (r == 0 && rec->proxy[0])
        r = url_set_arg(buf, "proxy", rec->proxy);
    return r ? -1 : 0;
}

int conf_client_info_to_url(const conf_client_info *record, char *out, size_t size)
{
    char buf[URL_BUF_SIZE];

    if (!record || !out || size == 0)
        return -1;
    switch (record->prot) {
    case KR_PROT_LOC:
        str_safecopy(buf, sizeof(buf), "loc://");
        break;
    case KR_PROT_NET:
        str_sprintf_s(buf, sizeof(buf), "net://%s", record->name);
        break;
    case KR_PROT_KRP:
        if (krp_url(record, buf) != 0)
            return -1;
        break;
    default:
        return -1;
    }
    // The URL is built in buf and copied only when it fits with its closing zero, so a failure
    // leaves out as it was.
    if (strlen(buf) >= size)
        return -1;
    memcpy(out, buf, strlen(buf) + 1);
    return 0;
}

int conf_client_get_url(const char *name, char *out)
{
    conf_client_info rec;

    if (!out)
        return -1;
    out[0] = '\0';
    // An empty name is a success with an empty URL. url_conf_2_real relies on this: "////tmp" has
    // an empty session and the path "/tmp", and so becomes "/tmp".
    if (!name || !*name)
        return 0;
    if (conf_client_get_info(name, &rec) != 0) {
        log_err(TAG, "url [%s] get failed\n", name);
        return -1;
    }
    return conf_client_info_to_url(&rec, out, URL_BUF_SIZE);
}

/* A trimmed copy of url (with '/' for '\') into buf (URL_BUF_SIZE). 0, or
 * -1 when it does not fit. */
static int url_trimmed_copy(const char *url, char *buf)
{
    if (!url || strlen(url) >= URL_BUF_SIZE)
        return -1;
    memcpy(buf, url, strlen(url) + 1);
    url_trim(buf);
    return 0;
}

// Splits "///session/path"; path needs URL_BUF_SIZE bytes and session the size of a record's name.
// "///office/a/b" gives session "office" and path "/a/b" with keep_slash, "a/b" without. For
// "///office" alone the path is "" or "/". A URL without the three slashes goes to path whole and
// leaves session empty.
int url_split_session(const char *url, char *session, char *path, int keep_slash)
{
    char buf[URL_BUF_SIZE];

    if (!session || !path)
        return -1;
    session[0] = path[0] = '\0';
    if (url_trimmed_copy(url, buf) != 0)
        return -1;
    if (strncmp(buf, "///", 3) != 0)
        return str_safecopy(path, URL_BUF_SIZE, buf) == 0 ? 0 : -1;
    const char *name = buf + 3;
    const char *slash = strchr(name, '/');
    const char *rest = keep_slash ? "" : "/";
    size_t name_len = slash ? (size_t)(slash - name) : strlen(name);
    if (slash)
        rest = keep_slash ? slash : slash + 1;
    if (name_len >= sizeof(((conf_client_info *)0)->name))
        return -1;
    memcpy(session, name, name_len);
    session[name_len] = '\0';
    int r = str_safecopy(path, URL_BUF_SIZE, rest);
    return r == 0 ? 0 : -1;
}

int url_conf_2_real(const char *url, char *out)
{
    char buf[URL_BUF_SIZE];
    char session[256];
    char path[URL_BUF_SIZE];
    char res[URL_BUF_SIZE];

    if (!out || url_trimmed_copy(url, buf) != 0)
        return -1;
    if (strncmp(buf, "///", 3) != 0) {
        url_trim(buf);
        memcpy(out, buf, strlen(buf) + 1);
        return 0;
    }
    if (url_split_session(buf, session, path, 1) != 0)
        return -1;
    if (conf_client_get_url(session, res) != 0)
        return -1;
    // A local session adds no prefix, so "///localhost/tmp/f" becomes the plain path "/tmp/f".
    if (str_istart_with(res, "loc://"))
        res[0] = '\0';
    // The query is cut off before the path is added: "/a?x=1" becomes path "/a" and query "x=1".
    // The session's URL may already carry a proxy argument, so simply appending the text would put
    // the path behind a query.
    char *q = strchr(path, '?');
    if (q) {
        *q = '\0';
        if (url_add_query(res, q + 1) != 0)
            return -1;
    }
    if (path[0] && url_add_path(res, path) != 0)
        return -1;
    url_trim(res);
    memcpy(out, res, strlen(res) + 1);
    return 0;
}

// The real URL can be longer than the short form, so url has to be a buffer of URL_BUF_SIZE, not
// just as long as its text. On failure it is unchanged.
int url_conf_2_real_inplace(char *url)
{
    char out[URL_BUF_SIZE];
    if (url_conf_2_real(url, out) != 0)
        return -1;
    memcpy(url, out, strlen(out) + 1);
    return 0;
}
