/* physfs_none.cpp - the archive driver of builds without PhysicsFS: it
 * takes ".zip" and ".7z" URLs so that they do not fall to the local
 * driver, and refuses to mount them with a clear error. */
#include "libvfs/physfs.h"

#include "libpal/comm/verrmsg.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"

static int vfs_phy_none_init(void)
{
    return 0;
}

static int vfs_phy_none_exit(void)
{
    return 0;
}

static int vfs_phy_none_accept(const char *url)
{
    char path[URL_PART_SIZE];
    if (url_get_path(url, path) != 0)
        return -1;
    return str_iend_with(path, ".zip") || str_iend_with(path, ".7z") ? 0 : -1;
}

static void *vfs_phy_none_mount(const char *url, void *arg, verr_info *err, vfs_mnt *mnt)
{
    char path[URL_PART_SIZE];
    (void)arg;
    (void)mnt;
    if (url_get_path(url, path) != 0)
        path[0] = '\0';
    verr_set(err, __FILE__, __LINE__, __func__, VERR_NOT_SUPPORTED,
             "archive [%s]: archive mounts are not supported by this build", path);
    return NULL;
}

static const vfs_drv vfs_phy_none_drv = {
    .id = VFS_DRV_ID_PHYSFS,
    .name = "physfs",
    .init = vfs_phy_none_init,
    .exit = vfs_phy_none_exit,
    .accept = vfs_phy_none_accept,
    .mount = vfs_phy_none_mount,
};

const vfs_drv *vfs_phy_drv_get(void)
{
    return &vfs_phy_none_drv;
}
