/* udp_zlx.h -- the UDP intake: zlx packets on the "dbglog" and "syslog"
 * channels become database records.
 *
 * Both channels take the same packets and are handled alike on the event
 * thread "sock_listen". Each datagram is checked, its net header and its
 * record are read through the record type layouts, and the result, one
 * db_log_rec (log records, types 1 and 2) or db_nt_klog_rec (kernel-log
 * records, types 3 and 4), is handed to the database writer. A datagram
 * that is refused, or that carries a packet or record type this daemon does
 * not read, is dropped and counted on its channel.
 *
 * Each channel socket asks for a 32 MiB receive buffer (forced as root,
 * else capped by net.core.rmem_max) and logs the size it got at info.
 *
 * The "dbglog" channel is required: when it cannot be bound the process
 * ends (crit). The "syslog" channel is optional: it is warned about and the
 * daemon goes on without it.
 *
 * Texts longer than their record field are cut to fit.
 */
#ifndef ZLXD_UDP_ZLX_H
#define ZLXD_UDP_ZLX_H

#include <stdint.h>

#include "libpal/os/os_socket.h"
#include "libzlx/value.h"
#include "libzlx/zlx_net.h"
#include "zlxd/db.h"

struct sock_srv;

/* Channels (udp_zlx_data, the error counters). */
#define UDP_ZLX_SYSLOG 0
#define UDP_ZLX_DBGLOG 1

/* Hand-on modes of udp_zlx_data. */
#define UDP_ZLX_DIRECT 0    /* db_insert_log_direct */
#define UDP_ZLX_RBUF_KEEP 1 /* db_insert_log_rbuf(rec, 1): a full ring keeps the
                             * record: in the writer's backlog, or it waits */
#define UDP_ZLX_RBUF 2      /* db_insert_log_rbuf(rec, 0): a full ring drops its oldest */

#define UDP_ZLX_RECV_MAX 4096 /* longest datagram read */
#define UDP_ZLX_BATCH 64      /* datagrams taken with one system call */

/* A receive-error counter. */
typedef struct udp_zlx_counter {
    const char *name; /* "udp_syslog", "udp_dbglog" */
    uint64_t count;
} udp_zlx_counter;

/* The intake's process-wide state. */
typedef struct udp_zlx_ctx {
    uint32_t taking;            /* 1 once every layout is open: records are taken */
    uint32_t ready;             /* 1 once the channels are bound and followed too */
    struct sock_srv *dbglog;    /* the channels' servers, or NULL */
    struct sock_srv *syslog;
    zlx_value *hval_log;        /* type 1: log record, little-endian */
    zlx_value *hval_log_2;      /* type 2: log record, big-endian */
    zlx_value *hval_nt_klog;    /* type 3: kernel-log record */
    zlx_value *hval_net_log;    /* type 5: net header, little-endian */
    zlx_value *hval_net_log_2;  /* type 6: net header, big-endian */
    udp_zlx_counter err[2];     /* by channel: syslog, dbglog */
    uint64_t lost[2];           /* by channel: dropped by a full receive buffer */
} udp_zlx_ctx;

extern udp_zlx_ctx g_uctx;

/* The intake's settings, handed down by the daemon's start. The address
 * lists (NULL or empty: all addresses) are read during udp_zlx_init
 * only. */
typedef struct udp_zlx_conf {
    const char *dbglog_addr;
    uint32_t dbglog_port;
    const char *syslog_addr;
    uint32_t syslog_port;
} udp_zlx_conf;

/*
 * Opens the layouts, then binds both channels on the addresses and ports
 * of conf (so that a record that comes as soon as a channel is bound is
 * taken) and has the event thread's tick follow the receive buffers'
 * drops (sock_env_set_tick). 0, or -1 when a layout cannot be opened
 * (nothing is bound then, and every datagram is refused). A "dbglog" channel
 * that cannot be bound, on any of its addresses, logs
 * "udp_bind dbglog_[%s]:%u failed\n" at crit, which ends the process; a
 * "syslog" channel logs "udp_bind syslog [%s]:%u failed\n" at warn.
 */
int udp_zlx_init(const udp_zlx_conf *conf);

/* Takes its work off the event thread's tick, reads and hands
 * on the datagrams still waiting on the channels (after db_keep_queued,
 * so those that find the ring full are dropped and counted, never the
 * records queued before them; after an interrupted filter, each is
 * dropped unfiltered and counted), tells what the receive buffers of
 * every channel socket dropped since the last line on it, then closes
 * both servers and frees the layouts (each when present). The event
 * thread must have been stopped (sock_env_stop). When that stop left it
 * running (sock_env_left), nothing it may use is touched: no datagram is
 * handed on; those it holds and those waiting are counted and told at
 * warn ("<n> records dropped unstored at the stop: the intake had not
 * ended, so nothing filtered them (it is left to the process's end)"),
 * and its sockets, layouts, the writer's filter and ring
 * (db_intake_leave) are left to the process's end. Returns 0. */
int udp_zlx_exit(void);

/*
 * The read procedure of both servers, on the event thread; arg carries the
 * channel (UDP_ZLX_DBGLOG or UDP_ZLX_SYSLOG). Reads every waiting
 * datagram (at most 4096 bytes each), up to UDP_ZLX_BATCH with one system
 * call, with its sender's address (the batch shares one clock reading)
 * and hands each, in the order of arrival, to udp_zlx_data in mode
 * UDP_ZLX_RBUF_KEEP: a record that finds the writer's ring full joins its
 * backlog (see db_insert_log_rbuf), so the socket is read on however
 * long a commit lasts. Then it reads the system's count of the socket's
 * datagrams dropped by a full receive buffer: new drops are counted
 * (udp_zlx_lost_count) and told at warn, at most once a minute, with the
 * number since the last line: "<n> records lost in the full receive
 * buffer of udp dbglog: the intake did not read them in time (<all>
 * since the start)". The event thread's tick, about once a second, reads
 * the count of every socket of both channels too and tells what a line
 * held back once the minute is over, so every drop is told within about a
 * minute whether more datagrams come or not. While datagrams keep coming,
 * a drained socket is read again after half a millisecond (so that each
 * read takes many), for at most 20 ms a call, after which the event
 * thread's other servers have their turn. Once a stop has been asked
 * (sock_env_stopping) it reads no further batch: what waits is the stop's
 * to drain. 0 when nothing more is waiting, the turn is over or a stop was
 * asked, -1 when a read failed ("recv error: " at dbg).
 */
int udp_zlx_recv_proc(os_socket sock, os_ipaddr *unused, void *arg);

/*
 * Handles one datagram of len bytes in data, which is deciphered in place.
 * channel: UDP_ZLX_DBGLOG or UDP_ZLX_SYSLOG; recv_time: wall-clock
 * seconds of the read; wip: the sender's address text. Returns 0 when the
 * record was handed on by mode (or skipped for an unsupported type), -1
 * when the datagram was refused. Every refusal and skip adds 1 to the
 * channel's error counter and logs at dbg, except a refusal while the
 * intake takes no records (before its layouts are open, after its exit).
 */
int udp_zlx_data(int channel, uint64_t recv_time, const char *wip, void *data, int len,
                 int mode);

/* The channel's receive-error count (0 for another channel). Any thread. */
uint64_t udp_zlx_err_count(int channel);

/* The datagrams of the channel that the system dropped because a receive
 * buffer was full, counted since udp_zlx_init (0 for another channel).
 * Any thread. */
uint64_t udp_zlx_lost_count(int channel);

/* Whether the intake is behind: a socket of either channel holds more
 * than 1/UDP_ZLX_BEHIND_PART of what its receive buffer may hold (read
 * from the system, so it tells while the event thread waits for the
 * processor too). 1 or 0; 0 outside udp_zlx_init .. udp_zlx_exit. Any
 * thread. */
int udp_zlx_behind(void);
#define UDP_ZLX_BEHIND_PART 8

/* For tests: the least time between two lines on datagrams lost in a
 * receive buffer, in ms (0: the default, a minute). */
void udp_zlx_set_lost_warn_ms(uint32_t ms);

/* Fill every field of rec but type, wip and recv_time (which the caller
 * sets first) from a read net header and record. */
void db_rec_from_net_log(db_log_rec *rec, const zlx_net_header *header, const zlx_log_rec *log);
void db_rec_from_nt_klog(db_nt_klog_rec *rec, const zlx_net_header *header,
                         const zlx_klog_rec *klog);

#endif
