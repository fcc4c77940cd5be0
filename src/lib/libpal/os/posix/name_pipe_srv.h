/* name_pipe_srv.h - named-pipe server.
 *
 * A server record over a named pipe opened for reading. The transport is a
 * placeholder: waiting always reports no input, and reading and killing
 * always fail, so no data passes through a named-pipe server. */
#ifndef LIBPAL_OS_POSIX_NAME_PIPE_SRV_H
#define LIBPAL_OS_POSIX_NAME_PIPE_SRV_H

#include <stddef.h>
#include <stdint.h>

typedef struct os_name_pipe_srv {
    uint32_t fd;    /* the pipe, opened read-only */
    uint32_t state; /* 0 */
} os_name_pipe_srv;

/* Opens path read-only without waiting for a writer; the new record, or
 * NULL when the path cannot be opened ("name_pipe=%s error:" logged). */
os_name_pipe_srv *os_name_pipe_srv_open(const char *path);

/* Closes the pipe and frees the record (NULL ignored); 0. */
int os_name_pipe_srv_close(os_name_pipe_srv *srv);

/* 0: no input. */
int os_name_pipe_srv_wait(os_name_pipe_srv *srv, uint32_t timeout);

/* -1. */
int os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buf, size_t len, uint32_t timeout);

/* -1. */
int os_name_pipe_srv_kill(os_name_pipe_srv *srv);

/* The record's state word (0; 0 also for NULL). */
uint32_t os_name_pipe_srv_state(os_name_pipe_srv *srv);

#endif
