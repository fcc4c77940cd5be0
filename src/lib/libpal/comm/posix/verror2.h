/*
 * verror2.h - library error codes to POSIX errno values.
 */
#ifndef LIBPAL_COMM_POSIX_VERROR2_H
#define LIBPAL_COMM_POSIX_VERROR2_H

/* The POSIX errno of a library code: 0 gives 0; -1, and (after the warn
 * line "unkown verrno = %d") any code without a mapping, give EPERM. */
int verr_2_posix(int code);

/* Sets errno to verr_2_posix(code) and returns it. */
int verr_set_errno(int code);

#endif
