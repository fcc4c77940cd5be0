/* qsvp_frame -- fuzz target: qsvp frames as a peer sends them, through the
 * whole request loop of one session over a socket, with a database.
 *
 * The first input byte chooses whether the session starts logged in (bit
 * 0); the rest is what the peer sent, already waiting on a local stream
 * socket whose other end is shut for writing. The session's request turns
 * read frames (head checks, length limits, receive-buffer growth), pass
 * the login gate and run the command handlers on the bodies until the
 * stream ends or a frame ends the session. Replies go back into the socket
 * and are dropped. "open" finds no database: the aliases "main" and "gone"
 * name none (every data session opened here would cost its follow thread
 * and a stop of up to 100 ms; the server tests open and close them).
 *
 * With bit 1 the session starts logged in with the data session opened
 * once at start on a small database as "main" (lent to the session and
 * taken back after it; its filter is put back after an input that set
 * one), and the rest of the input is a list of "ioctl" requests turned into
 * frames here (the handle is not something an input can
 * guess): per request one byte sub-command (10000 + b % 10), one byte
 * output size (signed, times 16), one byte handle choice (0 the open one,
 * 1 none, else a wrong one), one byte argument length and the argument
 * bytes as they are (no NUL added). Bit 2 chooses "lz4" over "none" as the
 * codec asked for first.
 *
 * Bodies are bounded at 256 KiB and ioctl outputs at 64 KiB, as in
 * qsvp_parse.
 */
// fuzz-deps: libqsvd libpwd libnet libzlxd
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_vector.h"
#include "libpwd/libpwd.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qsvd.h"
#include "libpal/qexpr/qscript.h"
#include "libqsvd/qv_ctx.h"
#include "libqsvd/qv_srv.h"
#include "zlxd/appriv.h"
#include "zlxd/db.h"

/* Inputs above this are cut: the whole input must fit the socket. */
#define FUZZ_MAX_INPUT (64 * 1024)
/* ioctl requests made from one input. */
#define FUZZ_MAX_IOCTL 32
/* Largest body and ioctl output, lowered as in qsvp_parse. */
#define FUZZ_BODY_MAX 0x40000
#define FUZZ_OUT_MAX 0x10000
/* How long the shared data session may take to load or re-filter. */
#define FUZZ_LOAD_WAIT_MS 10000

/* The data session lent to every data-session input; its handle is 1. */
static qsv_data *g_session;

typedef std::vector<uint8_t> bytes;

static void put_be(bytes &b, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--)
        b.push_back((uint8_t)(v >> (8 * i)));
}

static void pad4(bytes &b)
{
    while (b.size() % 4)
        b.push_back(0);
}

/* One blobmsg field of the given type. */
static void put_field(bytes &b, const char *name, int type, const void *val, size_t len)
{
    size_t start = b.size();
    put_be(b, 0, 4);
    put_be(b, strlen(name), 2);
    b.insert(b.end(), name, name + strlen(name) + 1);
    pad4(b);
    b.insert(b.end(), (const uint8_t *)val, (const uint8_t *)val + len);
    uint32_t word = 0x80000000u | ((uint32_t)type << 24) | (uint32_t)(b.size() - start);
    for (int i = 0; i < 4; i++)
        b[start + i] = (uint8_t)(word >> (24 - 8 * i));
    pad4(b);
}

/* An "ioctl" frame. */
static void put_ioctl(bytes &out, uint64_t fd, int32_t cmd, const void *arg, size_t len, int32_t olen)
{
    bytes body, v;
    put_be(v, fd, 8);
    put_field(body, "fd", 5, v.data(), 8);
    v.clear();
    put_be(v, (uint32_t)cmd, 4);
    put_field(body, "cmd", 6, v.data(), 4);
    put_field(body, "data", 3, arg, len);
    v.clear();
    put_be(v, (uint32_t)olen, 4);
    put_field(body, "olen", 6, v.data(), 4);
    const char head[] = {'Q', 'V', 'T', 1, 0, 5, 0, 1};
    out.insert(out.end(), head, head + sizeof(head));
    put_be(out, 4 + body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
}

/* The frames of a data-session input (see the top of the file); *filter
 * tells whether one of them sets a filter on the session. */
static bytes ioctl_frames(const uint8_t *data, size_t size, uint64_t handle, bool lz4, bool *filter)
{
    bytes out;
    const char *codec = lz4 ? "lz4" : "none";
    put_ioctl(out, 0, QSV_IOCTL_PACK, codec, strlen(codec) + 1, 0);
    for (int n = 0; n < FUZZ_MAX_IOCTL && size >= 4; n++) {
        int32_t cmd = 10000 + data[0] % 10;
        int32_t olen = (int8_t)data[1] * 16;
        uint64_t fd = data[2] == 0 ? handle : data[2] == 1 ? 0 : handle + data[2];
        if (cmd == QSV_IOCTL_SET_FILTER && fd == handle)
            *filter = true;
        size_t len = data[3];
        data += 4;
        size -= 4;
        if (len > size)
            len = size;
        put_ioctl(out, fd, cmd, data, len, olen);
        data += len;
        size -= len;
    }
    return out;
}

/* A small database written by the daemon's writer, aliased "main". */
static void fuzz_make_db(void)
{
    char tmpl[] = "/tmp/fuzz_qsvp.XXXXXX";
    if (!mkdtemp(tmpl))
        return;
    std::string dir = tmpl, db = dir + "/db/f.db", filt = dir + "/qfilt.conf";
    FILE *f = fopen(filt.c_str(), "w");
    if (f)
        fclose(f);
    std::string db_dir = dir + "/db";
    const db_conf conf = {db_dir.c_str(), db.c_str(), filt.c_str()};
    if (db_init(&conf) == 0) {
        for (int i = 0; i < 5; i++) {
            db_log_rec r;
            memset(&r, 0, sizeof(r));
            r.type = DB_REC_LOG;
            snprintf(r.wip, sizeof(r.wip), "10.0.0.%d", i);
            r.level = i % 2 ? 3 : 6;
            snprintf(r.tag, sizeof(r.tag), "t%d", i);
            snprintf(r.msg, sizeof(r.msg), "message %d", i);
            db_insert_log_direct(&r);
        }
        db_exit();
    }
    qsv_add_file("main", db.c_str());
}

/* Waits until the shared session has loaded (or ended a filter pass). */
static void fuzz_wait_loaded(void)
{
    for (int i = 0; i < FUZZ_LOAD_WAIT_MS * 50 && !qsv_get_loaded(g_session); i++)
        usleep(20);
    if (!qsv_get_loaded(g_session))
        abort(); /* a load or filter pass that never ends */
}

/* Puts the shared session's filter back to none after an input set one. */
static void fuzz_reset_filter(void)
{
    char msg[QSCRIPT_ERR_SIZE];

    fuzz_wait_loaded();
    if (qsv_set_filter(g_session, "", msg) != 0)
        abort();
    fuzz_wait_loaded();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_CRIT, 0);
    qsvd_init();
    qsv_add_file("gone", "/nonexistent/zlx.db");
    fuzz_make_db();
    qsvd_conf.idle_timeout = 0;
    qsv_out_max = FUZZ_OUT_MAX;
    qvt_max_len = FUZZ_BODY_MAX;
    libpwd_conf pc = {};
    pc.user = "u";
    pc.pwd = "p";
    libpwd_init(&pc);
    qv_ctx_init();
    verr_info err = {};
    g_session = qsv_open("main", &err);
    if (!g_session)
        abort();
    /* From here "main" names no database: see the top of the file. */
    str_map_set(qsv_alias_map, "main", "/nonexistent/zlx.db");
    fuzz_wait_loaded();
    return 0;
}

/* A local stream socket pair with frames waiting at sv[0] and the writing
 * side shut; 0, or -1. */
static int fuzz_socket(const bytes &frames, int sv[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    int big = 4 * FUZZ_MAX_INPUT;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    if (!frames.empty() && write(sv[1], frames.data(), frames.size()) != (ssize_t)frames.size()) {
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    shutdown(sv[1], SHUT_WR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    bytes frames;
    bool lent = false, filter = false;

    if (size < 1)
        return 0;
    if (size > FUZZ_MAX_INPUT)
        size = FUZZ_MAX_INPUT;
    if (data[0] & 2) {
        lent = true;
        frames = ioctl_frames(data + 1, size - 1, 1, data[0] & 4, &filter);
    } else {
        frames.assign(data + 1, data + size);
    }
    if (fuzz_socket(frames, sv) != 0)
        return 0;
    qv_ctx *ctx = qv_ctx_alloc();
    if (!ctx) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    strcpy(ctx->ip, "127.0.0.1");
    ctx->certified = (data[0] & 1) || lent;
    ctx->data = lent ? g_session : NULL;
    ctx->data_id = lent ? 1 : 0; /* its handle */
    ctx->conn.type = NET_TYPE_TCP;
    ctx->conn.u.sock = (os_socket)sv[0] + 1; /* closed with the context */
    ctx->conn.timeout = 1000; /* never waited for: all is there, then the end */
    while (qsvd_serve_one(ctx, &ctx->conn) != QSVD_TURN_END)
        ;
    if (lent && ctx->data != g_session)
        abort(); /* the lent session was closed or replaced */
    ctx->data = NULL; /* taken back */
    ctx->data_id = 0;
    qv_ctx_free(ctx);
    close(sv[1]);
    if (filter)
        fuzz_reset_filter();
    return 0;
}
