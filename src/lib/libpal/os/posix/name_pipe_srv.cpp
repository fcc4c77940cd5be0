/* name_pipe_srv.cpp - named-pipe server.
 *
 * Only the open and close are real. The open does not block: a FIFO
 * without a writer would otherwise hold the caller forever, and the
 * placeholder transport never reads from it anyway. */
#include "libpal/os/posix/name_pipe_srv.h"

#include <fcntl.h>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"

#define TAG "pal"

os_name_pipe_srv *os_name_pipe_srv_open(const char *path)
{
    os_name_pipe_srv *srv;
    int fd;

    if (!path)
        return NULL;
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "name_pipe=%s error:", path);
        return NULL;
    }
    srv = (os_name_pipe_srv *)os_zalloc(sizeof(*srv));
    if (!srv) {
        close(fd);
        return NULL;
    }
    srv->fd = (uint32_t)fd;
    srv->state = 0;
    return srv;
}

int os_name_pipe_srv_close(os_name_pipe_srv *srv)
{
    if (!srv)
        return 0;
    close((int)srv->fd);
    os_free(srv);
    return 0;
}

int os_name_pipe_srv_wait(os_name_pipe_srv *srv, uint32_t timeout)
{
    (void)srv;
    (void)timeout;
    return 0;
}

int os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buf, size_t len, uint32_t timeout)
{
    (void)srv;
    (void)buf;
    (void)len;
    (void)timeout;
    return -1;
}

int os_name_pipe_srv_kill(os_name_pipe_srv *srv)
{
    (void)srv;
    return -1;
}

uint32_t os_name_pipe_srv_state(os_name_pipe_srv *srv)
{
    return srv ? srv->state : 0;
}
