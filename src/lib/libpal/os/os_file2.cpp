/* os_file2.cpp - file objects: opening by path through an operations table,
 * the forwarding calls and the control-request wrappers. */
#include "libpal/os/os_file2.h"

#include <string.h>

void os_file_infos_from_stat(const struct stat *st, os_file_infos *infos)
{
    memset(infos, 0, sizeof(*infos));
    infos->type = S_ISDIR(st->st_mode) ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_FILE;
    if (S_ISLNK(st->st_mode))
        infos->type |= OS_FILE_TYPE_LINK;
    infos->mode = st->st_mode;
    infos->uid = st->st_uid;
    infos->gid = st->st_gid;
    infos->size = (uint64_t)st->st_size;
    infos->atime = (uint64_t)st->st_atim.tv_sec;
    infos->atime_ns = (uint32_t)st->st_atim.tv_nsec;
    infos->mtime = (uint64_t)st->st_mtim.tv_sec;
    infos->mtime_ns = (uint32_t)st->st_mtim.tv_nsec;
    infos->ctime = (uint64_t)st->st_ctim.tv_sec;
    infos->ctime_ns = (uint32_t)st->st_ctim.tv_nsec;
    infos->nlink = st->st_nlink;
    infos->dev = st->st_dev;
    infos->rdev = st->st_rdev;
    infos->ino = st->st_ino;
    infos->blksize = (uint64_t)st->st_blksize;
    infos->blocks = (uint64_t)st->st_blocks;
}
