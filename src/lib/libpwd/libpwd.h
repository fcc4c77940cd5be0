/* libpwd.h -- the login library: the query service's one user and
 * password, certificates and login keys, and a per-address lockout.
 *
 * The library is process-wide: libpwd_init (at the query server's start)
 * sets it up, libpwd_exit clears it; after libpwd_exit every check refuses.
 *
 * Two ways in:
 *  - user and password (libpwd_check_user_pwd); the password may also be
 *    sent in its hashed form "{SHA}" + base64(SHA-1(password));
 *  - a certificate (libpwd_user_get_cert: 256 lower-case hex characters
 *    from 128 bytes of the system's random source) from which the client
 *    derives the login key, the 40 lower-case hex characters of
 *    SHA-1("KOVRA" + user + password + certificate), and sends it back
 *    (libpwd_check_key against the key the session kept).
 *
 * Lockout: with a failed-login limit, every address that tries a password
 * login gets an entry; failed logins of an address with an entry are
 * counted, and at the limit the address is refused for the lock minutes
 * without comparing credentials. A success removes the entry. Only the
 * password login consults the lockout; certificate and key logins record
 * their results but are not refused.
 *
 * Result codes of the checks: 0 accepted, 1 wrong user, password or key
 * (message "Wrong user or password"), 2 address locked (message "Login
 * failed %d times, Please try again in %0.2f minutes"). Messages go into the
 * caller's buffer of LIBPWD_MSG_SIZE bytes.
 *
 * Login events go to the event log (libpwd_conf.flog_path) as dated lines.
 * Passwords and keys never appear in log lines: they are shown as "***".
 * Log tag "pwd". All calls may run on any thread at once.
 */
#ifndef LIBPWD_LIBPWD_H
#define LIBPWD_LIBPWD_H

#include <stddef.h>
#include <stdint.h>

#define LIBPWD_TEXT_SIZE 4096  /* user, password and hashed password buffers */
#define LIBPWD_MSG_SIZE 4096   /* the callers' message buffers */
#define LIBPWD_CERT_SIZE 257   /* certificate text with its NUL */
#define LIBPWD_KEY_SIZE 41     /* login key text with its NUL */
#define LIBPWD_CERT_BYTES 128  /* random bytes behind a certificate */

#define LIBPWD_OK 0
#define LIBPWD_WRONG 1
#define LIBPWD_LOCKED 2

/* The set-up record, in this field order. */
typedef struct libpwd_conf {
    const char *user;          /* NULL: empty */
    const char *pwd;           /* NULL: empty */
    const char *flog_path;     /* login event log; NULL or "": none */
    uint32_t flog_opt;         /* the event log's size limit in bytes (0: none) */
    uint32_t login_fail_count; /* failed logins before an address is locked; 0: no lockout */
    uint32_t login_fail_wait_m; /* minutes a locked address waits; 0 means 60 */
    uint32_t ip_table_size;    /* most addresses tracked; 0 means 4096 */
} libpwd_conf;

/* One tracked address (times in ms of the library's clock). */
typedef struct ipcheck_entry {
    uint64_t first_time;  /* first seen */
    uint64_t fail_time;   /* last failure; 0 until the first */
    uint64_t lock_until;  /* 0 when not locked */
    int32_t fail_count;
} ipcheck_entry;

/* Copies user and password (bounded to 4095 characters), makes the hashed
 * password and sets up the lockout (ipcheck_init). A second call replaces
 * the first set-up. 0. */
int libpwd_init(const libpwd_conf *conf);

/* Wipes the credentials, frees the lockout and closes the event log; the
 * checks refuse from then on. 0. */
int libpwd_exit(void);

/* Password login of user from ip: 0, 1 or 2 (see above). The wrong-user
 * refusal of the user ":" is neither logged nor counted. */
int libpwd_check_user_pwd(const char *ip, const char *user, const char *pwd, char *msg);

/* Certificate request: *ver_out = ver when below 1, else 1. For the
 * configured user, fills cert (cert_size >= 257) with a new certificate and
 * key (key_size >= 41) with its login key: 0. A wrong user (counted as a
 * failure), buffers too small or no random bytes: 1 with a message. */
int libpwd_user_get_cert(const char *ip, int32_t ver, int32_t *ver_out, const char *user, char *cert,
                         size_t cert_size, char *key, size_t key_size, char *msg);

/* Key login: 0 when key equals the session's key, else 1 (counted as a
 * failure of the configured user). An empty session key (no certificate
 * issued) never matches. */
int libpwd_check_key(const char *ip, const char *key, const char *sess_key, char *msg);

/* The login key of user, pwd and cert into key (41 bytes at least; a
 * smaller buffer fails the assertion "ret != FALSE" and is left empty). The
 * version does not enter the key. 0. */
int libpwd_build_key(const char *user, const char *pwd, int32_t ver, const char *cert, char *key,
                     size_t key_size);

/* Replaces user and password (and the hashed password). -1 with "user is
 * invalid, Cannot use [%s]" or "passwd is invalid, Cannot use [%s]" (the
 * forbidden characters) in msg when a text holds one of ";/\\\"'?:@# ";
 * nothing changes then. 0. */
int libpwd_set_user_pwd(const char *user, const char *pwd, char *msg);

/* "{SHA}" + base64(SHA-1(pwd)) into out; empty for a NULL or empty
 * password or an out too small. Returns out. */
char *libpwd_sha_pwd(const char *pwd, char *out, size_t size);

/* The same as a new text (os_free), or NULL. */
char *libpwd_sha_pwd_dup(const char *pwd);

/* text RC4-enciphered under key, then base64 into out. 0, or -1 when out
 * is too small. */
int libpwd_encrypt_b64(const char *text, const char *key, char *out, size_t size);

/* base64-decoded, then deciphered under key, NUL added. 0, or -1 when the
 * decoding gives nothing or fills the whole output. */
int libpwd_decrypt_b64(const char *b64, const char *key, char *out, size_t size);

/* ---- the lockout ---- */

/* Opens the event log when a path is given; with a limit, makes the
 * address table ("krsd_login_fail_count==0 stop ipcheck\n" at warn when
 * there is none). 0. */
int ipcheck_init(const libpwd_conf *conf);

/* Frees the table and closes the event log. 0. */
int ipcheck_exit(void);

/* 2 with the lock message while ip is locked; else 0 (a new address gets
 * an entry; a full table first drops its oldest failures). Always 0
 * without a lockout. */
int ipcheck_check(const char *ip, char *msg);

/* Record a success (the entry goes) or a failure (counted for an address
 * with an entry, which is locked at the limit), with the event line. */
void ipcheck_login_ok(const char *ip, const char *user);
void ipcheck_login_fail(const char *ip, const char *user);

/* Addresses tracked (for tests and dumps). */
uint32_t ipcheck_count(void);

/* The entry of ip copied into *out: 0, or -1 when it has none. */
int ipcheck_get(const char *ip, ipcheck_entry *out);

/* The clock of the lockout, in ms: a monotonic clock unless a test sets
 * its own (NULL restores it). */
typedef uint64_t (*libpwd_clock_fn)(void);
void libpwd_set_clock(libpwd_clock_fn fn);

#endif
