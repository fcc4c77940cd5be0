/*
 * verror.h - POSIX errno values to library error codes, and errno texts.
 */
#ifndef LIBPAL_COMM_POSIX_VERROR_H
#define LIBPAL_COMM_POSIX_VERROR_H

#include <stddef.h>

/* The library code of a POSIX errno; 0 gives 0, an errno without a mapping
 * logs "unkown eno=%d" at warn and gives -1. */
int os_verr_get(int eno);

/* The system text of eno into buf (bounded by size, always terminated),
 * "ok" for 0, trimmed of white space at both ends; when nothing is left,
 * "unkown os_errno=%u (0x%x)". Returns buf. */
char *os_errno_cstr(int eno, char *buf, size_t size);

/* "ok" for 0, else the system text of eno (in a buffer of the calling
 * thread, overwritten by its next call). */
const char *os_errno_str(int eno);

/* os_errno_str of the current errno. */
const char *os_last_error_str(void);
const char *os_error_str(void);

#endif
