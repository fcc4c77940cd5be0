/* libpwd.cpp -- the login library.
 *
 * One process-wide state: the credentials under their own lock, the
 * lockout table under the lockout mutex, and the optional event log, which
 * serialises its own writes. Certificates come from getrandom, never from a
 * generator seeded with the clock, so they can neither repeat nor be
 * guessed from the time of the request.
 */
#include "libpwd/libpwd.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/flog.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/dict.h"
#include "libpal/hash/rc4.h"
#include "libpal/hash/sha1.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_safe.h"


// Log tag given to the library's log calls. The event log lines carry no tag.
#define TAG "pwd"

// One text serves both a wrong user and a wrong password, so the reply does not tell the caller
// which of the two failed.
#define MSG_WRONG "Wrong user or password"
// Shown to the user in the messages of libpwd_set_user_pwd; the test itself is made by
// str_name_is_valid, so the two must be kept in step.
#define NAME_FORBIDDEN ";/\\\"'?:@# "
#define SHA_PREFIX "{SHA}"
#define KEY_WORD "KOVRA"

// Two locks split this state, and no function here holds both at once. Keep it that way, or a lock
// order has to be chosen first.
typedef struct libpwd_state {
    std::mutex cred_mu;               /* guards inited and the three texts */
    int inited;
    char user[LIBPWD_TEXT_SIZE];
    char pwd[LIBPWD_TEXT_SIZE];
    char sha_pwd[LIBPWD_TEXT_SIZE];
    flog *evlog;                      /* login events, or NULL */
    uint32_t fail_limit;
    uint32_t wait_m;
    uint32_t table_size;
    dict *table;                      /* ip text -> ipcheck_entry (owned) */
    std::mutex tab_mu;                /* guards table, the limits and evlog; lives
                                         with the process, so calls racing
                                         libpwd_exit find the table gone */
} libpwd_state;

// Static storage starts zeroed, so before libpwd_init inited is 0 and table is NULL: credential
// checks refuse and the lockout lets every address through.
static libpwd_state g_pwd;
// Atomic because pwd_now reads it under tab_mu while libpwd_set_clock stores it without that lock.
static std::atomic<libpwd_clock_fn> g_clock{nullptr};

/* ---- helpers ---- */

static uint64_t pwd_now(void)
{
    libpwd_clock_fn fn = g_clock.load();
    /* + 1: 0 stands for "never" in the entries. */
    return fn ? fn() : os_mono_ms() + 1;
}

void libpwd_set_clock(libpwd_clock_fn fn)
{
    g_clock.store(fn);
}

/* What a log line shows of a secret. */
static const char *pwd_mask(const char *secret)
{
    // An absent or empty secret stays visible as empty, so a log reader can tell "nothing was
    // sent" from "something was sent" without seeing the text.
    return secret && *secret ? "***" : "";
}

static const char *nz(const char *s)
{
    return s ? s : "";
}

static void set_msg(char *msg, const char *text)
{
    // The size is assumed, not passed: a non-null msg must point to at least LIBPWD_MSG_SIZE
    // bytes.
    if (msg)
        str_safecopy_trunc(msg, LIBPWD_MSG_SIZE, text);
}

/* Wipes and sets the credentials; cred_mu held. */
static void cred_set(const char *user, const char *pwd)
{
    // The whole buffers are cleared, not just their first byte, so the tail of a longer earlier
    // password does not stay behind a shorter new one.
    memset(g_pwd.user, 0, sizeof(g_pwd.user));
    memset(g_pwd.pwd, 0, sizeof(g_pwd.pwd));
    memset(g_pwd.sha_pwd, 0, sizeof(g_pwd.sha_pwd));
    str_safecopy_trunc(g_pwd.user, sizeof(g_pwd.user), nz(user));
    str_safecopy_trunc(g_pwd.pwd, sizeof(g_pwd.pwd), nz(pwd));
    // Hashes the stored, possibly truncated copy rather than the argument, so the plain and hashed
    // forms describe the same password. An empty password gives an empty hashed form.
    libpwd_sha_pwd(g_pwd.pwd, g_pwd.sha_pwd, sizeof(g_pwd.sha_pwd));
}

/* ---- the event log ---- */

static void evlog_open(const libpwd_conf *conf)
{
    if (!conf->flog_path || !*conf->flog_path)
        return;
    flog_opt opt = {conf->flog_opt, FLOG_F_DATE};
    // A NULL result is kept as it is: evlog_event then writes nothing, and logins work as before.
    g_pwd.evlog = flog_open(conf->flog_path, &opt);
}

static void evlog_close(void)
{
    if (g_pwd.evlog)
        flog_close(g_pwd.evlog);
    g_pwd.evlog = NULL;
}

/* tab_mu held. */
static void evlog_event(int ok, const char *ip, const char *user)
{
    if (!g_pwd.evlog)
        return;
    if (ok)
        flog_printf(g_pwd.evlog, "\tinfo\t%s\tlogin\tlogin from %s\n", nz(user), nz(ip));
    else
        flog_printf(g_pwd.evlog, "\twarn\t%s\tlogin\tlogin failed form %s\n", nz(user), nz(ip));
}

/* ---- the lockout ---- */

int ipcheck_init(const libpwd_conf *conf)
{
    // Must come before the lock: ipcheck_exit takes tab_mu itself, and a std::mutex cannot be
    // locked twice by one thread. It also drops the table and log of an earlier set-up.
    ipcheck_exit();
    std::lock_guard<std::mutex> g(g_pwd.tab_mu);
    // Opened ahead of the limit test, so login events are recorded even when the lockout is
    // switched off.
    evlog_open(conf);
    if (conf->login_fail_count == 0) {
        log_warn(TAG, "krsd_login_fail_count==0 stop ipcheck\n");
        return 0;
    }
    g_pwd.fail_limit = conf->login_fail_count;
    g_pwd.wait_m = conf->login_fail_wait_m ? conf->login_fail_wait_m : 60;
    g_pwd.table_size = conf->ip_table_size ? conf->ip_table_size : 4096;
    // The table copies its keys, so callers' ip texts need not outlive the call, and it owns the
    // entries, so deleting a key or freeing the table releases them.
    g_pwd.table = dict_new(DICT_F_KEY_COPY | DICT_F_VAL_OWN);
    // Without a table the lockout is simply off: the functions below test for NULL and let
    // addresses through. The result is still 0.
    if (!g_pwd.table)
        log_err(TAG, "ipcheck table failed\n");
    return 0;
}

int ipcheck_exit(void)
{
    std::lock_guard<std::mutex> g(g_pwd.tab_mu);
    dict_free(g_pwd.table);
    g_pwd.table = NULL;
    g_pwd.fail_limit = 0;
    evlog_close();
    return 0;
}

/* Drops the entries with the oldest failure time, found by one walk in
 * table order; tab_mu held. Removes at least one entry. */
static void ipcheck_evict(void)
{
    const char *key;
    void *val;
    uint64_t oldest = 0;
    std::vector<std::string> gone;

    for (int i = dict_next(g_pwd.table, 0, &key, &val); i >= 0; i = dict_next(g_pwd.table, i, &key, &val)) {
        uint64_t t = ((ipcheck_entry *)val)->fail_time;
        if (oldest == 0 || t < oldest)
            oldest = t;
    }
    // Keys are gathered first and deleted after the walk, so the table does not change under
    // dict_next. They are copied into strings because the table's own key text goes with its
    // entry. If memory runs out, the keys gathered so far are still deleted.
    try {
        for (int i = dict_next(g_pwd.table, 0, &key, &val); i >= 0; i = dict_next(g_pwd.table, i, &key, &val))
            if (((ipcheck_entry *)val)->fail_time == oldest)
                gone.emplace_back(key);
    } catch (...) {
        log_err(TAG, "out of memory\n");
    }
    for (const auto &k : gone)
        dict_del(g_pwd.table, k.c_str());
}

int ipcheck_check(const char *ip, char *msg)
{
    int ret = 0;

    if (!ip)
        return 0;
    // Held from the lookup to the insertion, so two threads bringing the same new address cannot
    // both find it missing and add it twice.
    std::lock_guard<std::mutex> g(g_pwd.tab_mu);
    if (!g_pwd.table)
        return 0;
    uint64_t now = pwd_now();
    ipcheck_entry *e = (ipcheck_entry *)dict_get(g_pwd.table, ip, NULL);
    if (e) {
        // Reaching the limit is what marks an entry as locked; lock_until then says for how long.
        // With 90000 ms left the message reads 1.50 minutes.
        if (e->fail_count >= (int32_t)g_pwd.fail_limit) {
            if (now < e->lock_until) {
                if (msg)
                    str_sprintf_s(msg, LIBPWD_MSG_SIZE, "Login failed %d times, Please try again in %0.2f minutes",
                                  e->fail_count, (double)(e->lock_until - now) / 60000.0);
                ret = LIBPWD_LOCKED;
            } else {
                // The lock has run out, so counting starts afresh: with a limit of 3 the address
                // gets three more failures before the next lock, not one.
                e->fail_count = 0;
            }
        }
    } else {
        // Room is made before the insertion, so that a new address takes the place of an old one
        // instead of growing the table past table_size.
        if (dict_count(g_pwd.table) >= g_pwd.table_size)
            ipcheck_evict();
        e = (ipcheck_entry *)os_zalloc(sizeof(*e));
        // When no entry can be allocated the login still goes ahead; the address is then untracked
        // and its failures are not counted.
        if (e) {
            e->first_time = now;
            dict_set(g_pwd.table, ip, e);
        }
    }
    return ret;
}

// Deleting the entry forgets earlier failures, so the address starts from zero at its next
// password login. The event is written whether or not there is a table.
void ipcheck_login_ok(const char *ip, const char *user)
{
    std::lock_guard<std::mutex> g(g_pwd.tab_mu);
    evlog_event(1, ip, user);
    if (g_pwd.table && ip)
        dict_del(g_pwd.table, ip);
}

void ipcheck_login_fail(const char *ip, const char *user)
{
    std::lock_guard<std::mutex> g(g_pwd.tab_mu);
    evlog_event(0, ip, user);
    // Looked up again rather than handed over from ipcheck_check, since an entry may be dropped
    // once tab_mu is released. Entries are made in ipcheck_check alone, so a failed certificate or
    // key login from an address without one is logged but not counted.
    ipcheck_entry *e = g_pwd.table && ip ? (ipcheck_entry *)dict_get(g_pwd.table, ip, NULL) : NULL;
    if (e) {
        uint64_t now = pwd_now();
        e->fail_time = now;
        e->fail_count++;
        // The failure that reaches the limit sets the lock: with a limit of 5 and 60 minutes, the
        // fifth one gives now + 3600000 ms. The cast keeps the product in 64 bits; in 32 it would
        // wrap from 71583 minutes on.
        if (e->fail_count >= (int32_t)g_pwd.fail_limit)
            e->lock_until = now + (uint64_t)g_pwd.wait_m * 60000;
    }
}

uint32_t ipcheck_count(void)
{
    std::lock_guard<std::mutex> g(g_pwd.tab_mu);
    return g_pwd.table ? dict_count(g_pwd.table) : 0;
}

// Hands out a copy made under the lock, because a pointer into the table could be freed by the
// next success or eviction.
int ipcheck_get(const char *ip, ipcheck_entry *out)
{
    std::lock_guard<std::mutex> g(g_pwd.tab_mu);
    ipcheck_entry *e = g_pwd.table && ip ? (ipcheck_entry *)dict_get(g_pwd.table, ip, NULL) : NULL;
    if (!e || !out)
        return -1;
    *out = *e;
    return 0;
}

/* ---- set-up ---- */

int libpwd_init(const libpwd_conf *conf)
{
    // A NULL record leaves the current set-up untouched.
    if (!OS_ASSERT(TAG, conf != NULL))
        return 0;
    {
        std::lock_guard<std::mutex> g(g_pwd.cred_mu);
        cred_set(conf->user, conf->pwd);
        g_pwd.inited = 1;
    }
    ipcheck_init(conf);
    return 0;
}

int libpwd_exit(void)
{
    {
        std::lock_guard<std::mutex> g(g_pwd.cred_mu);
        cred_set(NULL, NULL);
        // Needed besides the wipe: the cleared texts are empty strings, and an empty user and
        // password would otherwise compare equal to them.
        g_pwd.inited = 0;
    }
    ipcheck_exit();
    return 0;
}

/* ---- checks ---- */

/* 1 when user is the configured user of a set-up library. */
static int user_is_configured(const char *user)
{
    std::lock_guard<std::mutex> g(g_pwd.cred_mu);
    return g_pwd.inited && strcmp(nz(user), g_pwd.user) == 0;
}

static int pwd_matches(const char *pwd)
{
    std::lock_guard<std::mutex> g(g_pwd.cred_mu);
    // Either form is accepted, the plain password or its "{SHA}" text, both compared exactly and
    // case-sensitively.
    return g_pwd.inited && (strcmp(nz(pwd), g_pwd.pwd) == 0 || strcmp(nz(pwd), g_pwd.sha_pwd) == 0);
}

int libpwd_check_user_pwd(const char *ip, const char *user, const char *pwd, char *msg)
{
    // Comes first so that a locked address is turned away before any credential is compared; it
    // also creates the entry that a later ipcheck_login_fail counts in.
    int ret = ipcheck_check(ip, msg);

    if (ret != 0) {
        log_warn(TAG, "ip=[%s] error: %s\n", nz(ip), msg ? msg : "");
        return ret;
    }
    if (!user_is_configured(user)) {
        set_msg(msg, MSG_WRONG);
        if (strcmp(nz(user), ":") != 0) {
            log_warn(TAG, "ip=[%s] wrong user [%s]\n", nz(ip), nz(user));
            ipcheck_login_fail(ip, user);
        }
        return LIBPWD_WRONG;
    }
    if (!pwd_matches(pwd)) {
        log_warn(TAG, "ip=[%s] wrong pwd [%s]\n", nz(ip), pwd_mask(pwd));
        set_msg(msg, MSG_WRONG);
        ipcheck_login_fail(ip, user);
        return LIBPWD_WRONG;
    }
    ipcheck_login_ok(ip, user);
    log_dbg(TAG, "ip=[%s] login_ok\n", nz(ip));
    return LIBPWD_OK;
}

int libpwd_user_get_cert(const char *ip, int32_t ver, int32_t *ver_out, const char *user, char *cert,
                         size_t cert_size, char *key, size_t key_size, char *msg)
{
    uint8_t bytes[LIBPWD_CERT_BYTES];
    char pwd[LIBPWD_TEXT_SIZE];
    size_t got = 0;

    // Version 3 is answered with 1, and 0 with 0. Set ahead of the checks, so a refused request
    // gets its version too.
    if (ver_out)
        *ver_out = ver < 1 ? ver : 1;
    if (!OS_ASSERT(TAG, cert && key && cert_size >= LIBPWD_CERT_SIZE && key_size >= LIBPWD_KEY_SIZE)) {
        set_msg(msg, MSG_WRONG);
        return LIBPWD_WRONG;
    }
    // Cleared once the sizes are known to be large enough, so the refusals below leave empty texts
    // rather than old contents.
    cert[0] = key[0] = 0;
    if (!user_is_configured(user)) {
        log_warn(TAG, "ip=[%s] wrong user [%s]\n", nz(ip), nz(user));
        set_msg(msg, MSG_WRONG);
        ipcheck_login_fail(ip, user);
        return LIBPWD_WRONG;
    }
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got until all 128 are there; any other failure refuses the request instead of using
    // a partly filled buffer.
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "getrandom error: ");
            set_msg(msg, "Cannot make a certificate");
            return LIBPWD_WRONG;
        }
        got += (size_t)n;
    }
    // 128 bytes become 256 hex characters, which with the NUL fill exactly LIBPWD_CERT_SIZE.
    str_bin2hex_lower(bytes, sizeof(bytes), cert, cert_size);
    memset(bytes, 0, sizeof(bytes));
    {
        // The password is copied out so that hashing runs without the lock; the copy is wiped
        // after use.
        std::lock_guard<std::mutex> g(g_pwd.cred_mu);
        memcpy(pwd, g_pwd.pwd, sizeof(pwd));
    }
    libpwd_build_key(user, pwd, *ver_out, cert, key, key_size);
    memset(pwd, 0, sizeof(pwd));
    return LIBPWD_OK;
}

int libpwd_build_key(const char *user, const char *pwd, int32_t ver, const char *cert, char *key,
                     size_t key_size)
{
    uint8_t digest[HASH_SHA1_SIZE];
    str_buf *buf = str_buf_new();
    int ret;

    (void)ver;
    log_verb(TAG, "user=[%s] pwd=[%s] cert=[%s]\n", nz(user), pwd_mask(pwd), nz(cert));
    // Out of memory still returns 0, with the key left empty. An empty session key is refused by
    // libpwd_check_key, so such a key admits nobody.
    if (!buf) {
        if (key && key_size)
            key[0] = 0;
        return 0;
    }
    str_buf_add(buf, KEY_WORD);
    str_buf_add(buf, nz(user));
    str_buf_add(buf, nz(pwd));
    str_buf_add(buf, nz(cert));
    const char *joined = str_buf_cstr(buf);
    hash_sha1(joined, (uint32_t)strlen(joined), digest);
    /* the joined text holds the password: wipe it before it goes */
    memset((void *)joined, 0, strlen(joined));
    str_buf_free(buf);
    // The 20 digest bytes give 40 characters and a NUL, hence the 41 bytes a caller must provide.
    ret = key ? str_bin2hex_lower(digest, sizeof(digest), key, key_size) : 0;
    OS_ASSERT_TXT(TAG, ret != 0, "ret != FALSE");
    log_verb(TAG, "lkey=[%s]\n", pwd_mask(key));
    return 0;
}

int libpwd_check_key(const char *ip, const char *key, const char *sess_key, char *msg)
{
    char user[LIBPWD_TEXT_SIZE];

    {
        // A key login brings no user name, so the configured one is copied for the event line.
        std::lock_guard<std::mutex> g(g_pwd.cred_mu);
        memcpy(user, g_pwd.user, sizeof(user));
    }
    // The user was just copied from the state, so this last test mainly asks whether the library
    // is still set up; after libpwd_exit even a matching key is refused.
    if (sess_key && *sess_key && key && strcmp(key, sess_key) == 0 && user_is_configured(user)) {
        log_dbg(TAG, "ip=[%s] key=[%s] login_ok\n", nz(ip), pwd_mask(key));
        ipcheck_login_ok(ip, user);
        return LIBPWD_OK;
    }
    log_warn(TAG, "ip=[%s] wrong key [%s]\n", nz(ip), pwd_mask(key));
    set_msg(msg, MSG_WRONG);
    ipcheck_login_fail(ip, user);
    return LIBPWD_WRONG;
}

int libpwd_set_user_pwd(const char *user, const char *pwd, char *msg)
{
    if (!str_name_is_valid(user)) {
        if (msg)
            str_sprintf_s(msg, LIBPWD_MSG_SIZE, "user is invalid, Cannot use [%s]", NAME_FORBIDDEN);
        return -1;
    }
    if (!str_name_is_valid(pwd)) {
        if (msg)
            str_sprintf_s(msg, LIBPWD_MSG_SIZE, "passwd is invalid, Cannot use [%s]", NAME_FORBIDDEN);
        return -1;
    }
    // Taken after both texts have passed, and held over the whole replacement, so no check sees
    // the new user with the old password. inited is left alone: before libpwd_init this call does
    // not open logins.
    std::lock_guard<std::mutex> g(g_pwd.cred_mu);
    cred_set(user, pwd);
    return 0;
}

/* ---- hashed passwords and enciphered texts ---- */

char *libpwd_sha_pwd(const char *pwd, char *out, size_t size)
{
    uint8_t digest[HASH_SHA1_SIZE];
    // Five characters, without the NUL. With the 28 base64 characters of a 20-byte digest and a
    // NUL, out needs 34 bytes.
    size_t pre = sizeof(SHA_PREFIX) - 1;

    if (!out || !size)
        return out;
    out[0] = 0;
    if (!pwd || !*pwd || size <= pre)
        return out;
    hash_sha1(pwd, (uint32_t)strlen(pwd), digest);
    memcpy(out, SHA_PREFIX, pre);
    // A failed encoding empties the text again, so the bare prefix is not left looking like a
    // hashed password.
    if (str_base64_encode(digest, sizeof(digest), out + pre, size - pre) < 0)
        out[0] = 0;
    return out;
}

char *libpwd_sha_pwd_dup(const char *pwd)
{
    char out[256];

    return os_strdup(libpwd_sha_pwd(pwd, out, sizeof(out)));
}

int libpwd_encrypt_b64(const char *text, const char *key, char *out, size_t size)
{
    size_t n = strlen(nz(text));
    // One byte extra keeps the request above zero for an empty text.
    uint8_t *tmp = (uint8_t *)os_malloc(n + 1);
    rc4_state st;
    int ret = -1;

    if (!tmp || !out)
        goto done;
    rc4_init(&st, nz(key), strlen(nz(key)));
    rc4_crypt(&st, nz(text), tmp, n);
    ret = str_base64_encode(tmp, n, out, size) < 0 ? -1 : 0;
done:
    os_free(tmp);
    return ret;
}

int libpwd_decrypt_b64(const char *b64, const char *key, char *out, size_t size)
{
    rc4_state st;

    if (!b64 || !out || size == 0)
        return -1;
    // Decodes straight into out, which then serves as both input and output of the cipher, so no
    // second buffer is needed.
    ssize_t n = str_base64_decode(b64, out, size);
    // A decoding of exactly size bytes is refused too, as the NUL needs a place: 10 decoded bytes
    // need size 11 or more.
    if (n <= 0 || (size_t)n >= size) {
        out[0] = 0;
        return -1;
    }
    rc4_init(&st, nz(key), strlen(nz(key)));
    // RC4 combines the data with a key stream by XOR, so the same call that enciphers also
    // deciphers, given a state freshly set up from the same key.
    rc4_crypt(&st, out, out, (size_t)n);
    out[n] = 0;
    return 0;
}
