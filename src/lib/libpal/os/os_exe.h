/* os_exe.h -- executable, directory and environment functions.
 *
 * For now: the assertion hook and the assertion macros. An assertion that
 * fails logs "expr[%s]: assert failed\n" at err through the log call, passes
 * the log call's result through os_assert_break (the place for a debugger
 * breakpoint) and the program goes on.
 */
#ifndef LIBPAL_OS_OS_EXE_H
#define LIBPAL_OS_OS_EXE_H

#include "liblog/log2.h"

/* Returns v. Every failed assertion passes through here. */
int os_assert_break(int v);

/* Evaluates to 1 when cond holds; otherwise logs text as the failed
 * expression and evaluates to 0. */
#define OS_ASSERT_TXT(tag, cond, text)                                                   \
    ((cond) ? 1                                                                          \
            : (os_assert_break(LOG2(LOG2_ERR, (tag), "expr[%s]: assert failed\n", (text))), \
               0))

#define OS_ASSERT(tag, expr) OS_ASSERT_TXT(tag, expr, #expr)

#endif
