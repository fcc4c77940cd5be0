/* zlx_pipe.h -- the record-pipe server's entry points. In this system no
 * pipe is served: the start only registers the log record type, the name
 * stays empty and the end has nothing to stop. Log tag "zlx". */
#ifndef LIBDBG_ZLX_PIPE_H
#define LIBDBG_ZLX_PIPE_H

#define ZLX_PIPE_NAME_SIZE 256

/* Starts nothing; returns -1. */
int debug_zlx_pipe_srv_init(const char *name);

/* The pipe's name: always empty. */
const char *debug_zlx_pipe_get_name(void);

/* Stops what the start began (nothing); returns 0. */
int debug_zlx_pipe_srv_exit(void);

#endif
