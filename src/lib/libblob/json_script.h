/* json_script.h -- the json_script filter language.
 *
 * A script is JSON, loaded into blobmsg form (blobmsg_json.h) and run once
 * per record against the variables of its owner filter (qscript.h). Every
 * command and expression is an array whose first element is its name; an
 * array whose first element is not a string is a block whose elements run
 * in turn.
 *
 * Commands:
 *   ["if", cond, then-block, else-block?]   cond > 0 then, 0 else, < 0 none
 *   ["case", var, {"value": block, ...}]    the block whose key equals var
 *   ["return", "N"]                         ends the run with atol("N");
 *                                           without a string: nothing
 *   ["include", "file.json"]                runs the file (loaded once)
 *   [op, var, value]                        an expression used as command
 *   [name, "text", ...]                     outside command: every argument
 *                                           a string, %var% expanded, then
 *                                           the command callback
 * Expressions (1 true, 0 false, negative error):
 *   ["has", var] / ["has", [var, ...]]      1 when (any) var has a value
 *   ["and", e...] ["or", e...] ["not", e]
 *   [op, var, "v"] / [op, var, ["v", ...]]  qexpr operator op (qexpr.h),
 *                                           compared as text
 *
 * Variables come from the owner's string variables, then its typed
 * variables (texts as they are, numbers in decimal), then the variable
 * callback. Structural errors and missing variables go to the error
 * callback; the default one copies the message into the run's result
 * buffer, so the filter's run answers -1.
 *
 * A run whose owner has been interrupted (qscript_interrupt, from any
 * thread) ends before its next command or expression, as "return" would
 * end it; its driver's run then gives QSCRIPT_INTERRUPTED.
 *
 * A context is run by one thread at a time; contexts of different filters
 * may run at the same time (the run counter is atomic).
 */
#ifndef LIBBLOB_JSON_SCRIPT_H
#define LIBBLOB_JSON_SCRIPT_H

#include <stdint.h>

#include "libblob/blobmsg.h"
#include "libpal/basic/avl.h"
#include "libpal/qexpr/qscript.h"

/* Size of the result buffer and of the default command log line. */
#define JSON_SCRIPT_RESULT_SIZE 4096

/* One loaded script file: one allocation holding the script attribute. */
typedef struct json_script_file {
    struct json_script_file *next; /* next file of the chain */
    uint32_t seq;                  /* number of the run that last ran it */
    struct blob_attr data[];       /* the script: an unnamed blobmsg value */
} json_script_file;

typedef struct json_script_ctx json_script_ctx;

struct json_script_ctx {
    qscript *owner;          /* variables and flags, or NULL */
    json_script_file *main;  /* the main script, or NULL */
    avl *files;              /* included files: name -> chain */
    struct blob_buf buf;     /* arguments of outside commands; loading */
    char *result;            /* JSON_SCRIPT_RESULT_SIZE bytes during a run */

    /* Outside command: name and the array of expanded argument strings. */
    void (*handle_command)(json_script_ctx *ctx, const char *name, struct blob_attr *args);
    /* Not used by the engine; the default answers -1. */
    int (*handle_expr)(json_script_ctx *ctx, const char *name, struct blob_attr *expr);
    /* A variable's value after the owner's variables, or NULL (default). */
    const char *(*handle_var)(json_script_ctx *ctx, const char *name);
    /* The script file of an include (default: load that JSON file). */
    json_script_file *(*handle_file)(json_script_ctx *ctx, const char *name);
    /* A structural error at attr (default: message into result). */
    void (*handle_error)(json_script_ctx *ctx, const char *msg, struct blob_attr *attr);

    char numbuf[24];         /* decimal text of a typed number variable */
    uint8_t interrupted;     /* the last run was ended by its owner's interrupt */
};

/* Creates the file map and installs a default for every callback not set.
 * Zero-fill ctx first. 0, or -1 when the map cannot be made. */
int json_script_init(json_script_ctx *ctx);

/* Frees the main chain, every chain of the file map, the map and the build
 * buffer (ctx itself is the caller's). */
void json_script_free(json_script_ctx *ctx);

/* Loads a script from the JSON file name (from_file) or the JSON text name
 * into a new file (os_free). NULL when the JSON cannot be read or holds a
 * value the engine cannot hold (null, floating-point): such a script is
 * refused whole. */
json_script_file *json_script_load_blob(json_script_ctx *ctx, const char *name, int from_file);

/* Makes the file / text the main script (the previous one is freed). 0, or
 * -1 when it cannot be loaded (the previous main script stays). */
int json_script_load_file_doc(json_script_ctx *ctx, const char *path);
int json_script_load_string_doc(json_script_ctx *ctx, const char *text);

/* The main script as indented JSON text (os_free), or NULL without one. */
char *json_script_doc_to_json(json_script_ctx *ctx);

/* Runs the main script once: the value of the "return" that ended it, else
 * 0 (also without a main script, and for a run its owner's interrupt
 * ended, which sets ctx->interrupted). */
int json_script_run(json_script_ctx *ctx);

/* The script driver of engine type 1 for the filter objects. */
const qscript_drv *drv_json_init(void);

#endif
