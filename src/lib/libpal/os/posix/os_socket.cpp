/* os_socket.cpp -- socket handles over BSD sockets: creating, closing,
 * connecting, binding, accepting, data calls and socket options.
 *
 * A handle is the descriptor + 1. Interrupted and would-block calls are
 * never errors here: data calls report 0 bytes and connect reports a
 * connection under way; callers wait (socket_select.cpp) and retry.
 */
#include "libpal/os/os_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_path.h"

// Maps a small socket interface onto Linux calls, with handle 0 meaning no socket. os_socket_init
// turns type and family codes into system constants through three mappers, and later calls assert
// the handle before sock_fd turns it back into a descriptor. Sockets made here start non-blocking
// and close-on-exec, so connecting, accepting and moving data can return with nothing done yet.
// Addresses cross between os_ipaddr and sockaddr_storage through os_sockaddr_load and
// os_sockaddr_save. Control calls mostly give 1 or 0, while data calls give a count or -1.
#define TAG "pal"

// Callers rule out handle 0 first, as it would become descriptor -1.
static int sock_fd(os_socket sock)
{
    return (int)(sock - 1);
}

/* The system's socket kind for the high byte of a type code, or -1. */
static int sock_kind(int type_code)
{
    // Type code 0x0200 shifts to 2, a datagram socket. Nothing is masked, so a code with bits
    // above the low 16 falls to the default and gives -1.
    switch (type_code >> 8) {
    case 1:
        return SOCK_STREAM;
    case 2:
        return SOCK_DGRAM;
    case 3:
        return SOCK_RAW;
    default:
        return -1;
    }
}

/* The protocol for the low byte of a type code, or -1. */
static int sock_proto(int type_code, int family_code)
{
    switch (type_code & 0xFF) {
    case 0:
        // A low byte of 0 asks for the kind's default protocol; raw sockets have none, so they
        // must name one.
        if (sock_kind(type_code) == SOCK_RAW) {
            OS_ASSERT_TXT(TAG, 0, "os_socket_proto");
            return -1;
        }
        return 0;
    case OS_SOCK_PROTO_TCP:
        return IPPROTO_TCP;
    case OS_SOCK_PROTO_UDP:
        return IPPROTO_UDP;
    case OS_SOCK_PROTO_ICMP:
        // ICMP for IPv6 is a separate protocol with its own number, hence the family parameter.
        return family_code == OS_AF_IPV6 ? (int)IPPROTO_ICMPV6 : (int)IPPROTO_ICMP;
    default:
        if (sock_kind(type_code) == SOCK_RAW)
            OS_ASSERT_TXT(TAG, 0, "os_socket_proto");
        return -1;
    }
}

// An unknown code gives -1, which os_socket_init leaves for socket() to refuse.
static int sock_family(int family_code)
{
    switch (family_code) {
    case OS_AF_IPV4:
        return AF_INET;
    case OS_AF_IPV6:
        return AF_INET6;
    case OS_AF_UNIX:
        return AF_UNIX;
    default:
        return -1;
    }
}

os_socket os_socket_init(int type_code, int family_code)
{
    int t = sock_kind(type_code);
    int p = sock_proto(type_code, family_code);
    int af = sock_family(family_code);
    int fd;

    if (!OS_ASSERT(TAG, t >= 0 && p >= 0))
        return 0;
    // Unix sockets do not accept IP protocol numbers, so a type code that names TCP or UDP still
    // works with OS_AF_UNIX.
    if (af == AF_UNIX)
        p = 0;
    // Setting both flags in the creating call leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    fd = socket(af, t | SOCK_NONBLOCK | SOCK_CLOEXEC, p);
    if (!OS_ASSERT(TAG, fd >= 0))
        return 0;
    return (os_socket)fd + 1;
}

// Only the kind in the type code counts; its protocol byte is ignored, as the pair is made of Unix
// sockets. handles is written only on success, and the caller then closes both ends.
int os_socket_pair(int type_code, os_socket handles[2])
{
    int t = sock_kind(type_code);
    int fds[2];

    if (!OS_ASSERT(TAG, handles))
        return 0;
    if (!OS_ASSERT(TAG, t >= 0))
        return 0;
    if (socketpair(AF_UNIX, t | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    handles[0] = (os_socket)fds[0] + 1;
    handles[1] = (os_socket)fds[1] + 1;
    return 1;
}

// The handle is dead after success: the system may give the same descriptor number to the next
// file or socket opened.
int os_socket_exit(os_socket sock)
{
    if (!OS_ASSERT(TAG, sock))
        return 0;
    if (close(sock_fd(sock)) != 0) {
        log_err(TAG, "close: %p failed, errno: %d\n", (void *)(uintptr_t)sock, errno);
        return 0;
    }
    return 1;
}

int os_socket_kill(os_socket sock, int how)
{
    // 0 ends receiving, 1 ends sending, and any other value ends both.
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;

    if (!OS_ASSERT(TAG, sock))
        return 0;
    if (shutdown(sock_fd(sock), h) != 0) {
        log_err(TAG, "kill: %p failed, errno: %d\n", (void *)(uintptr_t)sock, errno);
        return 0;
    }
    return 1;
}

/* The destination addr (not empty: an assertion) as a socket address in
 * ss: its length, or 0 or less when there is none. */
static int sock_dest(struct sockaddr_storage *ss, const os_ipaddr *addr)
{
    if (!OS_ASSERT(TAG, !os_ipaddr_is_empty(addr)))
        return 0;
    return os_sockaddr_load((struct sockaddr *)ss, addr);
}

// Gives 1 when connected, 0 while the attempt is under way and -1 on failure. It may be called
// again to learn the outcome: a pending attempt answers EALREADY and stays 0, an established one
// gives 1.
int os_socket_connect(os_socket sock, const os_ipaddr *addr)
{
    struct sockaddr_storage ss;
    int len;

    if (!OS_ASSERT(TAG, sock && addr))
        return -1;
    len = sock_dest(&ss, addr);
    if (len <= 0)
        return -1;
    if (connect(sock_fd(sock), (struct sockaddr *)&ss, (socklen_t)len) == 0)
        return 1;
    switch (errno) {
    case EISCONN:
        return 1;
    case EINPROGRESS:
    case EALREADY:
    // An interrupted connect carries on in the kernel, so it counts as under way, not failed.
    case EINTR:
    case EAGAIN:
        return 0;
    default:
        return -1;
    }
}

// On failure the -1 matches no socket kind, so os_socket_bind then leaves address reuse off.
static int sock_type(int fd)
{
    int type = -1;
    socklen_t n = sizeof(type);

    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0)
        return -1;
    return type;
}

int os_socket_bind(os_socket sock, const os_ipaddr *addr)
{
    struct sockaddr_storage ss;
    int fd, len, on = 1;

    if (!OS_ASSERT(TAG, sock && addr))
        return 0;
    fd = sock_fd(sock);
    len = os_sockaddr_load((struct sockaddr *)&ss, addr);
    if (len <= 0)
        return 0;
    /* Address reuse is for TCP listeners only, so that a restart can bind
     * while old connections linger; no port is ever shared (no
     * SO_REUSEPORT): a second process binding the same port would silently
     * take part of the connections or records. */
    if (ss.ss_family != AF_UNIX && sock_type(fd) == SOCK_STREAM &&
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "reuseaddr: error: ");
    // Keeps an IPv6 wildcard socket from taking IPv4 traffic too, so an IPv4 socket can bind the
    // same port beside it. It has to come before bind; a failure is only logged.
    if (ss.ss_family == AF_INET6 &&
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0)
        LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "set only ipv6 error: ");
    return bind(fd, (struct sockaddr *)&ss, (socklen_t)len) == 0;
}

int os_socket_listen(os_socket sock, int backlog)
{
    if (!OS_ASSERT(TAG, sock))
        return 0;
    return listen(sock_fd(sock), backlog) == 0;
}

// 0 stands for no connection waiting as well as for a failed accept. On success the caller owns
// the new handle.
os_socket os_socket_accept(os_socket sock, os_ipaddr *peer)
{
    struct sockaddr_storage ss;
    socklen_t n = sizeof(ss);
    int fd, on = 1;

    if (!OS_ASSERT(TAG, sock))
        return 0;
    memset(&ss, 0, sizeof(ss));
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
    // are given again.
    fd = accept4(sock_fd(sock), (struct sockaddr *)&ss, &n, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return 0;
    // Turns off the delay that gathers small writes. The result is ignored because the connection
    // works without it.
    if (ss.ss_family != AF_UNIX)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (peer)
        os_sockaddr_save(peer, (struct sockaddr *)&ss);
    return (os_socket)fd + 1;
}

// The signature getsockname and getpeername share, which lets sock_name serve both.
typedef int (*sock_name_fn)(int, struct sockaddr *, socklen_t *);

static int sock_name(os_socket sock, os_ipaddr *addr, sock_name_fn fn)
{
    struct sockaddr_storage ss;
    socklen_t n = sizeof(ss);

    if (!OS_ASSERT(TAG, sock && addr))
        return 0;
    memset(&ss, 0, sizeof(ss));
    if (fn(sock_fd(sock), (struct sockaddr *)&ss, &n) != 0)
        return 0;
    return os_sockaddr_save(addr, (struct sockaddr *)&ss) > 0;
}

int os_socket_local(os_socket sock, os_ipaddr *addr)
{
    return sock_name(sock, addr, getsockname);
}

int os_socket_peer(os_socket sock, os_ipaddr *addr)
{
    return sock_name(sock, addr, getpeername);
}

/* A data call's result: the count, 0 for EINTR/EAGAIN, else -1. */
static int64_t data_result(ssize_t r)
{
    if (r >= 0)
        return r;
    // errno must still be the data call's own; the receive calls save the sender only after
    // success, so nothing comes between.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    return -1;
}

int64_t os_socket_recv(os_socket sock, void *data, size_t len)
{
    if (!OS_ASSERT(TAG, sock && data))
        return -1;
    if (len == 0)
        return 0;
    // 0 covers the peer's orderly close as well as nothing to read yet.
    return data_result(recv(sock_fd(sock), data, len, 0));
}

int64_t os_socket_send(os_socket sock, const void *data, size_t len)
{
    if (!OS_ASSERT(TAG, sock && data))
        return -1;
    if (len == 0)
        return 0;
    // With MSG_NOSIGNAL a closed peer gives EPIPE, and so -1, instead of a SIGPIPE that would end
    // the process. The count may be below len; the caller sends the rest.
    return data_result(send(sock_fd(sock), data, len, MSG_NOSIGNAL));
}

int64_t os_socket_urecv(os_socket sock, os_ipaddr *from, void *data, size_t len)
{
    struct sockaddr_storage ss;
    socklen_t n = sizeof(ss);
    ssize_t r;

    if (!OS_ASSERT(TAG, sock && data))
        return -1;
    if (len == 0)
        return 0;
    memset(&ss, 0, sizeof(ss));
    // A datagram longer than len is cut, its remainder is lost, and the result is the number of
    // bytes stored.
    r = recvfrom(sock_fd(sock), data, len, 0, (struct sockaddr *)&ss, &n);
    if (r >= 0 && from)
        os_sockaddr_save(from, (struct sockaddr *)&ss);
    return data_result(r);
}

int64_t os_socket_usend(os_socket sock, const os_ipaddr *addr, const void *data, size_t len)
{
    struct sockaddr_storage ss;
    int n;

    if (!OS_ASSERT(TAG, sock && addr && data))
        return -1;
    n = sock_dest(&ss, addr);
    if (n <= 0)
        return -1;
    // Tested after the address, so a bad destination gives -1 even for no data. An empty datagram
    // is not sent.
    if (len == 0)
        return 0;
    return data_result(
        sendto(sock_fd(sock), data, len, MSG_NOSIGNAL, (struct sockaddr *)&ss, (socklen_t)n));
}

// Takes several datagrams in one system call and returns how many came, not bytes. The caller sets
// buf and size in each record; len and from are filled only for the records received.
int64_t os_socket_urecvm(os_socket sock, os_udp_msg *msgs, int count)
{
    struct mmsghdr hdr[OS_SOCKET_URECVM_MAX];
    struct iovec iov[OS_SOCKET_URECVM_MAX];
    struct sockaddr_storage ss[OS_SOCKET_URECVM_MAX];
    int r;

    if (!OS_ASSERT(TAG, sock && msgs && count > 0))
        return -1;
    // A larger count is cut to the size of the stack arrays, so a full result may leave more
    // datagrams waiting.
    if (count > OS_SOCKET_URECVM_MAX)
        count = OS_SOCKET_URECVM_MAX;
    memset(hdr, 0, sizeof(hdr[0]) * (size_t)count);
    for (int i = 0; i < count; i++) {
        iov[i].iov_base = msgs[i].buf;
        iov[i].iov_len = msgs[i].size;
        hdr[i].msg_hdr.msg_name = &ss[i];
        hdr[i].msg_hdr.msg_namelen = sizeof(ss[i]);
        hdr[i].msg_hdr.msg_iov = &iov[i];
        hdr[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT keeps this call from waiting even after OS_SOCK_CTRL_SET_BLOCK has made the
    // socket blocking.
    r = recvmmsg(sock_fd(sock), hdr, (unsigned)count, MSG_DONTWAIT, NULL);
    if (r < 0)
        return data_result(r);
    for (int i = 0; i < r; i++) {
        msgs[i].len = hdr[i].msg_len;
        os_ipaddr_clear(&msgs[i].from);
        // ss is not zeroed beforehand, so an entry is read only when the kernel reported an
        // address length; otherwise from stays cleared.
        if (hdr[i].msg_hdr.msg_namelen > 0)
            os_sockaddr_save(&msgs[i].from, (struct sockaddr *)&ss[i]);
    }
    return r;
}

int64_t os_socket_urecvv(os_socket sock, os_ipaddr *from, const struct iovec *list, int count)
{
    struct sockaddr_storage ss;
    struct msghdr msg;
    ssize_t r;

    if (!OS_ASSERT_TXT(TAG, sock && list && count > 0, "sock && list && size"))
        return -1;
    memset(&ss, 0, sizeof(ss));
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof(ss);
    // The cast only drops const: recvmsg reads the list and writes to the buffers it names, in
    // order. With buffers of 4 and 100 bytes, a 60-byte datagram puts 4 in the first and 56 in the
    // second.
    msg.msg_iov = (struct iovec *)list;
    msg.msg_iovlen = (size_t)count;
    r = recvmsg(sock_fd(sock), &msg, 0);
    if (r >= 0 && from)
        os_sockaddr_save(from, (struct sockaddr *)&ss);
    return data_result(r);
}

// The parts go out joined, in list order, as a single datagram.
int64_t os_socket_usendv(os_socket sock, const os_ipaddr *addr, const struct iovec *list,
                         int count)
{
    struct sockaddr_storage ss;
    struct msghdr msg;
    int n;

    if (!OS_ASSERT_TXT(TAG, sock && addr && list && count > 0, "sock && addr && list && size"))
        return -1;
    n = sock_dest(&ss, addr);
    if (n <= 0)
        return -1;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &ss;
    msg.msg_namelen = (socklen_t)n;
    msg.msg_iov = (struct iovec *)list;
    msg.msg_iovlen = (size_t)count;
    return data_result(sendmsg(sock_fd(sock), &msg, MSG_NOSIGNAL));
}

static int set_int(int fd, int level, int name, int v)
{
    return setsockopt(fd, level, name, &v, sizeof(v)) == 0;
}

// v is zeroed first, so it holds 0 rather than an undefined value when the option cannot be read.
static int get_int(int fd, int level, int name, int *v)
{
    socklen_t n = sizeof(*v);
    *v = 0;
    return getsockopt(fd, level, name, v, &n) == 0;
}

/* Joins an IPv4 multicast group given as dotted text, on any interface. */
static int join_group(int fd, const char *group)
{
    struct ip_mreq mreq;
    os_ipv4 v4;

    if (!group || !os_ipv4_cstr_set(&v4, group))
        return 0;
    memset(&mreq, 0, sizeof(mreq));
    memcpy(&mreq.imr_multiaddr, v4.addr, 4);
    // Leaves the choice of interface to the kernel.
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
}

// SO_RCVBUFFORCE may exceed the system's receive-buffer limit but needs the CAP_NET_ADMIN
// capability. The option takes an int, so a size such as 3221225472 is refused instead of wrapping
// negative.
int os_socket_rcvbuf_force(os_socket sock, int64_t size)
{
    if (!OS_ASSERT(TAG, sock) || size < 0 || size > INT32_MAX)
        return 0;
    return set_int(sock_fd(sock), SOL_SOCKET, SO_RCVBUFFORCE, (int)size);
}

/* The socket's SO_MEMINFO values into info: 1 when the system gave at
 * least up to index last, else 0. */
static int sock_meminfo(os_socket sock, uint32_t info[SK_MEMINFO_VARS], int last)
{
    socklen_t len = SK_MEMINFO_VARS * sizeof(uint32_t);

    // The kernel sets len to the bytes it wrote. For index 1 the test is len > 4, so the second
    // 32-bit value must have been delivered before a caller reads it.
    return getsockopt(sock_fd(sock), SOL_SOCKET, SO_MEMINFO, info, &len) == 0 &&
           len > (socklen_t)(last * sizeof(uint32_t));
}

// The count is a running total, so drops over a period are the difference of two readings.
int os_socket_drops(os_socket sock, uint32_t *drops)
{
    uint32_t info[SK_MEMINFO_VARS];

    if (!OS_ASSERT(TAG, sock && drops) || !sock_meminfo(sock, info, SK_MEMINFO_DROPS))
        return 0;
    *drops = info[SK_MEMINFO_DROPS];
    return 1;
}

// queued is the kernel memory charged to waiting data, bookkeeping included, so it exceeds the
// payload but compares directly with size.
int os_socket_queued(os_socket sock, uint32_t *queued, uint32_t *size)
{
    uint32_t info[SK_MEMINFO_VARS];

    if (!OS_ASSERT(TAG, sock && queued && size) || !sock_meminfo(sock, info, SK_MEMINFO_RCVBUF))
        return 0;
    *queued = info[SK_MEMINFO_RMEM_ALLOC];
    *size = info[SK_MEMINFO_RCVBUF];
    return 1;
}

// value is a number for most set codes and an address for the rest. The get codes write through it
// at fixed widths, uint8_t for block and nodelay and int64_t for the buffer sizes, so the caller's
// variable must match.
int os_socket_ctrl(os_socket sock, unsigned long code, intptr_t value)
{
    int fd, v, ok, flags;

    if (!OS_ASSERT(TAG, sock))
        return 0;
    fd = sock_fd(sock);
    switch (code) {
    case OS_SOCK_CTRL_SET_BLOCK:
        flags = fcntl(fd, F_GETFL);
        if (flags < 0)
            return 0;
        // A nonzero value asks for blocking, so the flag is cleared; the other status flags are
        // kept as read.
        flags = value ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
        return fcntl(fd, F_SETFL, flags) == 0;
    case OS_SOCK_CTRL_GET_BLOCK:
        if (!OS_ASSERT(TAG, value))
            return 0;
        flags = fcntl(fd, F_GETFL);
        if (flags < 0)
            return 0;
        *(uint8_t *)value = (flags & O_NONBLOCK) ? 0 : 1;
        return 1;
    case OS_SOCK_CTRL_SET_RCVBUF:
        return set_int(fd, SOL_SOCKET, SO_RCVBUF, (int)value);
    case OS_SOCK_CTRL_GET_RCVBUF:
    case OS_SOCK_CTRL_GET_SNDBUF:
        if (!OS_ASSERT(TAG, value))
            return 0;
        // Linux doubles a requested buffer size for its own overhead and reports the doubled
        // figure: setting 65536 reads back as 131072 if the limit allows it.
        ok = get_int(fd, SOL_SOCKET, code == OS_SOCK_CTRL_GET_RCVBUF ? SO_RCVBUF : SO_SNDBUF, &v);
        *(int64_t *)value = ok ? v : 0;
        return ok;
    case OS_SOCK_CTRL_SET_SNDBUF:
        return set_int(fd, SOL_SOCKET, SO_SNDBUF, (int)value);
    case OS_SOCK_CTRL_SET_NODELAY:
        return set_int(fd, IPPROTO_TCP, TCP_NODELAY, value ? 1 : 0);
    case OS_SOCK_CTRL_GET_NODELAY:
        if (!OS_ASSERT(TAG, value))
            return 0;
        ok = get_int(fd, IPPROTO_TCP, TCP_NODELAY, &v);
        *(uint8_t *)value = ok && v ? 1 : 0;
        return ok;
    case OS_SOCK_CTRL_SET_KEEPINTVL:
        return set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, (int)value);
    case OS_SOCK_CTRL_SET_KEEPALIVE:
        return set_int(fd, SOL_SOCKET, SO_KEEPALIVE, (int)value);
    // Fails without the log line that an unknown code gets.
    case OS_SOCK_CTRL_RESERVED:
        return 0;
    case OS_SOCK_CTRL_SET_KEEPIDLE:
        return set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, (int)value);
    case OS_SOCK_CTRL_SET_KEEPCNT:
        return set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, (int)value);
    // value is the address of the group's dotted text.
    case OS_SOCK_CTRL_ADD_MEMBERSHIP:
        return join_group(fd, (const char *)value);
    default:
        log_err(TAG, "unknown socket ctrl: %lu\n", code);
        return 0;
    }
}

int64_t os_readlink(const char *path, char *buf, size_t size)
{
    char p[4096];

    if (!OS_ASSERT(TAG, path && buf))
        return -1;
    path_normalize_copy(path, p, sizeof(p));
    // readlink adds no terminator, so the caller must go by the returned length; a result equal to
    // size may mean the target was cut.
    return readlink(p, buf, size);
}

