/* qsvd.cpp -- the qsvp query server's settings and the library calls the
 * daemon makes. The server's start and stop are stand-ins until the qsvp
 * frames and command dispatch land. */
#include "libqsvd/qsvd.h"

#include "libpal/env/malloc.h"
#include "libqsvd/qsv.h"

qsvd_conf_t qsvd_conf;

/* Frees *text and clears it. */
static void qsvd_free_text(char **text)
{
    os_free(*text);
    *text = NULL;
}

int qsvd_init(void)
{
    qsvd_free_text(&qsvd_conf.qsvp_server_addr);
    qsvd_free_text(&qsvd_conf.qsvp_server_user);
    qsvd_free_text(&qsvd_conf.qsvp_server_pwd);
    qsvd_conf.qsvp_server_port = QSVD_PORT;
    qsvd_conf.login_fail_count = 0;
    qsvd_conf.login_fail_wait_m = 0;
    qsvd_conf.io_timeout = 4000;
    qsvd_conf.max_clients = 0;
    qsvd_conf.idle_timeout = 600000;
    qsv_init();
    return 0;
}

int qsvd_exit(void)
{
    qsvd_free_text(&qsvd_conf.qsvp_server_addr);
    qsvd_free_text(&qsvd_conf.qsvp_server_user);
    qsvd_free_text(&qsvd_conf.qsvp_server_pwd);
    qsv_exit();
    return 0;
}

// stand-in until qsvd_start_server lands
int qsvd_start_server(void)
{
    return 0;
}

// stand-in until qsvd_stop_server lands
int qsvd_stop_server(void)
{
    return 0;
}
