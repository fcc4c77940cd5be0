/* os_info.cpp - system and file-system information.
 *
 * uname for the identification text; statfs and statvfs for the sizes;
 * the volume label comes from the host's "blkid -s LABEL", run through the
 * command runner, so a host without that command simply has no labels. */
#include "libpal/os/posix/os_info.h"

#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/os/posix/os_fs_type.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

// Answers questions about the host and its file systems from uname, statfs, statvfs and the output
// of blkid. The public calls share no state, and the two that take a path normalise it into a
// local buffer first. os_get_disk_info takes its numbers from statfs, has os_fs_type name the
// magic, and then lets disk_label_from pick the label out of the command's text.
#define TAG "pal"
#define BLKID_CMD "blkid -s LABEL"

int os_get_info(char *buf, size_t size)
{
    struct utsname u;
    // The struct's own size covers the five texts; the separating spaces and the terminator fit in
    // the rest.
    char tmp[sizeof(u) + 8];

    if (!buf || size == 0)
        return -1;
    // Leaves the caller a valid empty string if uname fails.
    buf[0] = '\0';
    if (uname(&u) != 0) {
        LOG2(LOG2_DBG | LOG2_F_ERRNO, TAG, "uname error: ");
        return -1;
    }
    snprintf(tmp, sizeof(tmp), "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version,
             u.machine, "");
    str_safecopy_trunc(buf, size, tmp);
    return 0;
}

/* The label that blkid's output gives for path: the value after the first
 * '=' of the line "<path>: ...", without quotes at its ends. */
static void disk_label_from(const char *out, const char *path, char *label, size_t size)
{
    size_t plen = strlen(path);
    const char *line = out;

    while (line && *line) {
        const char *end = strchr(line, '\n');
        size_t llen = end ? (size_t)(end - line) : strlen(line);
        const char *colon = (const char *)memchr(line, ':', llen);
        // Length and bytes must both match, so "/dev/sda1" does not pick up the line of
        // "/dev/sda10".
        if (colon && (size_t)(colon - line) == plen && memcmp(line, path, plen) == 0) {
            // The search starts at the colon, so an '=' inside the path is not mistaken for the
            // label's. In /dev/sda1: LABEL="data" the '=' is at 16 of 23 characters, leaving 6 for
            // the quoted value, and trimming gives data.
            const char *eq = (const char *)memchr(colon, '=', llen - (size_t)(colon - line));
            if (eq) {
                size_t vlen = llen - (size_t)(eq + 1 - line);
                char val[256];
                if (vlen >= sizeof(val))
                    vlen = sizeof(val) - 1;
                memcpy(val, eq + 1, vlen);
                val[vlen] = '\0';
                str_trim_quote(val);
                str_safecopy_trunc(label, size, val);
            }
            return;
        }
        // A last line without a newline sets NULL, which ends the loop.
        line = end ? end + 1 : NULL;
    }
}

int os_get_disk_info(const char *path, os_disk_info *info)
{
    char norm[PATH_BUF_SIZE];
    struct statfs st;
    char *out = NULL;

    if (!path || !info)
        return -1;
    path_normalize_copy(path, norm, sizeof(norm));
    if (statfs(norm, &st) != 0)
        return -1;

    info->name_max = st.f_namelen ? (uint32_t)st.f_namelen : 255;
    // Both factors are widened before multiplying: 1048576 blocks of 4096 bytes are 4294967296,
    // one more than 32 bits hold.
    info->avail = (uint64_t)st.f_bavail * (uint64_t)st.f_bsize;
    info->free = (uint64_t)st.f_bfree * (uint64_t)st.f_bsize;
    info->total = (uint64_t)st.f_blocks * (uint64_t)st.f_bsize;
    str_safecopy_trunc(info->fs_type, sizeof(info->fs_type), os_fs_type((uint32_t)st.f_type));
    // ORed in, so bits the caller had already set in flag stay.
    info->flag |= OS_DISK_INFO_FILLED;
    info->label[0] = '\0';

    // A negative result that still came with output is not treated as a failure; that output is
    // parsed for the label.
    if (os_system_output(BLKID_CMD, &out, NULL) < 0 && !out) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_popen error: ");
        return 0;
    }
    if (out)
        disk_label_from(out, norm, info->label, sizeof(info->label));
    os_free(out);
    return 0;
}

int os_statvfs(const char *path, uint64_t values[OS_STATVFS_COUNT])
{
    char norm[PATH_BUF_SIZE];
    struct statvfs st;
    int rc;

    if (!path || !values)
        return -1;
    path_normalize_copy(path, norm, sizeof(norm));
    rc = statvfs(norm, &st);
    if (rc != 0)
        return rc;
    values[OS_STATVFS_BSIZE] = st.f_bsize;
    values[OS_STATVFS_FRSIZE] = st.f_frsize;
    // statvfs counts blocks in units of f_frsize, not f_bsize, so sizes in bytes need
    // OS_STATVFS_FRSIZE.
    values[OS_STATVFS_BLOCKS] = st.f_blocks;
    values[OS_STATVFS_BFREE] = st.f_bfree;
    values[OS_STATVFS_BAVAIL] = st.f_bavail;
    values[OS_STATVFS_FILES] = st.f_files;
    values[OS_STATVFS_FFREE] = st.f_ffree;
    values[OS_STATVFS_FAVAIL] = st.f_favail;
    values[OS_STATVFS_FSID] = st.f_fsid;
    values[OS_STATVFS_FLAG] = st.f_flag;
    values[OS_STATVFS_NAMEMAX] = st.f_namemax;
    return 0;
}
