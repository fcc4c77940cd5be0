/* os_file_flag.cpp - conversions between the file layer's flag sets. */
#include "libpal/os/os_file_flag.h"

#include <fcntl.h>
#include <string.h>
#include <strings.h>

#include <string_view>

#include "libpal/env/os_log.h"
#include "libpal/os/os_file2.h"

// Converts flags from one set to another and parses flag words, without keeping state or reporting
// errors. The numeric conversions settle the access mode first, because it is one choice among
// several and not a bit to be added, and then OR in the remaining bits. One conversion produces
// open(2) flags, the others file flags for a table's init slot. Input without a counterpart in the
// target set is dropped.
int os_pflag2oflag(uint32_t open_flags)
{
    static const struct { uint32_t bit; int oflag; } map[] = {
        {OS_O_CREAT, O_CREAT},         {OS_O_APPEND, O_APPEND},
        {OS_O_TRUNC, O_TRUNC},         {OS_O_DIRECT, O_DIRECT},
        {OS_O_EXCL, O_EXCL},           {OS_O_NOFOLLOW, O_NOFOLLOW},
        {OS_O_NONBLOCK, O_NONBLOCK},   {OS_O_SYNC, O_SYNC},
        {OS_O_DIRECTORY, O_DIRECTORY}, {OS_O_CLOEXEC, O_CLOEXEC},
        {OS_O_LARGEFILE, O_LARGEFILE},
    };
    int oflag;

    switch (open_flags & OS_O_ACCMODE) {
    case OS_O_WRONLY: oflag = O_WRONLY; break;
    case OS_O_RDWR:   oflag = O_RDWR; break;
    default:          oflag = O_RDONLY; break;
    }
    for (const auto &m : map)
        if (open_flags & m.bit)
            oflag |= m.oflag;
    return oflag;
}

// The same flag has different values in the two sets, so bits cannot be passed through: 0x16
// (read-write, create, truncate) becomes 0x4 | 0x8 | 0x20 = 0x2C. Flags such as OS_O_EXCL and
// OS_O_NOFOLLOW have no file flag and are lost.
uint32_t os_file_flag_to_mode(uint32_t open_flags)
{
    uint32_t flags = 0;

    switch (open_flags & OS_O_ACCMODE) {
    case OS_O_RDONLY: flags = OS_FILE_RDONLY; break;
    case OS_O_WRONLY: flags = OS_FILE_WRONLY; break;
    case OS_O_RDWR:   flags = OS_FILE_RDWR; break;
    // Access value 3 sets no access bit, which the file flags take as read only.
    default:          break;
    }
    if (open_flags & OS_O_APPEND)
        flags |= OS_FILE_APPEND;
    if (open_flags & OS_O_CREAT)
        flags |= OS_FILE_CREATE;
    if (open_flags & OS_O_TRUNC)
        flags |= OS_FILE_TRUNC;
    if (open_flags & OS_O_DIRECT)
        flags |= OS_FILE_DIRECT;
    return flags;
}

uint32_t os_file_flag_from_disp(uint32_t access, uint32_t disposition)
{
    // Execute access counts as reading, as the file flags have no bit for it.
    int rd = (access & (OS_FILE_ACCESS_READ | OS_FILE_ACCESS_EXECUTE)) != 0;
    int wr = (access & OS_FILE_ACCESS_WRITE) != 0;
    uint32_t flags = 0;

    if (rd && wr)
        flags = OS_FILE_RDWR;
    else if (rd)
        flags = OS_FILE_RDONLY;
    else if (wr)
        flags = OS_FILE_WRONLY;

    switch (disposition) {
    // No file flag demands that the file be new, so create new and open always give the same
    // result.
    case OS_FILE_CREATE_NEW:
    case OS_FILE_OPEN_ALWAYS:       flags |= OS_FILE_CREATE; break;
    case OS_FILE_CREATE_ALWAYS:     flags |= OS_FILE_CREATE | OS_FILE_TRUNC; break;
    case OS_FILE_TRUNCATE_EXISTING: flags |= OS_FILE_TRUNC; break;
    default:                        break;
    }
    return flags;
}

static bool word_is(std::string_view w, const char *name)
{
    // The view is not NUL-terminated, so its size bounds the comparison. Without the length test
    // "r" would pass for "rw".
    return w.size() == strlen(name) && strncasecmp(w.data(), name, w.size()) == 0;
}

uint32_t os_sflag2pf(const char *words)
{
    const uint32_t access_bits = OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR;
    uint32_t flags = 0;

    if (!words)
        return 0;
    std::string_view rest(words);
    while (!rest.empty()) {
        // The last word has no separator; end is then npos, substr takes the remainder and rest
        // becomes empty, which ends the loop.
        size_t end = rest.find_first_of(",.-");
        std::string_view w = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (w.empty())
            continue;
        // Access words replace each other while other flags stay: "readonly,direct,rw" goes 0x1,
        // 0x41, 0x44.
        if (word_is(w, "rw"))
            flags = (flags & ~access_bits) | OS_FILE_RDWR;
        else if (word_is(w, "readonly"))
            flags = (flags & ~access_bits) | OS_FILE_RDONLY;
        else if (word_is(w, "direct"))
            flags |= OS_FILE_DIRECT;
        else if (word_is(w, "vss"))
            flags |= OS_FILE_VSS;
        else if (word_is(w, "sync"))
            ;
        else
            log_dbg("pal", "flags=[%.*s] not support\n", (int)w.size(), w.data());
    }
    return flags;
}
