/* sock_srv.cpp -- starting and closing TCP and UDP servers: splitting the
 * address list, binding one socket per address and registering the sockets
 * in the event environment's poller. */
#include "libnet/sock_srv.h"

#include <errno.h>
#include <string.h>

#include <string_view>

#include "liblog/log2.h"
#include "libnet/sock_event.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/poller.h"
#include "libpal/string/str_tool.h"

#define TAG "net"

/* What binding one address needs from either kind of settings. */
typedef struct sock_bind_cfg {
    const char *name;
    uint32_t reuse;
    uint32_t recv_buf_size;
    uint32_t send_buf_size;
    uint32_t backlog;
    uint32_t *bind_port; /* the bound port goes here when the port is 0 */
} sock_bind_cfg;

/* The port of a bound socket, or 0. */
static uint32_t sock_local_port(os_socket sock)
{
    os_ipaddr local;

    os_ipaddr_clear(&local);
    if (!os_socket_local(sock, &local))
        return 0;
    return os_ipaddr_port(&local);
}

/* Logs a listening socket as the system bound it: its address and its
 * port, the one the system chose when the settings asked for 0. */
static void sock_log_listening(os_socket sock, const char *name)
{
    os_ipaddr local;
    char addr[SOCK_SRV_ADDR_MAXN] = "";

    os_ipaddr_clear(&local);
    if (os_socket_local(sock, &local) && !os_ipaddr_ip_cstr(&local, addr, sizeof(addr)))
        addr[0] = '\0';
    log_info(TAG, "tcp %s [%s]:%u listening\n", name, addr, (unsigned)os_ipaddr_port(&local));
}

/* Parses text and port into addr; 0 after "addr[%s]:%d error\n". */
static int sock_parse_addr(os_ipaddr *addr, const char *text, uint32_t port)
{
    os_ipaddr_clear(addr);
    if (os_ipaddr_set(addr, text, (uint16_t)port, OS_AF_NONE) != 1) {
        log_err(TAG, "addr[%s]:%d error\n", text, (int)port);
        return 0;
    }
    return 1;
}

/* The settings' options of a TCP socket (failures are logged and passed
 * over). The socket layer's bind gives every TCP socket the address (and,
 * with a port, the port) reuse options, so cfg->reuse asks for nothing
 * more here. */
static void sock_tcp_options(os_socket sock, const sock_bind_cfg *cfg)
{
    if (!os_socket_ctrl(sock, OS_SOCK_CTRL_SET_NODELAY, 1))
        log_warn(TAG, "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    if (cfg->recv_buf_size &&
        !os_socket_ctrl(sock, OS_SOCK_CTRL_SET_RCVBUF, (intptr_t)cfg->recv_buf_size))
        log_warn(TAG, "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", (int)cfg->recv_buf_size);
    if (cfg->send_buf_size &&
        !os_socket_ctrl(sock, OS_SOCK_CTRL_SET_SNDBUF, (intptr_t)cfg->send_buf_size))
        log_warn(TAG, "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", (int)cfg->send_buf_size);
}

/* A socket of type (OS_SOCK_UDP or OS_SOCK_TCP, the latter with its
 * options) bound to addr; with port 0 the port the system chose goes into
 * the settings. 0 when it cannot be had (logged). */
static os_socket sock_open_bound(int type, const char *text, const os_ipaddr *addr,
                                 uint32_t port, const sock_bind_cfg *cfg)
{
    os_socket sock = os_socket_init(type, os_ipaddr_family(addr));

    if (!sock) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "socket_init [%s]:%d error: ", text, (int)port);
        return 0;
    }
    if (type == OS_SOCK_TCP)
        sock_tcp_options(sock, cfg);
    log_dbg(TAG, "bind %s server on [%s]:%d\n", cfg->name, text, (int)port);
    if (!os_socket_bind(sock, addr)) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "socket_bind port [%s]:%d error: ", text, (int)port);
        os_socket_exit(sock);
        return 0;
    }
    if (port == 0)
        *cfg->bind_port = sock_local_port(sock);
    return sock;
}

static os_socket sock_tcp_bind(const char *text, const os_ipaddr *addr, uint32_t port,
                               const sock_bind_cfg *cfg)
{
    os_socket sock = sock_open_bound(OS_SOCK_TCP, text, addr, port, cfg);

    if (!sock)
        return 0;
    if (!os_socket_listen(sock, (int)cfg->backlog)) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "socket_listen error: ");
        os_socket_exit(sock);
        return 0;
    }
    sock_log_listening(sock, cfg->name);
    return sock;
}

/* One socket of kind (SOCKET_TYPE_UDP or SOCKET_TYPE_TCP) bound to the
 * address text and port; 0 when it cannot be had (logged). A port above
 * 65535 is refused: cutting it to 16 bits would bind some other port. */
static os_socket sock_bind(const char *text, uint32_t port, uint32_t kind,
                           const sock_bind_cfg *cfg)
{
    os_ipaddr addr;

    if (!OS_ASSERT_TXT(TAG, port <= 0xffff, "port>-1 && port<0xffff"))
        return 0;
    if (!sock_parse_addr(&addr, text, port))
        return 0;
    if (kind == SOCKET_TYPE_UDP)
        return sock_open_bound(OS_SOCK_UDP, text, &addr, port, cfg);
    return sock_tcp_bind(text, &addr, port, cfg);
}

/* Binds text and registers the socket under srv. With port 0 the port the
 * system chose is kept in *port for the following addresses. 1 when the
 * server got a socket. */
static int sock_server_add(sock_srv *srv, const char *text, uint32_t *port, uint64_t events,
                           const sock_bind_cfg *cfg)
{
    os_poller_object obj;
    os_socket sock;
    uint32_t asked = *port;

    sock = sock_bind(text, asked, srv->type, cfg);
    if (!sock)
        return 0;
    obj.type = OS_POLLER_OBJECT_SOCK;
    obj.handle = sock;
    if (!os_poller_insert(sock_env_poller(), &obj, events, (uint64_t)(uintptr_t)srv)) {
        log_crit(TAG, "os_poller_insert_sock failed\n");
        os_socket_exit(sock);
        return 0;
    }
    srv->socks[srv->sockn++] = sock;
    if (asked == 0)
        *port = *cfg->bind_port;
    return 1;
}

std::string_view sock_addr_list_next(std::string_view *rest)
{
    size_t cut = rest->find_first_of(";,");
    std::string_view piece = rest->substr(0, cut);

    *rest = cut == std::string_view::npos ? std::string_view() : rest->substr(cut + 1);
    return str_trim_view(piece, str_is_blank, 0);
}

/* Calls each(piece) with every piece of the list in turn, as a C text
 * (the rules in sock_srv.h: empty pieces skipped, at most
 * SOCK_SRV_MAX_SOCKS pieces, a piece too long ends the list). */
template <typename F>
static void sock_addr_list_each(const char *addrs, F each)
{
    std::string_view rest(addrs);
    char piece[SOCK_SRV_ADDR_MAXN];
    int pieces = 0;

    while (!rest.empty() && pieces < SOCK_SRV_MAX_SOCKS) {
        std::string_view p = sock_addr_list_next(&rest);
        if (p.empty())
            continue;
        if (p.size() >= sizeof(piece))
            break;
        memcpy(piece, p.data(), p.size());
        piece[p.size()] = '\0';
        pieces++;
        each(piece);
    }
}

/* Binds every piece of the list (see sock_srv.h). */
static void sock_server_add_list(sock_srv *srv, const char *addrs, uint32_t port, uint64_t events,
                                 const sock_bind_cfg *cfg)
{
    sock_addr_list_each(addrs, [&](const char *piece) {
        sock_server_add(srv, piece, &port, events, cfg);
    });
}

/* Starts a server of kind (steps in sock_srv.h). */
static sock_srv *sock_server_init_imp(uint32_t kind, const char *addrs, uint32_t port,
                                      const sock_bind_cfg *cfg, sock_srv_proc proc,
                                      sock_work_proc work_proc, void *arg)
{
    os_poller *poller = sock_env_poller();
    uint64_t events = OS_POLLER_READ;
    sock_srv *srv;

    if (!OS_ASSERT(TAG, poller))
        return NULL;
    srv = (sock_srv *)os_zalloc(sizeof(*srv));
    if (!srv)
        return NULL;
    srv->type = kind;
    srv->name = cfg->name;
    srv->proc = proc;
    srv->work_proc = work_proc;
    srv->arg = arg;
    if (os_poller_support(poller, OS_POLLER_EDGE))
        events |= OS_POLLER_EDGE;

    if (addrs && addrs[0]) {
        sock_server_add_list(srv, addrs, port, events, cfg);
    } else if (sock_server_add(srv, "0.0.0.0", &port, events, cfg)) {
        sock_server_add(srv, "::", &port, events, cfg); /* without IPv6: IPv4 only */
    }
    if (srv->sockn == 0) {
        /* Nothing to serve on: a failure the caller must see. */
        log_err(TAG, "%s server: no address bound\n", cfg->name ? cfg->name : "");
        os_free(srv);
        return NULL;
    }
    os_poller_spak(poller);
    return srv;
}

int sock_srv_gate_full_at(sock_srv_gate *gate, os_socket sock, uint32_t clients, uint32_t max,
                          const char *file, int line, const char *func)
{
    if (max == 0 || clients < max)
        return 0;
    log_rate_printf(&gate->log, LOG2_ERR, gate->tag, file, line, func, gate->full_text, (int)max);
    os_socket_exit(sock);
    return 1;
}

void sock_srv_gate_flush_at(sock_srv_gate *gate, uint32_t max, const char *file, int line,
                            const char *func)
{
    log_rate_flush(&gate->log, LOG2_ERR, gate->tag, file, line, func, gate->full_text, (int)max);
}

sock_srv *sock_tcp_server(const char *addrs, uint32_t port, sock_tcp_srv_cfg *cfg)
{
    sock_bind_cfg b;

    if (!OS_ASSERT(TAG, cfg && (cfg->accept_proc || cfg->work_proc)))
        return NULL;
    if (cfg->gate) {
        log_rate_reset(&cfg->gate->log);
        log_rate_reset(&cfg->gate->late);
    }
    b = {cfg->name ? cfg->name : "", cfg->reuse, cfg->recv_buf_size, cfg->send_buf_size,
         cfg->backlog, &cfg->bind_port};
    return sock_server_init_imp(SOCKET_TYPE_TCP, addrs, port, &b, cfg->accept_proc,
                                cfg->work_proc, cfg->arg);
}

sock_srv *sock_udp_server(const char *addrs, uint32_t port, sock_udp_srv_cfg *cfg)
{
    sock_bind_cfg b;

    if (!OS_ASSERT(TAG, cfg && cfg->read_proc))
        return NULL;
    b = {cfg->name ? cfg->name : "", 0, 0, 0, 0, &cfg->bind_port};
    return sock_server_init_imp(SOCKET_TYPE_UDP, addrs, port, &b, cfg->read_proc, NULL, cfg->arg);
}

/* 1 when another socket holds the UDP port on the address text, so that
 * binding it fails with EADDRINUSE; 0 when it can be bound, and when the
 * text is no address or the system lacks its family (a server's start
 * reports those). Nothing is logged; the probe socket is closed. */
static int sock_udp_addr_taken(const char *text, uint32_t port)
{
    os_ipaddr addr;
    os_socket sock;
    int taken;

    os_ipaddr_clear(&addr);
    if (os_ipaddr_set(&addr, text, (uint16_t)port, OS_AF_NONE) != 1)
        return 0;
    sock = os_socket_init(OS_SOCK_UDP, os_ipaddr_family(&addr));
    if (!sock)
        return 0;
    taken = !os_socket_bind(sock, &addr) && errno == EADDRINUSE;
    os_socket_exit(sock);
    return taken;
}

int sock_udp_port_taken(const char *addrs, uint32_t port)
{
    int taken = 0;

    if (port == 0 || port > 0xffff)
        return 0;
    if (!addrs || !addrs[0])
        return sock_udp_addr_taken("0.0.0.0", port) || sock_udp_addr_taken("::", port);
    sock_addr_list_each(addrs, [&](const char *piece) {
        taken = taken || sock_udp_addr_taken(piece, port);
    });
    return taken;
}

int sock_server_close(sock_srv *server)
{
    os_poller *poller = sock_env_poller();

    if (!server)
        return 0;
    for (uint32_t i = 0; i < server->sockn; i++) {
        if (poller) {
            os_poller_object obj = {OS_POLLER_OBJECT_SOCK, server->socks[i]};
            os_poller_remove(poller, &obj);
        }
        os_socket_exit(server->socks[i]);
    }
    os_free(server);
    return 0;
}

int sock_server_exit(sock_srv *server)
{
    return sock_server_close(server);
}

os_socket sock_server2(const char *address, uint32_t port, uint32_t *port_out, uint32_t reuse,
                       uint32_t buffer_size, uint32_t backlog)
{
    os_ipaddr addr;
    os_socket sock;

    if (!OS_ASSERT_TXT(TAG, port <= 0xffff, "port>-1 && port<0xffff"))
        return 0;
    os_ipaddr_clear(&addr);
    if (os_ipaddr_set(&addr, address && address[0] ? address : "0.0.0.0", (uint16_t)port,
                      OS_AF_IPV4) != 1) {
        log_err(TAG, "addr[%s]:%d error\n", address ? address : "", (int)port);
        return 0;
    }
    sock = os_socket_init(OS_SOCK_TCP, OS_AF_IPV4);
    if (!sock) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_socket_init error: ");
        return 0;
    }
    (void)reuse; /* the socket layer's bind sets the reuse options */
    os_socket_ctrl(sock, OS_SOCK_CTRL_SET_NODELAY, 1);
    if (buffer_size) {
        os_socket_ctrl(sock, OS_SOCK_CTRL_SET_RCVBUF, (intptr_t)buffer_size);
        os_socket_ctrl(sock, OS_SOCK_CTRL_SET_SNDBUF, (intptr_t)buffer_size);
    }
    if (!os_socket_bind(sock, &addr)) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_socket_bind port %d error: ", (int)port);
        os_socket_exit(sock);
        return 0;
    }
    if (port == 0 && port_out)
        *port_out = sock_local_port(sock);
    if (!os_socket_listen(sock, (int)backlog)) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_socket_listen error: ");
        os_socket_exit(sock);
        return 0;
    }
    return sock;
}
