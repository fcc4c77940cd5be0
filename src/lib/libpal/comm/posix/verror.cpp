/*
 * verror.cpp - POSIX errno values to library error codes, and errno texts.
 */
#include "libpal/comm/posix/verror.h"

#include <errno.h>
#include <string.h>

#include "libpal/env/os_log.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

// Translates errno values into the library's negative codes and into readable text. A switch holds
// the mapping, and the function around it deals with zero and unmapped values. Some errnos share a
// code, so the mapping can't be undone exactly: ERANGE becomes -2, the same as EINVAL. Texts come
// from strerror_r and end up in the caller's buffer or are returned through one kept per thread.
static int os_verr_row(int eno)
{
    switch (eno) {
    case EINVAL: return -2;
    case EDOM: return -2;
    case ERANGE: return -2;
    case EBADF: return -4;
    case EBADFD: return -4;
    case EFAULT: return -6;
    case ENOMEM: return -8;
    case ENOTTY: return -36;
    case ENOSYS: return -37;
    case EPERM: return -38;
    case EACCES: return -38;
    case EINTR: return -39;
    case ERESTART: return -39;
    case ETIMEDOUT: return -40;
    case E2BIG: return -42;
    case EOVERFLOW: return -42;
    case ESRCH: return -50;
    case ECHILD: return -50;
    case EAGAIN: return -52;
    case EILSEQ: return -58;
    case ENOENT: return -102;
    case ENODEV: return -102;
    case ENOTDIR: return -103;
    case EEXIST: return -105;
    case ENFILE: return -106;
    case EMFILE: return -106;
    case ESPIPE: return -109;
    case EROFS: return -113;
    case ETXTBSY: return -114;
    case ENOLCK: return -115;
    case EXDEV: return -119;
    case ENAMETOOLONG: return -120;
    case ENOMEDIUM: return -121;
    case EMEDIUMTYPE: return -122;
    case ENOTEMPTY: return -125;
    case EISDIR: return -127;
    case EFBIG: return -128;
    case EBUSY: return -138;
    case ENOSPC: return -152;
    case EDQUOT: return -152;
    case ELOOP: return -156;
    case EIO: return -250;
    case ENXIO: return -258;
    case EPIPE: return -301;
    case ENODATA: return -304;
    case EDEADLK: return -365;
    case ENONET: return -405;
    case ENOTUNIQ: return -406;
    case EINPROGRESS: return -436;
    case EALREADY: return -437;
    case ENOTSOCK: return -438;
    case EDESTADDRREQ: return -439;
    case EMSGSIZE: return -440;
    case EPROTOTYPE: return -441;
    case ENOPROTOOPT: return -442;
    case EPROTONOSUPPORT: return -443;
    case ESOCKTNOSUPPORT: return -444;
    case EOPNOTSUPP: return -445;
    case EPFNOSUPPORT: return -446;
    case EAFNOSUPPORT: return -447;
    case EADDRINUSE: return -448;
    case EADDRNOTAVAIL: return -449;
    case ENETDOWN: return -450;
    case ENETUNREACH: return -451;
    case ENETRESET: return -452;
    case ECONNABORTED: return -453;
    case ECONNRESET: return -454;
    case ENOBUFS: return -455;
    case EISCONN: return -456;
    case ENOTCONN: return -457;
    case ESHUTDOWN: return -458;
    case ETOOMANYREFS: return -459;
    case ECONNREFUSED: return -461;
    case EHOSTDOWN: return -464;
    case EHOSTUNREACH: return -465;
    case EPROTO: return -466;
    case ENOEXEC: return -608;
    }
    // The codes in the rows are negative, so 1 can't be mistaken for one and tells os_verr_get
    // that nothing matched.
    return 1;
}

int os_verr_get(int eno)
{
    int code;

    // Zero has no row, so without this test success would be logged as unknown and turned into -1.
    if (eno == 0)
        return 0;
    code = os_verr_row(eno);
    if (code <= 0)
        return code;
    log_warn("pal", "unkown eno=%d\n", eno);
    return -1;
}

char *os_errno_cstr(int eno, char *buf, size_t size)
{
    char tmp[256];
    const char *t;

    // With size 0 there is no room even for the terminator, so buf is returned unwritten.
    if (!buf || size == 0)
        return buf;
    if (eno == 0) {
        str_safecopy_trunc(buf, size, "ok");
        return buf;
    }
    // This form of strerror_r returns the address of the text, which may be a constant string and
    // not tmp, so the copy is made from t.
    t = strerror_r(eno, tmp, sizeof(tmp));
    str_safecopy_trunc(buf, size, t ? t : "");
    str_trim(buf);
    if (!buf[0])
        str_sprintf_s(buf, size, "unkown os_errno=%u (0x%x)", (unsigned)eno, (unsigned)eno);
    return buf;
}

const char *os_errno_str(int eno)
{
    // One buffer per thread keeps threads from overwriting each other's text, and static storage
    // keeps it valid after the return.
    static thread_local char text[256];

    if (eno == 0)
        return "ok";
    return strerror_r(eno, text, sizeof(text));
}

const char *os_last_error_str(void)
{
    // errno is read only here, so call this before anything else that may change it.
    return os_errno_str(errno);
}

const char *os_error_str(void)
{
    return os_errno_str(errno);
}
