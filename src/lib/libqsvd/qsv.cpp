/* qsv.cpp -- qsvp data sessions: the alias map, opening and closing a
 * record list with its "opener" and "filter" threads, the sub-command
 * bodies and the "ioctl" handler that answers them packed. */
#include "libqsvd/qsv.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "libblob/blobmsg.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_exe.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libqsvd/qv_srv.h"

#define TAG "qsvd"

#define QSV_PATH_SIZE 4096
#define QSV_OPENER_WAIT_MS 2000
#define QSV_TAIL_STEP_MS 100     /* the follow loop's sleep, in slices */
#define QSV_TAIL_STEPS 10
#define QSV_IOCTL_FAILED 1       /* errno of a refused or failed sub-command */
#define QSV_IOCTL_OLDER 2        /* errno of result 1 */

str_map *qsv_alias_map;
uint32_t qsv_out_max = QSV_OUT_MAX;

/* The packed output with room for the reply's other fields fits a body. */
static_assert(QSV_OUT_MAX + QSV_OUT_MAX / 255 + 16 + 2 * QSCRIPT_ERR_SIZE < 0xFFFFFF,
              "answers must fit the 24-bit body length");

int qsv_init(void)
{
    char dir[QSV_PATH_SIZE] = "";
    char path[QSV_PATH_SIZE];

    log_verb(TAG, "==>\n");
    os_exe_get_dir(dir, sizeof(dir));
    snprintf(path, sizeof(path), "%s\\share\\ipregion.xdb", dir);
    path_normalize(path);
    add_drv(path);
    if (!qsv_alias_map)
        qsv_alias_map = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    return 0;
}

int qsv_add_file(const char *alias, const char *location)
{
    if (!qsv_alias_map || !alias)
        return 0;
    if (str_map_find(qsv_alias_map, alias) >= 0) {
        log_err(TAG, "alias [%s] is existing\n", alias);
        return 0;
    }
    str_map_add(qsv_alias_map, alias, location);
    return 0;
}

int qsv_exit(void)
{
    str_map_free(qsv_alias_map);
    qsv_alias_map = NULL;
    vlist_drv_exit();
    return 0;
}

/* ---- data sessions ---- */

/* The opener: the whole list, then new rows once a second until stopped. */
static int32_t open_thread(void *arg)
{
    qsv_data *d = (qsv_data *)arg;

    log_dbg(TAG, "==>\n");
    d->loaded = 0;
    vlist_load(d->list, &d->work.w);
    d->loaded = 1;
    log_dbg(TAG, "item_count=%lld\n", (long long)vlist_get_item_count(d->list));
    log_dbg(TAG, "start tail...\n");
    while (!d->stop) {
        vlist_tail(d->list, &d->work.w);
        for (int i = 0; i < QSV_TAIL_STEPS && !d->stop; i++)
            os_msleep(QSV_TAIL_STEP_MS);
    }
    log_dbg(TAG, "<==\n");
    return 0;
}

/* The "filter" thread: one pass of the new rules over every item. */
static int32_t filter_thread(void *arg)
{
    qsv_data *d = (qsv_data *)arg;

    d->loaded = 0;
    vlist_filter_work_loop(d->list);
    d->loaded = 1;
    return 0;
}

/* Frees a session whose threads have ended (or never started). */
static void qsv_data_free(qsv_data *d)
{
    vlist_close(d->list);
    str_buf_free(d->col_info);
    str_buf_free(d->item_info);
    str_buf_free(d->report_info);
    d->~qsv_data();
    os_free(d);
}

/* Waits for the last filter thread; a running pass is asked to stop. */
static void qsv_filter_join(qsv_data *d)
{
    if (!d->filter)
        return;
    /* A pass clears the stop request when it starts: ask again until it
     * has ended. */
    while (os_thread_wait(d->filter, QSV_TAIL_STEP_MS, NULL) == -2)
        vlist_set_filter_stop(d->list, 1);
    os_thread_exit(d->filter);
    d->filter = NULL;
}

qsv_data *qsv_open(const char *path, verr_info *err)
{
    char *buf = (char *)os_malloc(URL_BUF_SIZE);
    char *filt = (char *)os_zalloc(QSV_FILTER_MAX + 1);
    char *msg = (char *)os_zalloc(QSCRIPT_ERR_SIZE);
    qsv_data *d = NULL;
    vlist *l = NULL;
    const char *location;
    str_url url;

    path = path ? path : "";
    log_dbg(TAG, "url=[%s]\n", path);
    if (!buf || !filt || !msg) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", "out of memory");
        goto out;
    }
    url_parse(&url, buf, path);
    /* A filter that does not fit must not silently become no filter. */
    if (url_get_arg(path, "filt", "", filt, QSV_FILTER_MAX + 1) != 0) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", "filter text is too long");
        goto out;
    }
    log_dbg(TAG, "filt=[%s]\n", filt);
    log_dbg(TAG, "path=[%s]\n", url.path);
    location = qsv_alias_map ? (const char *)str_map_get(qsv_alias_map, url.path) : NULL;
    if (!location) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "[%s] does not exist", url.path);
        goto out;
    }
    l = vlist_open(location, err);
    if (!l)
        goto out;
    vlist_set_filter_no_include(l, 1);
    if (vlist_set_filter(l, filt, msg) != 0) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", msg);
        vlist_close(l);
        goto out;
    }
    vlist_set_filter_enable(l, 1);
    d = (qsv_data *)os_zalloc(sizeof(*d));
    if (d) {
        new (d) qsv_data();
        d->list = l;
        d->col_info = str_buf_new();
        d->item_info = str_buf_new();
        d->report_info = str_buf_new();
        d->work.data = d;
    }
    if (!d || !d->col_info || !d->item_info || !d->report_info ||
        !(d->opener = os_thread_init("opener", open_thread, d, 0))) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", "out of memory");
        if (d)
            qsv_data_free(d);
        else
            vlist_close(l);
        d = NULL;
    }
out:
    os_free(buf);
    os_free(filt);
    os_free(msg);
    return d;
}

int qsv_close(qsv_data *d)
{
    if (!d)
        return 0;
    d->stop = 1;
    d->work.w.req_stop = 1;
    if (os_thread_wait(d->opener, QSV_OPENER_WAIT_MS, NULL) == -2) {
        /* The list must outlive its loader: the stop request ends it at
         * the next row. */
        log_err(TAG, "os_thread_wait_kill_exit failed\n");
        os_thread_wait(d->opener, 0xFFFFFFFFu, NULL);
    }
    os_thread_exit(d->opener);
    d->opener = NULL;
    qsv_filter_join(d);
    qsv_data_free(d);
    return 0;
}

/* ---- sub-commands ---- */

/* Replaces the text's last character with '\n'. */
static void qsv_end_line(str_buf *b)
{
    if (b->len > 0)
        b->data[b->len - 1] = '\n';
}

const char *qsv_get_column_info(qsv_data *d)
{
    str_buf *b = d->col_info;
    vlist *l = d->list;
    uint32_t n = vlist_get_col_count(l);
    const char **names = vlist_get_col_names(l);
    const char *types = vlist_get_col_types(l);
    const uint32_t *widths = vlist_get_col_widths(l);
    const char **reports = vlist_get_report_names(l);

    log_dbg(TAG, "COLUMN_INFO\n");
    str_buf_reset(b);
    str_buf_add(b, "COLUMN_INFO\n\ncol_info\n");
    for (uint32_t i = 0; names && names[i]; i++) {
        str_buf_add(b, names[i]);
        str_buf_add_chr(b, '\t');
    }
    qsv_end_line(b);
    for (uint32_t i = 0; types && i < n; i++)
        str_buf_printf(b, "%c\t", types[i]);
    qsv_end_line(b);
    for (uint32_t i = 0; widths && widths[i] != 0; i++)
        str_buf_printf(b, "%d\t", (int)widths[i]);
    qsv_end_line(b);
    str_buf_add(b, "\nreport_info\n");
    for (uint32_t i = 0; reports && reports[i]; i++) {
        str_buf_add(b, reports[i]);
        str_buf_add_chr(b, '\t');
    }
    qsv_end_line(b);
    str_buf_add(b, "\notype_info\n");
    str_buf_printf(b, "%d\t", (int)vlist_get_otype(l));
    qsv_end_line(b);
    return b->data;
}

int qsv_set_filter(qsv_data *d, const char *rules, char *msg)
{
    log_dbg(TAG, "SET_FILTER\n");
    msg[0] = 0;
    if (!d->loaded) {
        snprintf(msg, QSCRIPT_ERR_SIZE, "Please wait for the job to finish");
        return -1;
    }
    if (strlen(rules) > QSV_FILTER_MAX) {
        snprintf(msg, QSCRIPT_ERR_SIZE, "filter text is too long");
        return -1;
    }
    /* The last pass has ended (loaded is 1): its thread is joined at once. */
    qsv_filter_join(d);
    int ret = vlist_set_filter(d->list, rules, msg);
    if (ret != 0)
        return ret < 0 ? ret : -1;
    /* Cleared here, not by the thread, so that no second request can pass
     * the check before the thread runs. */
    d->loaded = 0;
    d->filter = os_thread_init("filter", filter_thread, d, 0);
    if (!d->filter) {
        d->loaded = 1;
        snprintf(msg, QSCRIPT_ERR_SIZE, "filter thread cannot be started");
        return -1;
    }
    return 0;
}

int qsv_get_filter(qsv_data *d)
{
    log_dbg(TAG, "GET_FILTER\n");
    return 0;
}

int qsv_get_ready(qsv_data *d, char *out, int size)
{
    log_dbg(TAG, "GET_READY\n");
    if (out && size > 0)
        snprintf(out, (size_t)size, "%d", (int)d->loaded);
    return 0;
}

int qsv_get_item_count(qsv_data *d, char *out, int size)
{
    log_dbg(TAG, "ITEM_COUNT\n");
    if (out && size > 0)
        snprintf(out, (size_t)size, "%lld", (long long)vlist_get_item_count(d->list));
    return 0;
}

/* Appends the row of visible item idx; false (text unchanged) when the
 * item cannot be read. */
static bool qsv_add_row(qsv_data *d, int64_t idx, uint32_t cols, const char *types, char *text,
                        char *b64, size_t b64_size)
{
    str_buf *b = d->item_info;
    uint64_t start = b->len;

    if (idx < 0 || cols == 0)
        return false;
    for (uint32_t c = 0; c < cols; c++) {
        if (vlist_get_item(d->list, idx, (int)c, text, QSV_TEXT_SIZE) != 0) {
            str_buf_cut(b, b->len - start);
            return false;
        }
        if (types && types[c] == 'M') {
            if (str_base64_encode_str(text, b64, b64_size) < 0)
                b64[0] = 0;
            str_buf_add(b, b64);
        } else {
            str_buf_add(b, text);
        }
        str_buf_add_chr(b, '\t');
    }
    qsv_end_line(b);
    return true;
}

const char *qsv_get_item_info(qsv_data *d, const char *arg, uint64_t *len)
{
    /* A whole column text with its NUL, encoded. */
    const size_t b64_size = PL_BASE64_ENCODE_LEN(QSV_TEXT_SIZE);
    char *text = (char *)os_malloc(QSV_TEXT_SIZE);
    char *b64 = (char *)os_malloc(b64_size);
    str_buf *b = d->item_info;
    long first = 0;
    int count = 0, rcount = 0;
    bool fits = true;

    sscanf(arg ? arg : "", "%li %d", &first, &count);
    str_buf_reset(b);
    str_buf_add(b, "ITEM_INFO\n\nitem_data\n");
    if (text && b64) {
        uint32_t cols = vlist_get_col_count(d->list);
        const char *types = vlist_get_col_types(d->list);
        for (; rcount < count && fits; rcount++) {
            if (!qsv_add_row(d, (int64_t)first + rcount, cols, types, text, b64, b64_size))
                break;
            fits = b->len < qsv_out_max;
        }
    }
    log_verb(TAG, "idx=%lld count=%d rcount=%d\n", (long long)first, count, rcount);
    os_free(text);
    os_free(b64);
    *len = b->len + 1;
    return fits ? b->data : NULL;
}

/* ---- the "ioctl" command ---- */

enum { IOCTL_FD, IOCTL_CMD, IOCTL_DATA, IOCTL_OLEN, IOCTL_MAX };

static struct blobmsg_policy ioctl_policy[IOCTL_MAX];

void qv_ioctl_init(void)
{
    ioctl_policy[IOCTL_FD] = {.name = "fd", .type = BLOBMSG_TYPE_INT64};
    ioctl_policy[IOCTL_CMD] = {.name = "cmd", .type = BLOBMSG_TYPE_INT32};
    ioctl_policy[IOCTL_DATA] = {.name = "data", .type = BLOBMSG_TYPE_BINARY};
    ioctl_policy[IOCTL_OLEN] = {.name = "olen", .type = BLOBMSG_TYPE_INT32};
}

/* One ioctl request on its way through a sub-command. */
typedef struct qsv_ioctl_req {
    qv_ctx *ctx;
    qsv_data *data;      /* the session's data session (checked) */
    const char *arg;     /* the argument text, NUL-terminated */
    int32_t cmd;
    char *obuf;          /* the zero-filled output buffer, or NULL */
    int olen;            /* its size */
    const char *out;     /* the output */
    uint64_t out_len;
    char msg[QSCRIPT_ERR_SIZE]; /* the reason of a failure */
} qsv_ioctl_req;

/* A sub-command: 0 done, 1 not supported by this side, negative failed
 * (reason in r->msg). */
typedef int (*qsv_ioctl_fn)(qsv_ioctl_req *r);

static int ioctl_pack(qsv_ioctl_req *r)
{
    sdcomp *comp = &r->ctx->comp;
    size_t n = strlen(r->arg);

    log_dbg(TAG, "IOCTL_PACK pack_name=[%s]\n", r->arg);
    /* A name that does not fit leaves it empty: the id chosen before. */
    memset(comp->name, 0, sizeof(comp->name));
    if (n < sizeof(comp->name))
        memcpy(comp->name, r->arg, n);
    /* Reopening drops the output buffer: nothing may use it from here. */
    r->obuf = NULL;
    int ret = sdcomp_open(comp);
    if (ret != 0) {
        log_dbg(TAG, "sdcomp_open [%s] failed ret=%d\n", comp->name, ret);
        snprintf(r->msg, sizeof(r->msg), "sdcomp_open failed");
        return -1;
    }
    return 0;
}

static int ioctl_column_info(qsv_ioctl_req *r)
{
    r->out = qsv_get_column_info(r->data);
    r->out_len = strlen(r->out) + 1;
    return 0;
}

static int ioctl_set_filter(qsv_ioctl_req *r)
{
    int ret = qsv_set_filter(r->data, r->arg, r->msg);
    r->out = r->obuf;
    r->out_len = (uint64_t)r->olen;
    return ret;
}

static int ioctl_get_filter(qsv_ioctl_req *r)
{
    r->out = r->obuf;
    r->out_len = (uint64_t)r->olen;
    return qsv_get_filter(r->data);
}

static int ioctl_get_ready(qsv_ioctl_req *r)
{
    r->out = r->obuf;
    r->out_len = (uint64_t)r->olen;
    return qsv_get_ready(r->data, r->obuf, r->olen);
}

static int ioctl_item_count(qsv_ioctl_req *r)
{
    r->out = r->obuf;
    r->out_len = (uint64_t)r->olen;
    return qsv_get_item_count(r->data, r->obuf, r->olen);
}

static int ioctl_item_info(qsv_ioctl_req *r)
{
    r->out = qsv_get_item_info(r->data, r->arg, &r->out_len);
    if (!r->out) {
        snprintf(r->msg, sizeof(r->msg), "answer longer than %u bytes", qsv_out_max);
        return -1;
    }
    return 0;
}

static int ioctl_refused(qsv_ioctl_req *r)
{
    snprintf(r->msg, sizeof(r->msg), "cmd=%d unsupported command", (int)r->cmd);
    return -1;
}

/* The sub-commands; need_data: works on the session's data session. */
typedef struct qsv_ioctl_row {
    int32_t cmd;
    uint8_t need_data;
    qsv_ioctl_fn fn;
} qsv_ioctl_row;

static const qsv_ioctl_row qsv_ioctl_table[] = {
    {QSV_IOCTL_PACK, 0, ioctl_pack},
    {QSV_IOCTL_COLUMN_INFO, 1, ioctl_column_info},
    {QSV_IOCTL_SET_FILTER, 1, ioctl_set_filter},
    {QSV_IOCTL_GET_FILTER, 0, ioctl_get_filter},
    {QSV_IOCTL_GET_READY, 1, ioctl_get_ready},
    {QSV_IOCTL_ITEM_COUNT, 1, ioctl_item_count},
    {QSV_IOCTL_ITEM_INFO, 1, ioctl_item_info},
};

static const qsv_ioctl_row *qsv_ioctl_find(int32_t cmd)
{
    for (const qsv_ioctl_row &row : qsv_ioctl_table)
        if (row.cmd == cmd)
            return &row;
    return NULL;
}

/* Runs the sub-command of r: its result. */
static int qsv_ioctl_run(qsv_ioctl_req *r, uint64_t fd)
{
    const qsv_ioctl_row *row = qsv_ioctl_find(r->cmd);

    if (!row)
        return ioctl_refused(r);
    if (row->need_data) {
        /* No data session is never the correct one, whatever fd says. */
        if (!r->ctx->data || fd != r->ctx->data_id) {
            log_err(TAG, "Is not the correct handle\n");
            snprintf(r->msg, sizeof(r->msg), "Is not the correct handle");
            return -1;
        }
        r->data = r->ctx->data;
    }
    return row->fn(r);
}

/* Builds the reply of result ret and sends it; see qv_srv_ioctl. */
static int qsv_ioctl_reply(qsv_ioctl_req *r, int ret)
{
    qv_ctx *ctx = r->ctx;
    const char *text = "";
    int32_t err = 0;
    void *dst = NULL;

    if (ret != 0) {
        err = ret == 1 ? QSV_IOCTL_OLDER : QSV_IOCTL_FAILED;
        text = ret == 1 ? "unsupported commands, Please update" : r->msg;
        r->out = NULL;
        r->out_len = 0;
    }
    uint32_t bound = sdcomp_bound((uint32_t)r->out_len);
    struct blob_attr *attr = NULL;
    if (blob_buf_init(&ctx->reply, QVT_REPLY_ID) == 0 &&
        blobmsg_add_u32(&ctx->reply, "errno", (uint32_t)err) == 0 &&
        blobmsg_add_string(&ctx->reply, "errno_str", text) == 0 &&
        blobmsg_add_u32(&ctx->reply, "olen", (uint32_t)r->out_len) == 0)
        attr = blobmsg_new_binary(&ctx->reply, "data", (int)bound, &dst);
    if (!attr) {
        log_dbg(TAG, "blobmsg_alloc_binary_buffer failed\n");
        return QV_RET_NO_MEMORY;
    }
    int n;
    /* A failed codec choice is still answered: its empty output needs no
     * codec. */
    if (!ctx->comp.inst && r->cmd == QSV_IOCTL_PACK && ret != 0)
        n = 0;
    else
        n = sdcomp_pack(&ctx->comp, r->out, (int)r->out_len, dst, (int)bound);
    if (n < 0) {
        log_dbg(TAG, "sdcomp_pack failed\n");
        return QV_RET_PACK_ERROR;
    }
    blobmsg_set_binary_len(&ctx->reply, attr, n);
    return qv_srv_send_request(ctx);
}

int qv_srv_ioctl(qv_ctx *ctx)
{
    struct blob_attr *tb[IOCTL_MAX];
    qsv_ioctl_req *r = NULL;
    char *arg = NULL;
    uint32_t len;
    const void *body = qv_srv_body(ctx, &len);
    int ret;

    log_verb(TAG, "==>\n");
    memset(tb, 0, sizeof(tb));
    ret = body ? blobmsg_parse_all(ioctl_policy, IOCTL_MAX, tb, body, len) : -1;
    if (ret != 0) {
        log_err(TAG, "blobmsg_parse ret=%d\n", ret);
        return ret < 0 ? ret : -1;
    }
    r = (qsv_ioctl_req *)os_zalloc(sizeof(*r));
    /* The argument is read as text, but only within its value. */
    uint32_t dlen = blobmsg_data_len(tb[IOCTL_DATA]);
    const char *dval = (const char *)blobmsg_data(tb[IOCTL_DATA]);
    arg = (char *)os_malloc((size_t)dlen + 1);
    if (!r || !arg) {
        log_err(TAG, "reply cannot be built\n");
        ret = QV_RET_NO_MEMORY;
        goto out;
    }
    memcpy(arg, dval, dlen);
    arg[dlen] = 0;
    r->ctx = ctx;
    r->arg = arg;
    r->cmd = (int32_t)blobmsg_get_u32(tb[IOCTL_CMD]);
    r->olen = (int32_t)blobmsg_get_u32(tb[IOCTL_OLEN]);
    if (r->olen < 0 || (uint32_t)r->olen > qsv_out_max) {
        snprintf(r->msg, sizeof(r->msg), "olen=%d out of range", r->olen);
        r->olen = 0;
        ret = qsv_ioctl_reply(r, -1);
        goto out;
    }
    if (r->olen != 0) {
        r->obuf = (char *)zcomp_alloc_align_pagesize(&ctx->comp, (uint32_t)r->olen);
        if (!r->obuf) {
            log_dbg(TAG, "sdcomp_alloc_align_pagesize failed\n");
            ret = QV_RET_NO_MEMORY;
            goto out;
        }
        /* The buffer is reused: nothing of an earlier answer may leak. */
        memset(r->obuf, 0, (size_t)r->olen);
    }
    ret = qsv_ioctl_run(r, blobmsg_get_u64(tb[IOCTL_FD]));
    if (ret == 0 && r->out_len > qsv_out_max) {
        snprintf(r->msg, sizeof(r->msg), "answer longer than %u bytes", qsv_out_max);
        ret = -1;
    }
    ret = qsv_ioctl_reply(r, ret);
out:
    os_free(arg);
    os_free(r);
    return ret;
}
