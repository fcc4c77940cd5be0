/*
 * verrmsg.cpp - error code messages, error records and id/name tables.
 */
#include "libpal/comm/verrmsg.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "libpal/env/os_log.h"
#include "libpal/string/str_safe.h"

// Turns library error codes into messages, fills and copies error records, and translates between
// ids and names in tables the caller supplies. Both record setters share one fill routine, and
// reading a record's message prefers the text stored in it, then this table's message for its
// code, then a fixed string. The two id-based functions share one row search, while the search by
// name scans the rows itself. Nothing here takes a lock, so callers that share a record or a
// writable id table must serialize access to it.
const verr_row verr_table[] = {
    {"Success.", 0},
    {"General failure - DON'T USE THIS!!!.", -1},
    {"Invalid parameter.", -2},
    {"Invalid magic or cookie.", -3},
    {"Invalid handle.", -4},
    {"Failed to lock the address range.", -5},
    {"Invalid memory pointer.", -6},
    {"Failed to patch the IDT.", -7},
    {"Memory allocation failed.", -8},
    {"Already loaded.", -9},
    {"Permission denied.", -10},
    {"Version mismatch.", -11},
    {"The request function is not implemented.", -12},
    {"Invalid flags was given.", -13},
    {"Not equal.", -18},
    {"The specified path does not point at a symbolic link.", -19},
    {"Failed to allocate temporary memory.", -20},
    {"Invalid file mode mask (RTFMODE).", -21},
    {"Incorrect call order.", -22},
    {"There is no TLS (thread local storage) available for storing the current thread.", -23},
    {"Failed to set the TLS (thread local storage) entry which points to our thread structure.", -24},
    {"Not able to allocate contiguous memory.", -26},
    {"No memory available for page table or page directory.", -27},
    {"Already initialized.", -28},
    {"The specified thread is dead.", -29},
    {"The specified thread is not waitable.", -30},
    {"Pagetable not present.", -31},
    {"Invalid context. Typically an API was used by the wrong thread.", -32},
    {"The per process timer is busy.", -33},
    {"Address conflict.", -34},
    {"Unresolved (unknown) host platform error.", -35},
    {"Invalid function.", -36},
    {"Not supported.", -37},
    {"Access denied.", -38},
    {"Call interrupted.", -39},
    {"Timeout.", -40},
    {"Buffer too small to save result.", -41},
    {"Data size overflow.", -42},
    {"Max threads number reached.", -43},
    {"Max process number reached.", -44},
    {"The recipient process has refused the signal.", -45},
    {"A signal is already pending.", -46},
    {"The signal being posted is not correct.", -47},
    {"The state changed. This is a generic error message and needs a context to make sense.", -48},
    {"Error while parsing UUID string.", -49},
    {"The specified process was not found.", -50},
    {"The process specified to a non-block wait had not exited.", -51},
    {"Retry the operation.", -52},
    {"Generic parse error.", -53},
    {"Value out of range.", -54},
    {"A numeric conversion encountered a value which was too big for the target.", -55},
    {"The number begin converted (string) contained no digits.", -56},
    {"Encountered a '-' during conversion to an unsigned value.", -57},
    {"Error while characters translation (unicode and so).", -58},
    {"Encountered unicode code point which is reserved for use as endian indicator (0xffff or 0xfffe).", -59},
    {"Encountered unicode code point in the surrogate range (0xd800 to 0xdfff).", -60},
    {"A string claiming to be UTF-8 is incorrectly encoded.", -61},
    {"A string claiming to be in UTF-16 is incorrectly encoded.", -62},
    {"Encountered a unicode code point which cannot be represented as UTF-16.", -63},
    {"Got an out of memory condition trying to allocate a string.", -64},
    {"Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string.", -65},
    {"Get an out of memory condition trying to allocate a code point array.", -66},
    {"Can't free the memory because it's used in mapping.", -67},
    {"The timer can't be started because it's already active.", -68},
    {"The timer can't be stopped because it's already suspended.", -69},
    {"The operation was cancelled by the user (copy) or another thread (local ipc).", -70},
    {"Failed to initialize a memory object. Exactly what this means is OS specific.", -71},
    {"Out of memory condition when allocating memory with low physical backing.", -72},
    {"Out of memory condition when allocating physical memory (without mapping).", -73},
    {"The address (virtual or physical) is too big.", -74},
    {"Failed to map a memory object.", -75},
    {"Trailing characters.", -76},
    {"Trailing spaces.", -77},
    {"Generic not found error.", -78},
    {"Generic invalid state error.", -79},
    {"Generic out of resources error.", -80},
    {"No more handles available, too many open handles.", -81},
    {"Preemption is disabled. The requested operation can only be performed when preemption is enabled.", -82},
    {"End of string.", -83},
    {"A page count is out of range.", -84},
    {"Generic object destroyed status.", -85},
    {"Generic dangling objects status.", -86},
    {"Invalid Base64 encoding.", -87},
    {"Return instigated by a callback or similar.", -88},
    {"Authentication failure.", -89},
    {"Not a power of two.", -90},
    {"Status code, typically given as a parameter, that isn't supposed to be used.", -91},
    {"Concurrent access to the object is not allowed.", -92},
    {"The caller does not have a reference to the object. This status is used when two threads is caught sharing the same object reference.", -93},
    {"Generic no change error.", -95},
    {"Out of memory condition when allocating executable memory.", -96},
    {"The alignment is not supported.", -97},
    {"Duplicate something.", -98},
    {"Something is missing.", -99},
    {"Unresolved (unknown) file i/o error.", -100},
    {"File/Device open failed.", -101},
    {"File not found.", -102},
    {"Path not found.", -103},
    {"Invalid (malformed) file/path name.", -104},
    {"The object in question already exists.", -105},
    {"Too many open files.", -106},
    {"Seek error.", -107},
    {"Seek below file start.", -108},
    {"Trying to seek on device.", -109},
    {"Reached the end of the file.", -110},
    {"Generic file read error.", -111},
    {"Generic file write error.", -112},
    {"Write protect error.", -113},
    {"Sharing violation, file is being used by another process.", -114},
    {"Unable to lock a region of a file.", -115},
    {"File access error, another process has locked a portion of the file.", -116},
    {"File or directory can't be created.", -117},
    {"Directory can't be deleted.", -118},
    {"Can't move file to another disk.", -119},
    {"The filename or extension is too long.", -120},
    {"Media not present in drive.", -121},
    {"The type of media was not recognized. Not formatted?.", -122},
    {"Can't unlock - region was not locked.", -123},
    {"Unrecoverable error: lock was lost.", -124},
    {"Can't delete directory with files.", -125},
    {"A directory operation was attempted on a non-directory object.", -126},
    {"A non-directory operation was attempted on a directory object.", -127},
    {"Tried to grow a file beyond the limit imposed by the process or the filesystem.", -128},
    {"No pending request the aio context has to wait for completion.", -129},
    {"The request could not be canceled or prepared for another transfer because it is still in progress.", -130},
    {"The request could not be canceled because it already completed.", -131},
    {"The I/O context couldn't be destroyed because there are still pending requests.", -132},
    {"The requests couldn't be submitted because that would exceed the capacity of the context.", -133},
    {"The request was canceled.", -134},
    {"The request wasn't submitted so it can't be canceled.", -135},
    {"A request was not prepared and thus could not be submitted.", -136},
    {"Not all requests could be submitted due to resource shortage.", -137},
    {"Device or resource is busy.", -138},
    {"A file operation was attempted on a non-file object.", -139},
    {"A non-file operation was attempted on a file object.", -140},
    {"Unexpected filesystem object type.", -141},
    {"A path does not start with a root specification.", -142},
    {"A path is relative, expected an absolute path.", -143},
    {"A path is not relative (start with root), expected an relative path.", -144},
    {"Zero length path.", -145},
    {"There are not enough events available on the host to create the I/O context. This exact meaning is host platform dependent.", -146},
    {"Invalid file head data.", -147},
    {"Invalid file baby data.", -148},
    {"The specified file is read only.", -149},
    {"Unresolved (unknown) disk i/o error.", -150},
    {"Invalid drive number.", -151},
    {"Disk is full.", -152},
    {"Disk was changed.", -153},
    {"Drive is locked.", -154},
    {"The specified disk or diskette cannot be accessed.", -155},
    {"Too many symbolic links.", -156},
    {"The OS does not support setting the time stamps on a symbolic link.", -157},
    {"The OS does not support changing the owner of a symbolic link.", -158},
    {"Symbolic link not allowed.", -159},
    {"Unresolved (unknown) search error.", -200},
    {"No more files found.", -201},
    {"No more search handles available.", -202},
    {"RTDirReadEx() failed to retrieve the extra data which was requested.", 203},
    {"Internal error - this should never happen.", -225},
    {"Internal error no. 2.", -226},
    {"Internal error no. 3.", -227},
    {"Internal error no. 4.", -228},
    {"Internal error no. 5.", -229},
    {"Internal error: Unexpected status code.", -230},
    {"Internal error: Unexpected status code.", -231},
    {"Internal error: Unexpected status code.", -232},
    {"Internal error: Uninitialized status code. @remarks This is used by value elsewhere.", -233},
    {"Internal error: Supposedly unreachable default case in a switch.", -234},
    {"Device i/o error.", -250},
    {"Device i/o: Bad unit.", -251},
    {"Device i/o: Not ready.", -252},
    {"Device i/o: Bad command.", -253},
    {"Device i/o: CRC error.", -254},
    {"Device i/o: Bad length.", -255},
    {"Device i/o: Sector not found.", -256},
    {"Device i/o: General failure.", -257},
    {"Device i/o: No such device or address.", -258},
    {"Unresolved (unknown) pipe i/o error.", -300},
    {"Broken pipe.", -301},
    {"Bad pipe.", -302},
    {"Pipe is busy.", -303},
    {"No data in pipe.", -304},
    {"Pipe is not connected.", -305},
    {"More data available in pipe.", -306},
    {"Expected read pipe, got a write pipe instead.", -307},
    {"Expected write pipe, got a read pipe instead.", -308},
    {"Unresolved (unknown) semaphore error.", -350},
    {"Too many semaphores.", -351},
    {"Exclusive semaphore is owned by another process.", -352},
    {"The semaphore is set and cannot be closed.", -353},
    {"The semaphore cannot be set again.", -354},
    {"Attempt to release mutex not owned by caller.", -355},
    {"The semaphore has been opened too many times.", -356},
    {"The maximum posts for the event semaphore has been reached.", -357},
    {"The event semaphore has already been posted.", -358},
    {"The event semaphore has already been reset.", -359},
    {"The semaphore is in use.", -360},
    {"The previous ownership of this semaphore has ended.", -361},
    {"Failed to open semaphore by name - not found.", -362},
    {"Semaphore destroyed while waiting.", -363},
    {"Nested ownership requests are not permitted for this semaphore type.", -364},
    {"Deadlock detected.", -365},
    {"Ping-Pong listen or speak out of turn error.", -366},
    {"Tried to take a semaphore in a bad context.", -367},
    {"Wrong locking order detected.", -368},
    {"Wrong release order detected.", -369},
    {"Attempt to recursively enter a non-recursive lock.", -370},
    {"Invalid parameters passed to the lock validator.", -371},
    {"The lock validator detected a deadlock.", -372},
    {"The lock validator detected an existing deadlock. The deadlock was not caused by the current operation, but existed already.", -373},
    {"Not the lock owner according our records.", -374},
    {"An illegal lock upgrade was attempted.", -375},
    {"The thread is not a valid signaller of the event.", -376},
    {"Internal error in the lock validator or related components.", -377},
    {"Unresolved (unknown) network error.", -400},
    {"The network is busy or is out of resources.", -401},
    {"Net host name not found.", -402},
    {"Network path not found.", -403},
    {"General network printing error.", -404},
    {"The machine is not on the network.", -405},
    {"Name is not unique on the network.", -406},
    {"Operation in progress.", -436},
    {"Operation already in progress.", -437},
    {"Attempted socket operation with a non-socket handle. (This includes closed handles.).", -438},
    {"Destination address required.", -439},
    {"Message too long.", -440},
    {"Protocol wrong type for socket.", -441},
    {"Protocol not available.", -442},
    {"Protocol not supported.", -443},
    {"Socket type not supported.", -444},
    {"Operation not supported.", -445},
    {"Protocol family not supported.", -446},
    {"Address family not supported by protocol family.", -447},
    {"Address already in use.", -448},
    {"Can't assign requested address.", -449},
    {"Network is down.", -450},
    {"Network is unreachable.", -451},
    {"Network dropped connection on reset.", -452},
    {"Software caused connection abort.", -453},
    {"Connection reset by peer.", -454},
    {"No buffer space available.", -455},
    {"Socket is already connected.", -456},
    {"Socket is not connected.", -457},
    {"Can't send after socket shutdown.", -458},
    {"Too many references: can't splice.", -459},
    {"Too many references: can't splice.", -460},
    {"Connection refused.", -461},
    {"Host is down.", -464},
    {"No route to host.", -465},
    {"Protocol error.", -466},
    {"Incomplete packet was submitted by guest.", -467},
    {"Invalid executable signature.", -600},
    {"Bad executable.", -608},
    {"Symbol (export) not found.", -609},
    {"Module not found.", -610},
    {"Code signing error.", -619},
    {"This indicates that the process does not have sufficient privileges to perform the operation.", -901},
    {"An account is restricted in a certain way.", -902},
    {NULL, 0},
};

// Scans the table from the top and returns the message of the first row with this code, so a
// second row for the same code would never be reached. For example, -2 matches the third row and
// gives "Invalid parameter.". The result is never NULL and is a constant string, so callers may
// keep it but must not free or modify it. The scan is linear, which matters only if it is called
// often.
const char *verr2str(int code)
{
    // The loop ends on the NULL message, not on code 0, because the first row has code 0 as well.
    // New rows therefore need a message and must stand before the closing row, or they cut the
    // table short or are never seen.
    for (const verr_row *r = verr_table; r->msg; r++)
        if (r->code == code)
            return r->msg;
    // The cast gives %x the unsigned argument it expects and shows a negative code as its 32-bit
    // pattern: -17, which has no row, is logged as -17 (0xffffffef).
    log_dbg("pal", "Invalid errno=%d (0x%x)\n", code, (unsigned)code);
    // This text doesn't contain the code, so the number appears only in the debug line above.
    return "Invalid error code";
}

// Common part of verr_set and verr_set_os. It takes a va_list because a variadic function can't
// pass its "..." on directly; the callers start and end the list. It doesn't test info, so they
// must reject NULL first. room is the byte limit for the text, terminator included, and must not
// exceed the size of info->text.
static void verr_fill(verr_info *info, const char *file, int line, const char *func,
                      int code, size_t room, const char *fmt, va_list ap)
{
    info->file = file;
    info->func = func;
    // The conversion to unsigned wraps a negative line number: -1 would become 4294967295.
    info->line = (uint32_t)line;
    info->code = code;
    // Clearing the text first drops the message of an earlier error when a record is reused. It
    // also gives a NULL fmt a defined result: the text stays empty, and verr_msg falls back to the
    // message of the code.
    info->text[0] = '\0';
    // vsnprintf writes at most room bytes and terminates the text within them, so a room of 8
    // keeps 7 characters. Its result is ignored, which means a longer message is cut without
    // notice.
    if (fmt)
        vsnprintf(info->text, room, fmt, ap);
}

// Overwrites the whole record; nothing of an earlier error is kept or chained. fmt and its
// arguments follow the printf rules, so text from outside belongs in an argument for "%s" and not
// in fmt itself.
void verr_set(verr_info *info, const char *file, int line, const char *func, int code,
              const char *fmt, ...)
{
    va_list ap;

    // A NULL record turns the call into a no-op. The test comes before va_start, so this early
    // return owes no va_end.
    if (!info)
        return;
    va_start(ap, fmt);
    // The limit is one byte less than the array. If text had 256 bytes, room would be 255 and the
    // message could have up to 254 characters before the terminator.
    verr_fill(info, file, line, func, code, sizeof(info->text) - 1, fmt, ap);
    // verr_fill may have consumed ap, so it can't be read again here; it can only be ended, in the
    // same function that started it.
    va_end(ap);
}

// Builds "message: system text" in the record. With fmt "open %s", the argument "a.txt" and
// os_text "No such file or directory", the text becomes "open a.txt: No such file or directory". A
// NULL fmt leaves only ": " and the system text, and a NULL os_text leaves the message ending in
// ": ". The system text is appended only if the separator fitted, so it can't end up alone in a
// text that the overflow has just emptied.
void verr_set_os(verr_info *info, const char *file, int line, const char *func, int code,
                 const char *os_text, const char *fmt, ...)
{
    va_list ap;

    if (!info)
        return;
    va_start(ap, fmt);
    // The message may use the whole array here. One that fills it leaves no room for the
    // separator, so the text ends up empty and verr_msg reports the message of the code.
    verr_fill(info, file, line, func, code, sizeof(info->text), fmt, ap);
    va_end(ap);
    /* Strict: an overflow of either part leaves the text empty. */
    if (str_safecat(info->text, sizeof(info->text), ": ") == 0)
        str_safecat(info->text, sizeof(info->text), os_text ? os_text : "");
}

// The result points either into the record or to a constant string. In the first case it is valid
// only as long as the record exists and isn't set again, so copy the text if it has to last
// longer.
const char *verr_msg(const verr_info *info)
{
    // A NULL record is reported as code -2, so the caller gets "Invalid parameter." and never a
    // NULL pointer.
    if (!info)
        return verr2str(-2);
    // An empty text counts as no message. A record with code -102 and no text therefore reads
    // "File not found.".
    return info->text[0] ? info->text : verr2str(info->code);
}

void verr_copy(verr_info *dst, const verr_info *src)
{
    // Copying a record onto itself would hand str_safecopy the same buffer as source and
    // destination, so that case is left out along with NULL.
    if (!dst || !src || dst == src)
        return;
    dst->file = src->file;
    dst->func = src->func;
    dst->line = src->line;
    dst->code = src->code;
    // The text goes into the array of dst, so src may be set again afterwards without changing the
    // message of the copy.
    str_safecopy(dst->text, sizeof(dst->text), src->text);
}

/* Index of id's row, or -1. */
static int id_row(int id, int bound, const os_id_name *table, int n)
{
    // Without a table each id counts as not found, and n isn't looked at.
    if (!table)
        return -1;
    // Shortcut for tables whose row number equals the id. The range tests have to come before
    // table[id] is read, and the id comparison catches tables with gaps. With ids 0, 1, 2, 5 and
    // bound 6, id 2 is found directly; id 3 reads the row of 5 and is refused; id 5 isn't below n
    // = 4 and goes to the scan, which finds it at index 3.
    if (id >= 0 && id < bound && id < n && table[id].id == id)
        return id;
    // The scan covers all n rows whatever bound is, so bound limits only the shortcut. Ids should
    // be unique: with ids 2, 1, 2 and bound 3 the shortcut gives index 2 for id 2, while with
    // bound 0 the scan gives index 0. An n of zero or less finds nothing.
    for (int i = 0; i < n; i++)
        if (table[i].id == id)
            return i;
    return -1;
}

// A found row gives its own pointer, which is NULL if the row holds NULL. An unknown id, or a NULL
// table, gives a text in a buffer of the calling thread that the next miss on that thread
// overwrites. Two misses in the arguments of one print call would therefore show the same text.
const char *os_id2name(int id, int bound, const os_id_name *table, int n)
{
    /* Room for every int, so a miss text is never cut. */
    static thread_local char miss[24];
    int i = id_row(id, bound, table, n);

    // Index 0 is a valid row, so only a negative index means a miss.
    if (i >= 0)
        return (const char *)table[i].ptr;
    // The longest text is "unkown(-2147483648)" with 19 characters, 20 bytes with its terminator,
    // so it fits into the 24 bytes.
    snprintf(miss, sizeof(miss), "unkown(%d)", id);
    return miss;
}

// Replaces the pointer of an existing row and never adds a row, so an unknown id returns -1 and
// leaves the table as it was. Only the pointer is stored: what it points to must stay valid as
// long as the table is used, and must be terminated text if the name functions are to read it.
// Setting NULL hides the row from os_name2id.
int os_id2name_set(int id, int bound, os_id_name *table, int n, const void *ptr)
{
    int i = id_row(id, bound, table, n);

    if (i < 0)
        return -1;
    table[i].ptr = ptr;
    return 0;
}

// Compares names exactly, including case, and returns the id of the first match. Since -1 also
// means not found, a table that uses -1 as an id can't tell the two apart. The miss text of
// os_id2name isn't converted back: "unkown(7)" gives -1 unless a row has that very name.
int os_name2id(const char *name, const os_id_name *table, int n)
{
    if (!name || !table)
        return -1;
    // Rows without a name are skipped, because strcmp must not be given a NULL pointer.
    for (int i = 0; i < n; i++)
        if (table[i].ptr && strcmp((const char *)table[i].ptr, name) == 0)
            return table[i].id;
    return -1;
}
