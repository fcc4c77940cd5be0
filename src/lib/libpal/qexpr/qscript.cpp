/* qscript: filter objects and the script-driver registry (see qscript.h).
 *
 * Every operation dispatches on the engine type: 0 calls the qexpr rule set
 * directly, 1 and 2 call the registered driver with the engine context, and
 * any other type takes the operation's failure value. */
#include "libpal/qexpr/qscript.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_exe.h"
#include "libpal/qexpr/qexpr.h"

// Gives three filter engines one interface: an object is opened for an engine type, gets macros
// and variables, is loaded from a file or a string, and is then run. The qscript object holds what
// the engines share, such as variables, macros, options and the interrupt time, while ctx holds
// the engine's own state. Variables have to be set before a qexpr text is loaded, because its
// loader refuses rules on undeclared names. An interrupt is a point in time read and written
// atomically, and qscript_run looks at it before it starts the engine.
#define TAG "pal"

/* Filled once at start-up, before any thread opens a filter.  Slot 0 stays
 * empty: engine 0 is called directly. */
static const qscript_drv *qscript_drivers[QSCRIPT_TYPES];

void qscript_reg_driver(const qscript_drv *drv)
{
    if (!OS_ASSERT_TXT(TAG, drv != NULL, "drv!=NULL"))
        return;
    if (!OS_ASSERT_TXT(TAG, drv->type >= 0 && drv->type < QSCRIPT_TYPES, "drv->type < QSCRIPT_TYPES"))
        return;
    // The pointer is stored, not the struct, so the driver has to outlive its use. A second
    // registration for the same type replaces the first.
    qscript_drivers[drv->type] = drv;
}

/* The driver of an engine type 1 or 2, or NULL. */
static const qscript_drv *qscript_drv_of(int type)
{
    // Keeps the index within the table for whatever type a caller passes. The result is also NULL
    // when no driver was registered, so callers test it before use.
    if (type != QSCRIPT_JSON && type != QSCRIPT_LUA)
        return NULL;
    return qscript_drivers[type];
}

static bool qscript_ends_with(const char *name, const char *ext)
{
    size_t n = strlen(name), e = strlen(ext);
    // The length test keeps the pointer from going before the start of a short name. For "a.LUA"
    // and ".lua", n is 5 and e is 4, so the comparison starts at offset 1 and ignores case.
    return n >= e && strcasecmp(name + n - e, ext) == 0;
}

int qscript_type_by_ext(const char *name)
{
    if (name == NULL)
        return QSCRIPT_QEXPR;
    if (qscript_ends_with(name, ".json"))
        return QSCRIPT_JSON;
    if (qscript_ends_with(name, ".lua"))
        return QSCRIPT_LUA;
    return QSCRIPT_QEXPR;
}

/* Frees everything of the object but the engine context. */
static void qscript_release(qscript *qs)
{
    // Also used for an object that qscript_open could not finish, so it must cope with whatever
    // has been set up by then.
    dict_free(qs->macros);
    str_map_exit(&qs->vars);
    str_map_exit(&qs->tvars);
    str_vector_clear(&qs->names);
    os_free(qs);
}

qscript *qscript_open(int type)
{
    const qscript_drv *drv = NULL;
    qscript *qs;

    // The driver is checked before anything is allocated, so an engine that is not registered
    // costs no clean-up.
    if (type != QSCRIPT_QEXPR) {
        drv = qscript_drv_of(type);
        if (drv == NULL || drv->create == NULL)
            return NULL;
    }
    qs = (qscript *)os_zalloc(sizeof(qscript));
    if (qs == NULL)
        return NULL;
    str_map_init(&qs->vars, 0);
    str_map_init(&qs->tvars, 0);
    str_vector_init(&qs->names, 0);
    qs->macros = dict_new(DICT_F_KEY_COPY | DICT_F_VAL_TEXT);
    qs->debug = 0;
    qs->ignore_case = 1;
    // Makes the first qscript_set_vars call fill the variable map from scratch.
    qs->vars_reset = 1;
    qs->type = type;
    if (qs->macros == NULL) {
        qscript_release(qs);
        return NULL;
    }
    // Created last, because the engine receives the object and should find its maps and defaults
    // in place.
    qs->ctx = drv ? drv->create(qs) : (void *)qexpr_new(qs);
    if (qs->ctx == NULL) {
        qscript_release(qs);
        return NULL;
    }
    return qs;
}

int qscript_close(qscript *qs)
{
    if (qs == NULL)
        return 0;
    // The engine context goes first: it was created with a pointer to this object, which therefore
    // has to exist until the context is gone.
    if (qs->type == QSCRIPT_QEXPR) {
        qexpr_free((qexpr *)qs->ctx);
    } else {
        const qscript_drv *drv = qscript_drv_of(qs->type);
        if (drv && drv->destroy)
            drv->destroy(qs->ctx);
    }
    qscript_release(qs);
    return 0;
}

int qscript_set_macro(qscript *qs, const char *name, const char *value)
{
    if (qs == NULL)
        return -1;
    return dict_set(qs->macros, name, (void *)value);
}

int qscript_set_macros(qscript *qs, const char *text)
{
    str_vector lines;

    if (qs == NULL || text == NULL)
        return -1;
    str_vector_init(&lines, STR_VEC_UNIQUE | STR_VEC_SKIP_EMPTY);
    if (str_vector_split(text, "\n", &lines) != 0) {
        str_vector_clear(&lines);
        return -1;
    }
    for (uint64_t i = 0; i < lines.count; i++) {
        char *line = lines.items[i];
        // The line is split at its first '=', so "a=b=c" defines a as "b=c". A line without '='
        // defines a macro with an empty value.
        char *eq = strchr(line, '=');
        if (eq)
            *eq = 0;
        qscript_set_macro(qs, line, eq ? eq + 1 : "");
    }
    // The names and values passed on point into these lines, so this relies on the dictionary
    // having made its own copies.
    str_vector_clear(&lines);
    return 0;
}

int qscript_dump_macro(qscript *qs)
{
    const char *name;
    void *value;

    if (qs == NULL)
        return 0;
    // dict_next returns the position to go on from, and a result of 0 or less ends the walk.
    for (int i = dict_next(qs->macros, 0, &name, &value); i > 0; i = dict_next(qs->macros, i, &name, &value))
        log_dbg(TAG, "%s=%s\n", name, value ? (const char *)value : "UNDEF");
    return 0;
}

int qscript_set_var(qscript *qs, const char *name, qexpr_value *value)
{
    if (qs == NULL)
        return 0;
    // A NULL name adds nothing; it sorts the map, as the closing call after a series of additions.
    if (name == NULL) {
        str_map_sort(&qs->tvars);
        return 0;
    }
    str_vector_add(&qs->names, name);
    str_map_add(&qs->tvars, name, value);
    return 0;
}

int qscript_set_vars(qscript *qs, ...)
{
    va_list ap;
    const char *name;

    if (qs == NULL)
        return 0;
    // The arguments are pairs of name and value, ended by a NULL name. Just the names are tested,
    // so a NULL value does not end the list. The end mark has to be passed as (const char *)NULL,
    // since a bare NULL may not have the width of a pointer in a variable argument list.
    va_start(ap, qs);
    if (qs->vars_reset) {
        str_map_clear(&qs->vars);
        while ((name = va_arg(ap, const char *)) != NULL)
            str_map_add(&qs->vars, name, va_arg(ap, const char *));
        str_map_sort(&qs->vars);
        // From now on calls go through str_map_set and leave the other variables in place.
        qs->vars_reset = 0;
    } else {
        while ((name = va_arg(ap, const char *)) != NULL)
            str_map_set(&qs->vars, name, va_arg(ap, const char *));
    }
    va_end(ap);
    return 0;
}

int qscript_set_var_proc(qscript *qs, qexpr_var_proc proc, void *arg)
{
    if (qs) {
        qs->var_proc = proc;
        qs->var_arg = arg;
    }
    return 0;
}

int qscript_set_debug(qscript *qs, uint32_t flag)
{
    if (qs)
        qs->debug = flag;
    return 0;
}

int qscript_set_ignore_case(qscript *qs, uint32_t flag)
{
    if (qs)
        qs->ignore_case = flag;
    return 0;
}

int qscript_set_no_include(qscript *qs, uint32_t flag)
{
    // The context may be cast to qexpr for type 0 alone; for the other engines the option does not
    // exist and the call fails.
    if (qs == NULL || qs->type != QSCRIPT_QEXPR)
        return -1;
    return qexpr_set_no_include((qexpr *)qs->ctx, flag);
}

void *qscript_get_ctx(qscript *qs)
{
    return qs ? qs->ctx : NULL;
}

int qscript_load(qscript *qs, const char *path, char *err)
{
    const qscript_drv *drv;

    if (qs == NULL)
        return -1;
    if (qs->type == QSCRIPT_QEXPR)
        return qexpr_load_file((qexpr *)qs->ctx, path, err);
    drv = qscript_drv_of(qs->type);
    // A missing driver or function gives -1 and leaves err as it was, so a caller that prints err
    // should clear it first.
    return drv && drv->load_file ? drv->load_file(qs->ctx, path, err) : -1;
}

int qscript_load_str(qscript *qs, const char *text, char *err)
{
    const qscript_drv *drv;

    if (qs == NULL)
        return -1;
    if (qs->type == QSCRIPT_QEXPR)
        return qexpr_load_str((qexpr *)qs->ctx, text, err);
    drv = qscript_drv_of(qs->type);
    return drv && drv->load_string ? drv->load_string(qs->ctx, text, err) : -1;
}

char *qscript_get_source(qscript *qs)
{
    const qscript_drv *drv;

    if (qs == NULL)
        return NULL;
    if (qs->type == QSCRIPT_QEXPR)
        return qexpr_dump_rules_str((qexpr *)qs->ctx);
    drv = qscript_drv_of(qs->type);
    return drv && drv->get_source ? drv->get_source(qs->ctx) : NULL;
}

uint8_t qscript_is_loaded(qscript *qs)
{
    const qscript_drv *drv;

    if (qs == NULL)
        return 0;
    if (qs->type == QSCRIPT_QEXPR)
        return qexpr_main_rule_count((qexpr *)qs->ctx) > 0;
    drv = qscript_drv_of(qs->type);
    // The != 0 matters because the result is one byte: a driver result of 256 would otherwise be
    // cut to 0.
    return drv && drv->is_loaded ? drv->is_loaded(qs->ctx) != 0 : 0;
}

int qscript_set_rule_mode(qscript *qs, uint32_t mode)
{
    if (qs == NULL || qs->type != QSCRIPT_QEXPR)
        return -1;
    return qexpr_set_rule_mode((qexpr *)qs->ctx, mode);
}

void qscript_interrupt_after(qscript *qs, uint32_t ms)
{
    uint64_t at = os_mono_ms() + ms;
    uint64_t was;

    if (qs == NULL)
        return;
    at = at ? at : 1; /* 0 means none */
    // If another thread changes the time first, the failed exchange puts the new value in was and
    // the loop decides again. With 5000 stored, a request for 7000 changes nothing and one for
    // 3000 replaces it.
    was = __atomic_load_n(&qs->interrupt_ms, __ATOMIC_ACQUIRE);
    /* an earlier interrupt stays */
    while ((was == 0 || at < was) &&
           !__atomic_compare_exchange_n(&qs->interrupt_ms, &was, at, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
    }
}

void qscript_interrupt(qscript *qs)
{
    // A delay of 0 stores the current time, and qscript_interrupted compares with >=, so it takes
    // effect at once.
    qscript_interrupt_after(qs, 0);
}

int qscript_interrupted(const qscript *qs)
{
    uint64_t at = qs ? __atomic_load_n(&qs->interrupt_ms, __ATOMIC_ACQUIRE) : 0;

    return at != 0 && os_mono_ms() >= at ? 1 : 0;
}

int64_t qscript_run(qscript *qs, char *result)
{
    const qscript_drv *drv;

    if (qs == NULL)
        return -1;
    // This is the one check made here; an engine that should stop in mid-run has to ask
    // qscript_interrupted itself.
    if (qscript_interrupted(qs)) {
        if (result)
            snprintf(result, QSCRIPT_ERR_SIZE, "interrupted");
        return QSCRIPT_INTERRUPTED;
    }
    // The result is narrowed to a signed byte, so 255 comes back as -1 while 1 stays 1. The qexpr
    // engine writes no text to result.
    if (qs->type == QSCRIPT_QEXPR)
        return (int8_t)qexpr_filter_drop((qexpr *)qs->ctx, qs->var_proc, qs->var_arg);
    drv = qscript_drv_of(qs->type);
    return drv && drv->run ? drv->run(qs->ctx, result) : -1;
}

int qscript_check_once(int type, int is_file, const char *source, const char *const *names, char *err)
{
    char result[QSCRIPT_ERR_SIZE];
    qscript *qs;
    int rc;

    if (err)
        err[0] = 0;
    // For a file the extension decides and the type argument is ignored.
    if (is_file)
        type = qscript_type_by_ext(source);
    qs = qscript_open(type);
    if (qs == NULL) {
        if (err)
            snprintf(err, QSCRIPT_ERR_SIZE, "qscript_open failed");
        return -1;
    }
    // Declares the names with empty values before the load, so that rules naming them are
    // accepted. The first call fills the map and the later ones go through str_map_set.
    for (const char *const *n = names; n && *n; n++)
        qscript_set_vars(qs, *n, "", (const char *)NULL);
    if (source == NULL)
        rc = -1;
    else
        rc = is_file ? qscript_load(qs, source, err) : qscript_load_str(qs, source, err);
    if (rc == 0) {
        result[0] = 0;
        // The outcome of the run is the return value, so a result other than 0 need not mean a
        // faulty source. The local buffer gives the engine a place for its message when the caller
        // passes no err.
        rc = (int)qscript_run(qs, err ? err : result);
    } else {
        rc = -1;
    }
    qscript_close(qs);
    return rc;
}

int qscript_check_file(const char *path, const char *const *names, char *err)
{
    // The type passed here has no effect, because is_file is 1 and the extension of path picks the
    // engine.
    return qscript_check_once(QSCRIPT_QEXPR, 1, path, names, err);
}
