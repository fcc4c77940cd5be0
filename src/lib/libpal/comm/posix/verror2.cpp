/*
 * verror2.cpp - library error codes to POSIX errno values.
 */
#include "libpal/comm/posix/verror2.h"

#include <errno.h>

#include "libpal/env/os_log.h"

// Maps library error codes back to errno values and can store the result in errno. Some codes
// share an errno: -1 and -38 both give EPERM, -252 and -258 both give ENXIO. A trip through both
// mappings may therefore change a value: ENOSYS becomes -37, which comes back as EOPNOTSUPP.
static int verr_2_posix_row(int code)
{
    switch (code) {
    case -1: return EPERM;
    case -38: return EPERM;
    case -102: return ENOENT;
    case -50: return ESRCH;
    case -39: return EINTR;
    case -250: return EIO;
    case -252: return ENXIO;
    case -258: return ENXIO;
    case -42: return E2BIG;
    case -608: return ENOEXEC;
    case -4: return EBADF;
    case -52: return EAGAIN;
    case -8: return ENOMEM;
    case -6: return EFAULT;
    case -138: return EBUSY;
    case -105: return EEXIST;
    case -119: return EXDEV;
    case -103: return ENOTDIR;
    case -127: return EISDIR;
    case -2: return EINVAL;
    case -106: return EMFILE;
    case -36: return ENOTTY;
    case -114: return ETXTBSY;
    case -128: return EFBIG;
    case -152: return ENOSPC;
    case -109: return ESPIPE;
    case -113: return EROFS;
    case -301: return EPIPE;
    case -365: return EDEADLK;
    case -120: return ENAMETOOLONG;
    case -115: return ENOLCK;
    case -125: return ENOTEMPTY;
    case -156: return ELOOP;
    case -304: return ENODATA;
    case -405: return ENONET;
    case -466: return EPROTO;
    case -406: return ENOTUNIQ;
    case -58: return EILSEQ;
    case -438: return ENOTSOCK;
    case -439: return EDESTADDRREQ;
    case -440: return EMSGSIZE;
    case -441: return EPROTOTYPE;
    case -442: return ENOPROTOOPT;
    case -443: return EPROTONOSUPPORT;
    case -444: return ESOCKTNOSUPPORT;
    case -37: return EOPNOTSUPP;
    case -445: return EOPNOTSUPP;
    case -446: return EPFNOSUPPORT;
    case -447: return EAFNOSUPPORT;
    case -448: return EADDRINUSE;
    case -449: return EADDRNOTAVAIL;
    case -450: return ENETDOWN;
    case -451: return ENETUNREACH;
    case -452: return ENETRESET;
    case -453: return ECONNABORTED;
    case -454: return ECONNRESET;
    case -455: return ENOBUFS;
    case -456: return EISCONN;
    case -457: return ENOTCONN;
    case -458: return ESHUTDOWN;
    case -459: return ETOOMANYREFS;
    case -40: return ETIMEDOUT;
    case -461: return ECONNREFUSED;
    case -464: return EHOSTDOWN;
    case -465: return EHOSTUNREACH;
    case -437: return EALREADY;
    case -436: return EINPROGRESS;
    case -121: return ENOMEDIUM;
    case -122: return EMEDIUMTYPE;
    }
    // The errno values above are positive, so -1 marks a code without a row.
    return -1;
}

int verr_2_posix(int code)
{
    int eno;

    // Zero has no row; without this test success would come out as EPERM.
    if (code == 0)
        return 0;
    eno = verr_2_posix_row(code);
    if (eno > 0)
        return eno;
    if (code != -1)
        log_warn("pal", "unkown verrno = %d\n", code);
    // The fallback is not zero, so an unknown failure can't look like success. Positive codes end
    // here too: 5 is logged and gives EPERM.
    return EPERM;
}

int verr_set_errno(int code)
{
    // The mapping runs before errno is stored, because logging an unknown code may itself change
    // errno. Code 0 sets errno to 0.
    int eno = verr_2_posix(code);

    errno = eno;
    return eno;
}
