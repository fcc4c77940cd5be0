/* qscript: filter objects and the script-driver registry.
 *
 * Every record filter of the system is a qscript: an object that holds named
 * variables and macros, loads one filter text (from a file or from memory)
 * and runs it against the current values of its variables.  A run returns an
 * integer; nonzero means the record is dropped.  The engine is chosen when
 * the object is made: 0 qexpr rules (called directly), 1 json_script, 2 Lua.
 * Engines 1 and 2 plug in through a script driver (qscript_drv) registered
 * at start-up (liblue_init); until one is registered, objects of its type
 * cannot be opened.
 *
 * Variables are borrowed: the maps keep the caller's name, value and
 * qexpr_value pointers, which must stay valid while the object is used.
 * Macros are copied.  A qscript has no lock: one thread sets its variables
 * and runs it; only qscript_interrupt and qscript_interrupt_after may
 * come from another thread. */
#ifndef LIBPAL_QEXPR_QSCRIPT_H
#define LIBPAL_QEXPR_QSCRIPT_H

#include <stdint.h>

#include "libpal/hash/dict.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/val_type.h"

/* Engine types. */
#define QSCRIPT_QEXPR 0
#define QSCRIPT_JSON  1
#define QSCRIPT_LUA   2
#define QSCRIPT_TYPES 3

/* Size of the error and result texts handed to load and run. */
#define QSCRIPT_ERR_SIZE 4096

/* A typed filter variable (caller-owned).  type is VAL_TYPE_U8, _U16, _U32,
 * _U64 (the number in the low bits of its width) or VAL_TYPE_STR / _STR2
 * (value.str). */
typedef struct qexpr_value {
    uint32_t type;
    union {
        uint64_t num;
        const char *str;
    } value;
    const char *text; /* the value written as text, or NULL */
} qexpr_value;

/* Variable callback of the qexpr engine: fills *out for name and returns 0
 * or more, or a negative value when the name cannot be read. */
typedef int (*qexpr_var_proc)(const char *name, qexpr_value *out, void *arg);

typedef struct qscript {
    qexpr_var_proc var_proc; /* NULL after open: the maps below are used */
    void *var_arg;
    str_map vars;       /* string variables: name -> value text (borrowed) */
    str_map tvars;      /* typed variables: name -> qexpr_value * (borrowed) */
    str_vector names;   /* the typed variables' names, in declaration order */
    dict *macros;       /* macro name -> value text (copies) */
    uint32_t debug;     /* 0 after open: trace each evaluated rule */
    uint32_t ignore_case; /* 1 after open: compare texts without case */
    uint32_t vars_reset;  /* 1 until the first qscript_set_vars */
    int32_t type;         /* QSCRIPT_QEXPR, _JSON or _LUA */
    void *ctx;            /* the qexpr rule set, or the driver's context */
    uint64_t interrupt_ms; /* runs end from this os_mono_ms on; 0: none (atomic) */
} qscript;

/* What a run gives once an interrupt has ended it: below every
 * verdict an engine gives (they fit in 32 bits), and nonzero, so a caller
 * that does not look for it drops the record. */
#define QSCRIPT_INTERRUPTED INT64_MIN

/* A script driver: the operations of one engine type (1 or 2). */
typedef struct qscript_drv {
    int32_t type;
    void *(*create)(qscript *qs);
    void (*destroy)(void *ctx);
    int (*load_file)(void *ctx, const char *path, char *err);
    int (*load_string)(void *ctx, const char *text, char *err);
    char *(*get_source)(void *ctx);  /* new text, freed by the caller */
    int (*is_loaded)(void *ctx);
    int64_t (*run)(void *ctx, char *result); /* result: QSCRIPT_ERR_SIZE bytes */
} qscript_drv;

/* Registers drv in the slot of its type (filled once at start-up).  A NULL
 * table, or a type outside 0..2, is an assertion failure and stores
 * nothing. */
void qscript_reg_driver(const qscript_drv *drv);

/* 1 for a name ending in ".json", 2 for ".lua" (any case), else 0. */
int qscript_type_by_ext(const char *name);

/* A new filter object of the engine type, or NULL for an unknown type, an
 * unregistered driver or a failed engine context. */
qscript *qscript_open(int type);

/* Frees the object with its macros, maps, names and engine context. 0. */
int qscript_close(qscript *qs);

/* Sets one macro (copies); the dictionary's result. */
int qscript_set_macro(qscript *qs, const char *name, const char *value);

/* One macro per line ("name=value", or "name" for an empty value; repeated
 * and empty lines are skipped).  0, or -1 when no list can be made. */
int qscript_set_macros(qscript *qs, const char *text);

/* Logs every macro as "name=value" at the debug level. 0. */
int qscript_dump_macro(qscript *qs);

/* Declares a typed variable (the first record of a name stays); a NULL name
 * sorts the typed variables for lookups (call once after declaring). 0. */
int qscript_set_var(qscript *qs, const char *name, qexpr_value *value);

/* Sets string variables from a NULL-ended list of name, value pairs.  The
 * first call after open replaces the whole set; later calls replace the
 * value of each named variable (adding new names).  0. */
int qscript_set_vars(qscript *qs, ...);

int qscript_set_var_proc(qscript *qs, qexpr_var_proc proc, void *arg);
int qscript_set_debug(qscript *qs, uint32_t flag);
int qscript_set_ignore_case(qscript *qs, uint32_t flag);

/* Engine 0: with flag 1 later loads refuse texts holding an "include"
 * command (qexpr_set_no_include). 0; -1 for other engines. */
int qscript_set_no_include(qscript *qs, uint32_t flag);

/* The engine context (the qexpr rule set for engine 0). */
void *qscript_get_ctx(qscript *qs);

/* Loads a filter file / text; 0 on success, else nonzero with the reason in
 * err (QSCRIPT_ERR_SIZE bytes).  For engine 0 a file that cannot be read
 * loads nothing and gives 0. */
int qscript_load(qscript *qs, const char *path, char *err);
int qscript_load_str(qscript *qs, const char *text, char *err);

/* The loaded filter as a new text (os_free), or NULL. */
char *qscript_get_source(qscript *qs);

/* 1 when a filter is loaded (engine 0: at least one main rule). */
uint8_t qscript_is_loaded(qscript *qs);

/* Combining mode of engine 0 (1 "and", 0 "or"); -1 for other engines. */
int qscript_set_rule_mode(qscript *qs, uint32_t mode);

/* Runs the filter once: 0 keeps the record, nonzero drops it; -1 for an
 * unknown engine; QSCRIPT_INTERRUPTED when an interrupt ended the run or
 * came before it.  result (QSCRIPT_ERR_SIZE bytes) receives the error
 * text of a failed run. */
int64_t qscript_run(qscript *qs, char *result);

/* From ms milliseconds on (os_mono_ms), the run of qs in progress ends at
 * its engine's next step (a thousand Lua instructions, a json_script
 * command) and every later run gives QSCRIPT_INTERRUPTED at once, without
 * running the filter: for the owner's stop, which gives its filter a
 * bound, from any thread. A run inside a call that its engine does not
 * step through (a Lua C function that waits) ends only once that call
 * returns. An earlier interrupt stays; there is no way back, the object
 * is only closed afterwards. */
void qscript_interrupt_after(qscript *qs, uint32_t ms);

/* qscript_interrupt_after(qs, 0): from now on. */
void qscript_interrupt(qscript *qs);

/* 1 once an interrupt has come (its time has passed), else 0. Reads the
 * clock only when one was asked. Any thread. */
int qscript_interrupted(const qscript *qs);

/* One-shot check: opens an object of type (or, with is_file, of the type of
 * the source's extension), declares each name of the NULL-ended names list
 * as a string variable "", loads the file or text and runs it once.  The run
 * result, or -1 (reason in err) when the object cannot be opened or the
 * load fails. */
int qscript_check_once(int type, int is_file, const char *source, const char *const *names, char *err);

/* qscript_check_once(0, 1, path, names, err). */
int qscript_check_file(const char *path, const char *const *names, char *err);

#endif
