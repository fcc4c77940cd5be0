/* zlx_pipe.cpp -- the record-pipe server's entry points: the start
 * registers the log record type and starts no pipe, thread, record writer
 * or log reader. */
#include "libdbg/zlx_pipe.h"

#include "liblog/log2.h"
#include "libzlx/zlx_log.h"

#define TAG "zlx"

static char g_pipe_name[ZLX_PIPE_NAME_SIZE];

int debug_zlx_pipe_srv_init(const char *name)
{
    (void)name;
    zlx_reg_log();
    log_verb(TAG, "==>\n");
    return -1;
}

const char *debug_zlx_pipe_get_name(void)
{
    return g_pipe_name;
}

int debug_zlx_pipe_srv_exit(void)
{
    /* Nothing was started, so nothing is stopped. */
    return 0;
}
