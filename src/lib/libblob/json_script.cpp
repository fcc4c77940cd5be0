/* json_script.cpp -- the json_script filter language (see json_script.h).
 *
 * A run walks the loaded blobmsg form of the script. Commands and
 * expressions are read by position from their array; a command's result
 * below -1 ("return" answers -2) leaves every enclosing block. Each file
 * carries the number of the run that last entered it, so that an include
 * of a file already running in this run is refused instead of looping.
 * Every command and expression first looks whether the owner has
 * interrupted the run. The engine's driver table for the filter objects
 * closes the file.
 */
#include "libblob/json_script.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "libblob/blobmsg_json.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_safe.h"
#include "libpal/value/val_type.h"

#define TAG "blob"

/* Most elements read by position from a command or expression. */
#define JSON_MAX_ARGS 4

/* One run. */
typedef struct json_call {
    json_script_ctx *ctx;
    uint32_t seq;   /* this run's number */
    uint8_t abort;  /* set by "return" */
    int32_t ret;    /* the run's result */
} json_call;

static std::atomic<uint32_t> json_run_counter{0};

/* The next run number; 0 is never used, so a new file never looks run. */
static uint32_t json_next_seq(void)
{
    uint32_t seq;
    do {
        seq = json_run_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (seq == 0);
    return seq;
}

/* ---- reading elements ---------------------------------------------------- */

/* Fills tb with the first JSON_MAX_ARGS valid elements of the array attr
 * (NULL where there is none); the number of elements seen. */
static int json_get_args(struct blob_attr *attr, struct blob_attr **tb)
{
    struct blob_attr *pos;
    size_t rem;
    int n = 0;

    memset(tb, 0, sizeof(*tb) * JSON_MAX_ARGS);
    blobmsg_for_each_attr(pos, attr, rem)
    {
        if (!blobmsg_check_attr(pos, false))
            break;
        if (n < JSON_MAX_ARGS)
            tb[n] = pos;
        n++;
    }
    return n;
}

static bool json_is_type(const struct blob_attr *attr, unsigned type)
{
    return attr != NULL && blobmsg_type(attr) == type;
}

/* The string value of attr, or NULL when it is not a string. */
static const char *json_string(const struct blob_attr *attr)
{
    return json_is_type(attr, BLOBMSG_TYPE_STRING) ? blobmsg_get_string(attr) : NULL;
}

/* ---- variables ----------------------------------------------------------- */

/* A typed variable as text: the text of a text value, the decimal number
 * (cut to its width) of a number. NULL for other types. */
static const char *json_typed_text(json_script_ctx *ctx, const qexpr_value *v)
{
    uint64_t num = v->value.num;

    switch (v->type) {
    case VAL_TYPE_STR:
    case VAL_TYPE_STR2:
        return v->value.str ? v->value.str : (v->text ? v->text : "");
    case VAL_TYPE_U8:
        num &= 0xff;
        break;
    case VAL_TYPE_U16:
        num &= 0xffff;
        break;
    case VAL_TYPE_U32:
        num &= 0xffffffffu;
        break;
    case VAL_TYPE_U64:
        break;
    default:
        return NULL;
    }
    snprintf(ctx->numbuf, sizeof(ctx->numbuf), "%llu", (unsigned long long)num);
    return ctx->numbuf;
}

/* The variable's value: the owner's string variables, its typed variables,
 * then the variable callback. A missing variable is logged and reported
 * ("unknown var") unless quiet. */
static const char *msg_find_var(json_call *call, const char *name, struct blob_attr *attr, bool quiet)
{
    json_script_ctx *ctx = call->ctx;
    qscript *owner = ctx->owner;
    const char *val = NULL;

    if (owner) {
        int64_t i = str_map_find(&owner->vars, name);
        if (i >= 0) {
            val = (const char *)str_map_val(&owner->vars, (uint64_t)i);
            return val ? val : "";
        }
        const qexpr_value *typed = (const qexpr_value *)str_map_get(&owner->tvars, name);
        if (typed && (val = json_typed_text(ctx, typed)) != NULL)
            return val;
    }
    val = ctx->handle_var(ctx, name);
    if (val == NULL && !quiet) {
        log_err(TAG, "[%s] get failed\n", name);
        ctx->handle_error(ctx, "unknown var", attr);
    }
    return val;
}

static int json_ignore_case(const json_call *call)
{
    return call->ctx->owner ? (int)call->ctx->owner->ignore_case : 1;
}

static int json_debug(const json_call *call)
{
    return call->ctx->owner ? (int)call->ctx->owner->debug : 0;
}

/* true when the owner has interrupted the run (qscript_interrupt): the
 * run is then ended as "return" ends it, and marked interrupted. */
static bool json_interrupted(json_call *call)
{
    if (!qscript_interrupted(call->ctx->owner))
        return false;
    call->abort = 1;
    call->ctx->interrupted = 1;
    return true;
}

/* ---- expressions --------------------------------------------------------- */

static int json_process_expr(json_call *call, struct blob_attr *cur);
static int json_process_cmd(json_call *call, struct blob_attr *cur);

/* [op, var, "v"] or [op, var, ["v", ...]]: 1 when true (for any value). */
static int handle_expr_op(json_call *call, struct blob_attr *expr, int code)
{
    struct blob_attr *tb[JSON_MAX_ARGS];
    struct blob_attr *pos;
    const char *name, *val;
    size_t rem;

    json_get_args(expr, tb);
    name = json_string(tb[1]);
    if (name == NULL || tb[2] == NULL) {
        call->ctx->handle_error(call->ctx, "Unexpected element type", expr);
        return -1;
    }
    val = msg_find_var(call, name, expr, false);
    if (val == NULL)
        return 0;
    switch (blobmsg_type(tb[2])) {
    case BLOBMSG_TYPE_STRING:
        return expr_operate_str(val, blobmsg_get_string(tb[2]), code, json_ignore_case(call),
                                json_debug(call));
    case BLOBMSG_TYPE_ARRAY:
        blobmsg_for_each_attr(pos, tb[2], rem)
        {
            const char *v = blobmsg_check_attr(pos, false) ? json_string(pos) : NULL;
            if (v == NULL) {
                call->ctx->handle_error(call->ctx, "Unexpected element type", pos);
                return -1;
            }
            if (expr_operate_str(val, v, code, json_ignore_case(call), json_debug(call)))
                return 1;
        }
        return 0;
    default:
        call->ctx->handle_error(call->ctx, "Unexpected element type", tb[2]);
        return -1;
    }
}

/* ["has", var] or ["has", [var, ...]]: the lookup is quiet, so that a
 * missing variable answers 0 instead of failing the run. */
static int handle_expr_has(json_call *call, struct blob_attr *expr)
{
    struct blob_attr *tb[JSON_MAX_ARGS];
    struct blob_attr *pos;
    const char *name;
    size_t rem;

    json_get_args(expr, tb);
    if ((name = json_string(tb[1])) != NULL)
        return msg_find_var(call, name, expr, true) != NULL;
    if (!json_is_type(tb[1], BLOBMSG_TYPE_ARRAY)) {
        call->ctx->handle_error(call->ctx, "Unexpected element type", expr);
        return -1;
    }
    blobmsg_for_each_attr(pos, tb[1], rem)
    {
        if (!blobmsg_check_attr(pos, false))
            break;
        name = json_string(pos);
        if (name && msg_find_var(call, name, pos, true) != NULL)
            return 1;
    }
    return 0;
}

/* ["and", e...] / ["or", e...]: the first value that decides. */
static int handle_expr_and_or(json_call *call, struct blob_attr *expr, bool is_and)
{
    struct blob_attr *pos;
    size_t rem;
    bool first = true;

    blobmsg_for_each_attr(pos, expr, rem)
    {
        if (!blobmsg_check_attr(pos, false))
            break;
        if (first) { /* the name */
            first = false;
            continue;
        }
        int r = json_process_expr(call, pos);
        if (is_and ? r != 1 : r != 0)
            return r;
    }
    return is_and ? 1 : 0;
}

static int handle_expr_and(json_call *call, struct blob_attr *expr)
{
    return handle_expr_and_or(call, expr, true);
}

static int handle_expr_or(json_call *call, struct blob_attr *expr)
{
    return handle_expr_and_or(call, expr, false);
}

/* ["not", e]: 1 and 0 swap, an error stays; -1 without an argument. */
static int handle_expr_not(json_call *call, struct blob_attr *expr)
{
    struct blob_attr *tb[JSON_MAX_ARGS];
    int r;

    json_get_args(expr, tb);
    if (tb[1] == NULL)
        return -1;
    r = json_process_expr(call, tb[1]);
    if (r < 0)
        return r;
    return r == 0 ? 1 : 0;
}

/* ---- commands ------------------------------------------------------------ */

static void json_free_chain(json_script_file *file);

/* Runs a file chain in this run; stops at the file whose run ended. */
static void json_run_chain(json_call *call, json_script_file *file)
{
    for (; file && !call->abort; file = file->next) {
        file->seq = call->seq;
        json_process_cmd(call, file->data);
    }
}

/* ["if", cond, then, else?] */
static int handle_if(json_call *call, struct blob_attr *expr)
{
    struct blob_attr *tb[JSON_MAX_ARGS];
    int r;

    json_get_args(expr, tb);
    if (!json_is_type(tb[1], BLOBMSG_TYPE_ARRAY) || !json_is_type(tb[2], BLOBMSG_TYPE_ARRAY))
        return 0;
    r = json_process_expr(call, tb[1]);
    if (r > 0)
        return json_process_cmd(call, tb[2]);
    if (r == 0 && json_is_type(tb[3], BLOBMSG_TYPE_ARRAY))
        return json_process_cmd(call, tb[3]);
    return 0;
}

/* ["case", var, {"value": block, ...}] */
static int handle_case(json_call *call, struct blob_attr *expr)
{
    struct blob_attr *tb[JSON_MAX_ARGS];
    struct blob_attr *pos;
    const char *name, *val;
    size_t rem;

    json_get_args(expr, tb);
    name = json_string(tb[1]);
    if (name == NULL || !json_is_type(tb[2], BLOBMSG_TYPE_TABLE))
        return 0;
    val = msg_find_var(call, name, expr, false);
    if (val == NULL)
        return 0;
    blobmsg_for_each_attr(pos, tb[2], rem)
    {
        if (!blobmsg_check_attr(pos, false))
            break;
        if (strcmp(blobmsg_name(pos), val) == 0)
            return json_process_cmd(call, pos);
    }
    return 0;
}

/* ["return", "N"]: ends the run with atol("N"). */
static int handle_return(json_call *call, struct blob_attr *expr)
{
    struct blob_attr *tb[JSON_MAX_ARGS];
    const char *text;

    json_get_args(expr, tb);
    text = json_string(tb[1]);
    if (text == NULL)
        return 0;
    call->abort = 1;
    call->ret = (int32_t)atol(text);
    if (json_debug(call))
        log_dbg(TAG, "return=%d [%s]\n", (int)call->ret, text);
    return -2;
}

/* ["include", "file"]: runs the file's chain once per run. A "return"
 * inside it ends the whole run. */
static int handle_include(json_call *call, struct blob_attr *expr)
{
    struct blob_attr *tb[JSON_MAX_ARGS];
    json_script_ctx *ctx = call->ctx;
    json_script_file *file;
    const char *name;

    json_get_args(expr, tb);
    name = json_string(tb[1]);
    if (name == NULL)
        return 0;
    file = (json_script_file *)avl_get(ctx->files, name);
    if (file == NULL) {
        file = ctx->handle_file(ctx, name);
        if (file == NULL)
            return 0;
        if (avl_insert(ctx->files, (void *)name, file) != 1) {
            json_free_chain(file);
            return 0;
        }
    }
    if (file->seq == call->seq) {
        ctx->handle_error(ctx, "Recursive include", expr);
        return 0;
    }
    json_run_chain(call, file);
    return call->abort ? -2 : 0;
}

typedef int (*json_handler)(json_call *call, struct blob_attr *expr);

typedef struct json_handler_row {
    const char *name;
    json_handler cb;
} json_handler_row;

static const json_handler_row json_cmd_table[] = {
    {"if", handle_if},
    {"case", handle_case},
    {"return", handle_return},
    {"include", handle_include},
};

static const json_handler_row json_expr_table[] = {
    {"has", handle_expr_has},
    {"and", handle_expr_and},
    {"or", handle_expr_or},
    {"not", handle_expr_not},
};

/* Runs the keyword or operator named name on expr. false when name is
 * neither (logged). */
static bool __json_process_type(json_call *call, struct blob_attr *expr, const char *name,
                                const json_handler_row *table, int *ret)
{
    for (int i = 0; i < 4; i++) {
        if (strcmp(table[i].name, name) == 0) {
            *ret = table[i].cb(call, expr);
            return true;
        }
    }
    int code = qexpr_opcode_get(name);
    if (code >= 0) {
        *ret = handle_expr_op(call, expr, code);
        return true;
    }
    log_err(TAG, "func [%s] not find\n", name);
    return false;
}

static int json_process_expr(json_call *call, struct blob_attr *cur)
{
    struct blob_attr *tb[JSON_MAX_ARGS];
    const char *name;
    int ret;

    if (json_interrupted(call))
        return -2;
    name = NULL;
    if (json_is_type(cur, BLOBMSG_TYPE_ARRAY)) {
        json_get_args(cur, tb);
        name = json_string(tb[0]);
    }
    if (name == NULL) {
        call->ctx->handle_error(call->ctx, "Unexpected element type", cur);
        return -1;
    }
    if (!__json_process_type(call, cur, name, json_expr_table, &ret)) {
        call->ctx->handle_error(call->ctx, "Unknown expression type", cur);
        return -1;
    }
    return ret;
}

/* Appends text to the build buffer as one string with its %var% references
 * replaced. -1 for an odd number of '%'. */
static int eval_string(json_call *call, struct blob_buf *buf, const char *text, struct blob_attr *attr)
{
    size_t len = 0, n = strlen(text), marks = 0;
    char *copy, *out, *p;
    bool is_var = false;

    for (size_t i = 0; i < n; i++)
        marks += text[i] == '%';
    if (marks % 2) {
        call->ctx->handle_error(call->ctx, "Unterminated variable reference in string", attr);
        return -1;
    }
    copy = (char *)os_malloc(n + 1);
    if (copy == NULL)
        return -1;
    memcpy(copy, text, n + 1);
    /* first pass: the length of the result */
    for (p = copy; p; is_var = !is_var) {
        char *end = strchr(p, '%');
        if (end)
            *end = '\0';
        const char *part = is_var ? (*p ? msg_find_var(call, p, attr, false) : NULL) : p;
        len += part ? strlen(part) : 0;
        p = end ? end + 1 : NULL;
    }
    out = blobmsg_alloc_string_buffer(buf, NULL, (unsigned)len + 1);
    if (out == NULL) {
        os_free(copy);
        return -1;
    }
    /* second pass: the parts, looked up quietly (already reported) */
    out[0] = '\0';
    size_t at = 0;
    is_var = false;
    for (p = copy; p; is_var = !is_var) {
        size_t plen = strlen(p);
        const char *part = is_var ? (*p ? msg_find_var(call, p, attr, true) : NULL) : p;
        if (part) {
            size_t l = strlen(part);
            if (at + l > len)
                l = len - at;
            memcpy(out + at, part, l);
            at += l;
        }
        p = (p + plen < copy + n) ? p + plen + 1 : NULL;
    }
    out[at] = '\0';
    blobmsg_add_string_buffer(buf);
    os_free(copy);
    return 0;
}

/* [name, "text", ...]: the arguments expanded into an array for the command
 * callback. */
static int json_process_cmd_call(json_call *call, struct blob_attr *expr, const char *name)
{
    json_script_ctx *ctx = call->ctx;
    struct blob_attr *pos;
    size_t rem;
    void *cookie;
    bool first = true;

    if (blob_buf_init(&ctx->buf, 0) != 0)
        return -1;
    cookie = blobmsg_open_array(&ctx->buf, NULL);
    if (cookie == NULL)
        return -1;
    blobmsg_for_each_attr(pos, expr, rem)
    {
        if (!blobmsg_check_attr(pos, false))
            break;
        if (first) {
            first = false;
            continue;
        }
        const char *text = json_string(pos);
        if (text == NULL) {
            ctx->handle_error(ctx, "Invalid argument in command", expr);
            return -1;
        }
        if (eval_string(call, &ctx->buf, text, expr) < 0)
            return -1;
    }
    blobmsg_close_nested(&ctx->buf, cookie);
    ctx->handle_command(ctx, name, (struct blob_attr *)blob_data(ctx->buf.head));
    return 0;
}

static int json_process_cmd(json_call *call, struct blob_attr *cur)
{
    struct blob_attr *tb[JSON_MAX_ARGS];
    struct blob_attr *pos;
    const char *name;
    size_t rem;
    int ret = 0;

    if (json_interrupted(call))
        return -2;
    if (!json_is_type(cur, BLOBMSG_TYPE_ARRAY)) {
        call->ctx->handle_error(call->ctx, "Unexpected element type", cur);
        return -1;
    }
    json_get_args(cur, tb);
    name = json_string(tb[0]);
    if (name) {
        if (__json_process_type(call, cur, name, json_cmd_table, &ret))
            return ret;
        return json_process_cmd_call(call, cur, name);
    }
    blobmsg_for_each_attr(pos, cur, rem)
    {
        if (!blobmsg_check_attr(pos, false))
            break;
        ret = json_process_cmd(call, pos);
        if (ret < -1)
            return ret;
    }
    return 0;
}

/* ---- defaults ------------------------------------------------------------ */

static void json_default_command(json_script_ctx *ctx, const char *name, struct blob_attr *args)
{
    char line[JSON_SCRIPT_RESULT_SIZE];
    struct blob_attr *pos;
    size_t rem, at;

    /* The name and its arguments, blank-separated, inside one "cmd=[...]". */
    snprintf(line, sizeof(line), "%s", name);
    at = strlen(line);
    blobmsg_for_each_attr(pos, args, rem)
    {
        const char *s = blobmsg_check_attr(pos, false) ? json_string(pos) : NULL;
        if (s == NULL || at >= sizeof(line) - 1)
            break;
        snprintf(line + at, sizeof(line) - at, " %s", s);
        at += strlen(line + at);
    }
    log_dbg(TAG, "cmd=[%s]\n", line);
}

static int json_default_expr(json_script_ctx *ctx, const char *name, struct blob_attr *expr)
{
    return -1;
}

static const char *json_default_var(json_script_ctx *ctx, const char *name)
{
    return NULL;
}

static json_script_file *json_default_file(json_script_ctx *ctx, const char *name)
{
    return json_script_load_blob(ctx, name, 1);
}

static void json_default_error(json_script_ctx *ctx, const char *msg, struct blob_attr *attr)
{
    if (ctx->result)
        str_safecopy_trunc(ctx->result, JSON_SCRIPT_RESULT_SIZE, msg);
}

/* ---- context ------------------------------------------------------------- */

int json_script_init(json_script_ctx *ctx)
{
    avl_cfg cfg;

    memset(&cfg, 0, sizeof(cfg));
    cfg.mode = AVL_KEY_STR_DUP;
    ctx->files = avl_new(&cfg);
    if (!ctx->handle_command)
        ctx->handle_command = json_default_command;
    if (!ctx->handle_expr)
        ctx->handle_expr = json_default_expr;
    if (!ctx->handle_var)
        ctx->handle_var = json_default_var;
    if (!ctx->handle_file)
        ctx->handle_file = json_default_file;
    if (!ctx->handle_error)
        ctx->handle_error = json_default_error;
    return ctx->files ? 0 : -1;
}

static void json_free_chain(json_script_file *file)
{
    while (file) {
        json_script_file *next = file->next;
        os_free(file);
        file = next;
    }
}

void json_script_free(json_script_ctx *ctx)
{
    avl_iter it;

    json_free_chain(ctx->main);
    ctx->main = NULL;
    if (ctx->files) {
        for (avl_iter_init(&it, ctx->files, 0); it.cur; avl_iter_next(&it))
            json_free_chain((json_script_file *)it.value);
        avl_free(ctx->files);
        ctx->files = NULL;
    }
    blob_buf_free(&ctx->buf);
}

json_script_file *json_script_load_blob(json_script_ctx *ctx, const char *name, int from_file)
{
    json_object *obj = from_file ? json_object_from_file(name) : json_tokener_parse(name);
    json_script_file *file = NULL;
    bool ok;

    if (obj == NULL)
        return NULL;
    ok = blob_buf_init(&ctx->buf, 0) == 0 && blobmsg_add_json_element(&ctx->buf, "", obj);
    json_object_put(obj);
    if (!ok) {
        log_err(TAG, "[%s] holds a value that cannot be loaded\n", from_file ? name : "string");
        return NULL;
    }
    struct blob_attr *attr = (struct blob_attr *)blob_data(ctx->buf.head);
    uint32_t len = blob_pad_len(attr);
    file = (json_script_file *)os_zalloc(sizeof(json_script_file) + len);
    if (file == NULL)
        return NULL;
    memcpy(file->data, attr, len);
    return file;
}

/* Makes file the main script. */
static int json_script_set_main(json_script_ctx *ctx, json_script_file *file)
{
    if (file == NULL)
        return -1;
    json_free_chain(ctx->main);
    ctx->main = file;
    return 0;
}

int json_script_load_file_doc(json_script_ctx *ctx, const char *path)
{
    return path ? json_script_set_main(ctx, json_script_load_blob(ctx, path, 1)) : -1;
}

int json_script_load_string_doc(json_script_ctx *ctx, const char *text)
{
    return text ? json_script_set_main(ctx, json_script_load_blob(ctx, text, 0)) : -1;
}

char *json_script_doc_to_json(json_script_ctx *ctx)
{
    if (ctx->main == NULL)
        return NULL;
    return blobmsg_format_json_with_cb(ctx->main->data, true, NULL, NULL, 0);
}

int json_script_run(json_script_ctx *ctx)
{
    json_call call;

    call.ctx = ctx;
    call.seq = json_next_seq();
    call.abort = 0;
    call.ret = 0;
    ctx->interrupted = 0;
    if (ctx->main && ctx->main->seq != call.seq)
        json_run_chain(&call, ctx->main);
    return call.ret;
}

/* ---- the driver of engine type 1 ------------------------------------------ */

static void *drv_json_create(qscript *owner)
{
    json_script_ctx *ctx = (json_script_ctx *)os_zalloc(sizeof(json_script_ctx));

    if (ctx == NULL)
        return NULL;
    if (json_script_init(ctx) != 0) {
        json_script_free(ctx);
        os_free(ctx);
        return NULL;
    }
    ctx->owner = owner;
    return ctx;
}

static void drv_json_destroy(void *ctx)
{
    if (ctx) {
        json_script_free((json_script_ctx *)ctx);
        os_free(ctx);
    }
}

/* The reason of a refused load, for the caller's error text. */
static int drv_json_loaded(int rc, const char *what, char *err)
{
    if (rc != 0 && err)
        snprintf(err, QSCRIPT_ERR_SIZE, "%s: invalid JSON or unsupported JSON value", what);
    return rc;
}

static int drv_json_load_file(void *ctx, const char *path, char *err)
{
    return drv_json_loaded(json_script_load_file_doc((json_script_ctx *)ctx, path), path ? path : "", err);
}

static int drv_json_load_string(void *ctx, const char *text, char *err)
{
    return drv_json_loaded(json_script_load_string_doc((json_script_ctx *)ctx, text), "string", err);
}

static char *drv_json_get_source(void *ctx)
{
    return json_script_doc_to_json((json_script_ctx *)ctx);
}

static int drv_json_is_loaded(void *ctx)
{
    return 1;
}

static int64_t drv_json_run(void *vctx, char *result)
{
    json_script_ctx *ctx = (json_script_ctx *)vctx;
    char local[JSON_SCRIPT_RESULT_SIZE];
    int ret;

    if (result == NULL)
        result = local;
    result[0] = '\0';
    ctx->result = result;
    ret = json_script_run(ctx);
    ctx->result = NULL;
    if (ctx->interrupted) {
        str_safecopy(result, QSCRIPT_ERR_SIZE, "interrupted");
        return QSCRIPT_INTERRUPTED;
    }
    return result[0] ? -1 : ret;
}

static const qscript_drv drv_json = {
    .type = QSCRIPT_JSON,
    .create = drv_json_create,
    .destroy = drv_json_destroy,
    .load_file = drv_json_load_file,
    .load_string = drv_json_load_string,
    .get_source = drv_json_get_source,
    .is_loaded = drv_json_is_loaded,
    .run = drv_json_run,
};

const qscript_drv *drv_json_init(void)
{
    return &drv_json;
}
