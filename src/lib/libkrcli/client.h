/* client.h - the client configuration of the kr protocol family.
 *
 * One ini file keeps what every client of the family shares: connection
 * time-outs and a cache directory (section "conf") and named sessions (one
 * section "session/<name>" each) that name a place to reach: the local
 * machine ("loc"), a network shell ("net") or a kr protocol server ("krp").
 *
 * A session turns into a URL ("loc://", "net://<name>", "krp://..." or
 * "krps://..."), and indirect URLs "///<session>/<path>[?query]" expand
 * into real ones; the virtual file system and the record lists pass every
 * location through url_conf_2_real, and every mount gets the configured
 * time-outs as URL parameters (kr_conf_add_timeouts).
 *
 * The file's place is set once by kr_conf_set_path. Until then every read
 * of the configuration fails: the time-outs take their defaults (connect
 * 6 s, read 15 s, write 8 s) and indirect URLs do not resolve (-1).
 *
 * The paths are process-wide and meant to be set during start-up; the
 * calls that only read the file may then run in any thread. Log tag
 * "krcli".
 */
#ifndef LIBKRCLI_CLIENT_H
#define LIBKRCLI_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#define KR_CONF_PATH_SIZE 4096

/* Session protocols (conf_client_info.prot). */
#define KR_PROT_LOC 2 /* "loc": the local machine */
#define KR_PROT_NET 3 /* "net": a network shell */
#define KR_PROT_KRP 4 /* "krp": a kr protocol server */

/* A session record; every text is NUL-terminated. Values too long for
 * their field are left empty when read from the file. */
typedef struct conf_client_info {
    uint32_t prot;    /* KR_PROT_* */
    char name[256];   /* the session name */
    uint8_t use_ssl;  /* krp: 1 speaks krps */
    char ip[256];     /* krp: host; an IPv6 address keeps '_' for ':' */
    char port[32];    /* krp: port text; "KRP_DEF_PORT"/"KRPS_DEF_PORT" mean the default */
    char user[256];
    char pwd[256];
    char bs[8];       /* block size text, default "2M" */
    char fmod[4];     /* file mode text, default "644" */
    char dmod[4];     /* directory mode text, default "755" */
    char proxy[256];  /* proxy name of the proxy file, or empty */
} conf_client_info;

/* The client configuration file and the proxy file; empty until
 * kr_conf_set_path. The proxy file is read by the network library's proxy
 * support, which finds it through the environment variable KR_PROXY_FILE
 * set at the same time. */
extern char g_kr_conf_path[KR_CONF_PATH_SIZE];
extern char g_kr_proxy_path[KR_CONF_PATH_SIZE];

/* Sets the paths from directory (or from the environment variable
 * KR_ENV_CONF_DIR when it is set and not empty): the configuration file is
 * "<dir>/rado-gui-user.ini" when that file exists, else
 * "<dir>/kr_client.ini"; the proxy file "<dir>/kr_proxy.ini" (also put into
 * KR_PROXY_FILE). KR_CACHE is set to the "cache_dir" key of section "conf",
 * by default "<executable dir>/var/cache". 0. */
int kr_conf_set_path(const char *directory);

/* The integer key of section "conf". Default (also when the file cannot be
 * read): 6 for "connect_timeout", 15 for "read_timeout", 8 for
 * "write_timeout", 0 for any other key. */
int kr_conf_get_int(const char *key);

/* Sets key of section "conf" to value ("%d") and saves, creating the file
 * when missing. 0, or -1 (logged when the file cannot be opened). */
int kr_conf_set_int(const char *key, int value);

/* The text key of section "conf" into out (size bytes, strict copy: a value
 * that does not fit leaves out empty), normalised as a path. Default ""
 * (for "cache_dir": the value of KR_CACHE), also when the file cannot be
 * read. 0. */
int kr_conf_get_str(const char *key, char *out, size_t size);

/* Sets the text key of section "conf" and saves, creating the file when
 * missing; "cache_dir" also sets KR_CACHE. 0, or -1. */
int kr_conf_set_str(const char *key, const char *value);

/* Adds "connect_timeout", "read_timeout" and "write_timeout" (seconds,
 * from kr_conf_get_int) to url, an 8192-byte (URL_BUF_SIZE) text, each
 * only when url does not carry it yet. 0. */
int kr_conf_add_timeouts(char *url);

/* Reads the session name into record (zeroed first). 0, or -1 (file
 * missing, no or unknown "prot", a krp session without "ip"; logged). */
int conf_client_get_info(const char *name, conf_client_info *record);

/* Writes the record's section: every key for krp, only "prot" for net;
 * any other protocol is logged and writes nothing (-1). The file is
 * created when missing and saved in every case. 0, or -1. */
int conf_client_set_info(const conf_client_info *record);

/* 1 when the session exists, 0 when not, -1 when the file cannot be
 * opened (it is created when missing). */
int conf_client_is_exist(const char *name);

/* Removes the session and saves. 0, or -1 (no file, no such session, the
 * save failed). */
int conf_client_delete(const char *name);

/* Renames session old_name to new_name and saves. 0, or -1 (no file, no
 * old session, new_name taken, the save failed). */
int conf_client_copy_move(const char *old_name, const char *new_name);

/* Called by conf_walk_item for every session: its name and protocol. */
typedef void (*conf_walk_cb)(void *arg, const char *name, uint32_t prot);

/* Makes sure the sessions "localhost" (loc) and "network" (net) exist
 * (creating the file when missing), then calls cb for every readable
 * session in file order except "network" and "_Quick_Connection".
 * 0, or -1 when the file cannot be opened or saved. */
int conf_walk_item(conf_walk_cb cb, void *arg);

/* The URL of session name into out (URL_BUF_SIZE bytes): "" for a null or
 * empty name. 0, or -1 when the session cannot be read (logged). */
int conf_client_get_url(const char *name, char *out);

/* The URL of a session record into out (size bytes): "loc://",
 * "net://<name>", or "krp[s]://[user[:pwd]@]host[:port][?proxy=...]" with
 * an IPv6 host in brackets. 0; -1 (out unchanged) for another protocol or
 * a URL that does not fit. */
int conf_client_info_to_url(const conf_client_info *record, char *out, size_t size);

/* Splits an indirect URL "///<session>/<path>" (trimmed, '\' read as '/')
 * into session (256 bytes) and path (URL_BUF_SIZE bytes). With keep_slash
 * the path keeps its leading '/' ("" when there is none); without, it
 * starts after it ("/" when there is none). Any other URL gives an empty
 * session and the whole text as path. 0, or -1 when a part does not fit. */
int url_split_session(const char *url, char *session, char *path, int keep_slash);

/* Expands an indirect URL into out (URL_BUF_SIZE bytes): the session's URL
 * (empty for a loc session), the path inserted before its query and the
 * path's own query appended. Any other URL is copied trimmed. 0, or -1
 * (the session cannot be read, the result does not fit). */
int url_conf_2_real(const char *url, char *out);

/* The same in place, url being a URL_BUF_SIZE text. */
int url_conf_2_real_inplace(char *url);

#endif
