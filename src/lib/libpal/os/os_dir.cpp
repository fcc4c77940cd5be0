/* os_dir.cpp -- directory listings with name patterns, and the directory
 * operations (test, make, make with parents, remove).
 *
 * A listing keeps the directory open twice: as a stream for readdir and as
 * a descriptor, through which each entry's status and link target are read
 * (fstatat/readlinkat relative to the directory, so the joined path never
 * has to fit a buffer). The entry index counts every entry read, matched by
 * the pattern or not, so that tell and seek agree with the stream. */
#include "libpal/os/os_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_wildcard.h"

#define OS_PATH_SIZE 4096

/* Fills the entry record for the directory entry de. */
static void dir_fill_entry(os_dir *dir, const struct dirent *de)
{
    os_dir_entry *e = &dir->entry;
    struct stat st;
    unsigned char dtype = de->d_type;

    memset(e, 0, sizeof(*e));
    str_safecopy_trunc(e->name, sizeof(e->name), de->d_name);

    /* File systems that record no type in their entries give DT_UNKNOWN:
     * ask the entry itself, so directories are not reported as files. */
    if (dtype == DT_UNKNOWN && fstatat(dir->fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        dtype = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    e->infos.type = dtype == DT_DIR ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_FILE;

    if (dtype == DT_LNK) {
        ssize_t n = readlinkat(dir->fd, de->d_name, e->link, sizeof(e->link) - 1);
        e->link[n > 0 ? n : 0] = '\0';
        /* the type of what the link points at; a dangling link is a file */
        int is_dir = fstatat(dir->fd, de->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        e->infos.type = (is_dir ? OS_FILE_TYPE_DIR : OS_FILE_TYPE_FILE) | OS_FILE_TYPE_LINK;
    }

    if (fstatat(dir->fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        uint32_t type = e->infos.type;
        os_file_infos_from_stat(&st, &e->infos);
        e->infos.type = type;
    }
}

os_dir *os_dir_open(const char *path, const char *pattern)
{
    char p[OS_PATH_SIZE];
    os_dir *dir;
    DIR *ds;
    int fd;

    path_normalize_copy(path ? path : "", p, sizeof(p));
    ds = opendir(p);
    if (!ds)
        return NULL;
    fd = open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        goto fail_ds;
    dir = (os_dir *)os_zalloc(sizeof(*dir));
    if (!dir)
        goto fail_fd;
    dir->dir = ds;
    dir->fd = fd;
    dir->path = os_strdup(p);
    dir->pattern = pattern ? os_strdup(pattern) : NULL;
    if (!dir->path || (pattern && !dir->pattern)) {
        os_free(dir->path);
        os_free(dir->pattern);
        os_free(dir);
        errno = ENOMEM;
        goto fail_fd;
    }
    return dir;

fail_fd:
    {
        int eno = errno;
        close(fd);
        errno = eno;
    }
fail_ds:
    {
        int eno = errno;
        closedir(ds);
        errno = eno;
    }
    return NULL;
}

os_dir *os_dir_open0(const char *path)
{
    return os_dir_open(path, NULL);
}

os_dir_entry *os_dir_read(os_dir *dir)
{
    struct dirent *de;

    if (!dir) {
        errno = EINVAL;
        return NULL;
    }
    errno = 0;
    while ((de = readdir(dir->dir)) != NULL) {
        dir->index++;
        if (dir->pattern && !str_wildcard_match(de->d_name, dir->pattern))
            continue;
        dir_fill_entry(dir, de);
        errno = 0;
        return &dir->entry;
    }
    return NULL;
}

uint64_t os_dir_tell(os_dir *dir)
{
    return dir ? dir->index : 0;
}

int os_dir_seek(os_dir *dir, uint64_t n)
{
    if (!dir) {
        errno = EINVAL;
        return -1;
    }
    if (n < dir->index) {
        DIR *ds = opendir(dir->path);
        if (!ds)
            return -1;
        closedir(dir->dir);
        dir->dir = ds;
        dir->index = 0;
    }
    while (dir->index < n && readdir(dir->dir) != NULL)
        dir->index++;
    return 0;
}

int os_dir_close(os_dir *dir)
{
    if (!dir)
        return 0;
    close(dir->fd);
    closedir(dir->dir);
    os_free(dir->pattern);
    os_free(dir->path);
    os_free(dir);
    return 0;
}

int os_path_is_dir(const char *path)
{
    char p[OS_PATH_SIZE];
    struct stat st;

    path_normalize_copy(path ? path : "", p, sizeof(p));
    if (stat(p, &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

int os_mkdir(const char *path, mode_t mode)
{
    char p[OS_PATH_SIZE];

    path_normalize_copy(path ? path : "", p, sizeof(p));
    switch (os_path_is_dir(p)) {
    case 1:
        return 0;
    case 0:
        errno = EACCES;
        return -1;
    default:
        return mkdir(p, mode);
    }
}

int os_mkdir0(const char *path)
{
    return os_mkdir(path, 0755);
}

/* Makes one directory of a chain: an existing directory is fine (also one
 * that another process made just now), an existing non-directory is
 * EACCES. */
static int mkdirs_step(const char *p)
{
    int r = os_mkdir(p, 0755);
    if (r != 0 && errno == EEXIST && os_path_is_dir(p) == 1)
        return 0;
    return r;
}

int os_mkdirs(const char *path)
{
    char p[OS_PATH_SIZE];

    path_normalize_copy(path ? path : "", p, sizeof(p));
    for (size_t i = 1; p[i]; i++) {
        if (p[i] != '/' && p[i] != '\\')
            continue;
        p[i] = '\0';
        int r = mkdirs_step(p);
        p[i] = '/';
        if (r != 0)
            return -1;
    }
    return mkdirs_step(p) == 0 ? 0 : -1;
}

int os_mkdir_parent(const char *path)
{
    char p[OS_PATH_SIZE];
    char *sep;

    if (!path || str_safecopy(p, sizeof(p), path) != 0)
        return -1;
    sep = (char *)path_basename_ptr(p);
    if (sep == p)
        return -1; /* no separator */
    sep--;
    /* the parent of "/name" is the root itself */
    sep[sep == p ? 1 : 0] = '\0';
    return os_mkdirs(p);
}

int os_remove(const char *path)
{
    char p[OS_PATH_SIZE];
    int r;

    path_normalize_copy(path ? path : "", p, sizeof(p));
    r = rmdir(p);
    if (r != 0 && errno == ENOTDIR)
        r = remove(p);
    return r;
}
