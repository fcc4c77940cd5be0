/* liblog.cpp -- log configuration and control: accessors of a log
 * context. */
#include "liblog/liblog.h"

const char *log2_get_llog(log2_ctx *ctx)
{
    log2_ctx *c = log2_get_ctx(ctx);
    return c ? c->llog.buf : NULL;
}
