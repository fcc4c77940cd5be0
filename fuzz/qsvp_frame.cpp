/* qsvp_frame -- fuzz target: qsvp frames as a peer sends them, through the
 * whole request loop of one session.
 *
 * The first input byte chooses whether the session starts logged in (bit
 * 0); the rest is what the peer sent, already waiting on a local stream
 * socket whose other end is shut for writing. The session reads frames
 * (head checks, length limits, receive-buffer growth), passes the login
 * gate and runs the command handlers on the bodies until the stream ends
 * or a frame ends the session. Replies go back into the socket and are
 * dropped.
 */
// fuzz-deps: libqsvd libpwd libnet
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpwd/libpwd.h"
#include "libqsvd/qsv.h"
#include "libqsvd/qsvd.h"
#include "libqsvd/qv_ctx.h"

/* Inputs above this are cut: the whole input must fit the socket. */
#define FUZZ_MAX_INPUT (64 * 1024)

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_CRIT, 0);
    qsvd_init();
    qsv_add_file("main", "/nonexistent/zlx.db");
    qsvd_conf.idle_timeout = 0;
    libpwd_conf pc = {};
    pc.user = "u";
    pc.pwd = "p";
    libpwd_init(&pc);
    qv_ctx_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    qv_ctx *ctx;

    if (size < 1)
        return 0;
    if (size > FUZZ_MAX_INPUT)
        size = FUZZ_MAX_INPUT;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int big = 4 * FUZZ_MAX_INPUT;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    if (size > 1 && write(sv[1], data + 1, size - 1) != (ssize_t)(size - 1)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    shutdown(sv[1], SHUT_WR);
    ctx = qv_ctx_alloc();
    if (!ctx) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    strcpy(ctx->ip, "127.0.0.1");
    ctx->certified = data[0] & 1;
    ctx->conn.type = NET_TYPE_TCP;
    ctx->conn.u.sock = (os_socket)sv[0] + 1;
    ctx->conn.timeout = 1000; /* never waited for: all is there, then the end */
    ctx->thread_set.store(1);
    cli_thread(ctx); /* gives the context back and closes sv[0] */
    close(sv[1]);
    return 0;
}
