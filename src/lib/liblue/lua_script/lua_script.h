/* lua_script: the Lua script driver of the filter objects (engine 2).
 *
 * Each filter owns one Lua state prepared by luabox_openlibs.  A run sets
 * the filter's string variables, then its typed variables, as Lua globals
 * (u8/u16/u32/u64 as integers, texts as strings, anything else as the
 * variable's text), compiles the script text and calls it.  The verdict is
 * the script's last returned value: a number or a text gives its decimal
 * value (as atol reads the text form, truncated to 32 bits: 1.9 gives 1),
 * true gives 1; nothing, nil, false, tables, functions and other values
 * give 0.  A script that does not compile, raises an error or runs more
 * than LUA_SCRIPT_MAX_STEPS virtual-machine instructions gives -1 with
 * Lua's message in the result text.  A run that the owner interrupts
 * (qscript_interrupt) ends within a thousand instructions, or
 * once the C function it is in returns, and gives QSCRIPT_INTERRUPTED.
 * Globals set by one run stay visible to the next. */
#ifndef LIBLUE_LUA_SCRIPT_LUA_SCRIPT_H
#define LIBLUE_LUA_SCRIPT_LUA_SCRIPT_H

#include <stdint.h>

#include "libpal/qexpr/qscript.h"

/* Instructions a single run may execute before it is stopped. */
#define LUA_SCRIPT_MAX_STEPS 20000000

/* The driver's context. */
typedef struct drv_lua_ctx {
    qscript *qs;          /* the owning filter object (its variables) */
    struct lua_State *L;  /* the filter's Lua state */
    char *text;           /* the script text (os_malloc), or NULL */
    uint64_t steps;       /* instructions counted in the current run */
    uint64_t max_steps;   /* the limit of one run */
    int interrupted;      /* the current run was ended by its owner's interrupt */
} drv_lua_ctx;

/* A new context with a prepared state; NULL when the state cannot be made. */
void *drv_lua_create(qscript *qs);
/* Frees the text, closes the state and frees the context. */
void drv_lua_destroy(void *ctx);
/* Keeps the whole file as the script text: 0, or -1 when it cannot be
 * read (the previous text is dropped either way). */
int drv_lua_load_file(void *ctx, const char *path, char *err);
/* Keeps a copy of text: 0 (-1 when memory runs out). */
int drv_lua_load_string(void *ctx, const char *text, char *err);
/* A copy of the script text (os_free), or NULL. */
char *drv_lua_get_source(void *ctx);
/* 1 when a script text is held. */
int drv_lua_is_loaded(void *ctx);
/* One run (see above): the verdict, or -1 with the reason in result. */
int64_t drv_lua_script_run(void *ctx, char *result);

/* Sets the instruction limit of ctx's runs (tests); 0 restores the default. */
void drv_lua_set_max_steps(void *ctx, uint64_t steps);

/* The driver table (type 2). */
const qscript_drv *drv_lua_init(void);

#endif
