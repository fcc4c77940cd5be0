/* qsvd.h -- the qsvp query server: its settings, the library's set-up and
 * end, and the server's start and stop.
 *
 * For now only the settings record with its defaults, and the library and
 * server calls that the daemon makes, exist; the server itself comes with
 * the qsvp frames and command dispatch.
 */
#ifndef LIBQSVD_QSVD_H
#define LIBQSVD_QSVD_H

#include <stdint.h>

#define QSVD_PORT 16690

/* The server's settings: defaults set by qsvd_init, overwritten by the
 * daemon's configuration before qsvd_start_server. Texts are allocated
 * copies (os_strdup) that qsvd_exit frees. */
typedef struct qsvd_conf_t {
    char *qsvp_server_addr;     /* addresses to listen on; null or empty: all */
    uint32_t qsvp_server_port;  /* TCP port; 0: the system chooses */
    char *qsvp_server_user;     /* the one login user */
    char *qsvp_server_pwd;      /* its password */
    int32_t login_fail_count;   /* failed logins before an address is locked; 0: never */
    int32_t login_fail_wait_m;  /* minutes an address stays locked */
    uint32_t io_timeout;        /* read and write time-out of a session, ms */
    uint32_t max_clients;       /* most sessions at once; 0: no limit */
    uint32_t idle_timeout;      /* idle sessions are stopped after it, ms; 0: never */
} qsvd_conf_t;

extern qsvd_conf_t qsvd_conf;

/* Sets the defaults (port 16690, no address, user or password, no
 * lockout, 4000 ms i/o time-out, no client limit, 600000 ms idle
 * time-out) and sets up the alias map (qsv_init). 0. */
int qsvd_init(void);

/* Frees the address, user and password texts and ends the alias map. 0. */
int qsvd_exit(void);

/* Starts and stops the server. 0. */
int qsvd_start_server(void);
int qsvd_stop_server(void);

#endif
