/* os_dev_info.cpp - storage device information.
 *
 * For now only the memory devices are named; the device queries (ATA
 * identity, SCSI inquiry, sysfs, MTD tables) come with the system
 * information module. */
#include "libpal/os/posix/os_dev_info.h"

#include <string.h>

#include "libpal/string/str_safe.h"

int os_dev_get_model(int fd, char *buf, size_t size, const char *path)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = '\0';
    if (path && (strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 ||
                 strcmp(path, "/dev/ram") == 0))
        str_safecopy_trunc(buf, size, "PhysicalMemory");
    return 0;
}
