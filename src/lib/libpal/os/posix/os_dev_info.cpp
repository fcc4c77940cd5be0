/* os_dev_info.cpp - storage device information.
 *
 * The model lookup tries its sources in a fixed order until one gives a
 * text: the memory devices by name, the ATA identity (HDIO_GET_IDENTITY),
 * a SCSI INQUIRY through the sg driver, the sysfs "model" attribute, the
 * MTD partition table and the kernel command line's "mtdparts=" list. A
 * source that is missing or fails is logged at the verb level and the next
 * one is tried. System files are read below a settable root prefix so the
 * text-parsing sources can be exercised on fixture files. */
#include "libpal/os/posix/os_dev_info.h"

#include <ctype.h>
#include <errno.h>
#include <linux/hdreg.h>
#include <mntent.h>
#include <scsi/sg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <mutex>

#include "libpal/comm/posix/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/os/os_file3.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

#define TAG "pal"
#define SYSBLOCK_LINE 255 /* at most 254 characters and the NUL */
#define INQ_REPLY_LEN 96
#define INQ_SENSE_LEN 32
#define INQ_TIMEOUT_MS 20000

static std::mutex g_root_mu;
static char g_root[PATH_BUF_SIZE];

void os_dev_info_set_root(const char *root)
{
    std::lock_guard<std::mutex> g(g_root_mu);
    str_safecopy_trunc(g_root, sizeof(g_root), root ? root : "");
}

/* out = root prefix + path; 0, or -1 when it does not fit. */
static int sys_path(char *out, size_t size, const char *path)
{
    int n;
    {
        std::lock_guard<std::mutex> g(g_root_mu);
        n = snprintf(out, size, "%s%s", g_root, path);
    }
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

char *os_sysblock_read(const char *path, const char *attribute)
{
    char rel[PATH_BUF_SIZE], full[PATH_BUF_SIZE], line[SYSBLOCK_LINE];
    FILE *f;
    int n;

    if (!path || !attribute)
        return NULL;
    n = snprintf(rel, sizeof(rel), "/sys/block/%s/device/%s", path_basename_ptr(path), attribute);
    if (n < 0 || (size_t)n >= sizeof(rel) || sys_path(full, sizeof(full), rel) != 0)
        return NULL;
    f = fopen(full, "r");
    if (!f)
        return NULL;
    if (!fgets(line, sizeof(line), f))
        line[0] = '\0';
    fclose(f);
    str_trim(line);
    return line[0] ? os_strdup(line) : NULL;
}

/* A fixed-width field of a device reply as a trimmed text. */
static void field_text(char *out, size_t size, const unsigned char *src, size_t n)
{
    if (n >= size)
        n = size - 1;
    memcpy(out, src, n);
    out[n] = '\0';
    for (size_t i = 0; i < n; i++)
        if (out[i] == '\0')
            out[i] = ' ';
    str_trim(out);
}

static int all_alnum(const char *s)
{
    for (; *s; s++)
        if (!isalnum((unsigned char)*s))
            return 0;
    return 1;
}

/* Source 1: the ATA identity. */
static void model_from_ata(int fd, char *buf, size_t size)
{
    struct hd_driveid id;
    char model[41], serial[20];
    int ret;

    memset(&id, 0, sizeof(id));
    ret = ioctl(fd, HDIO_GET_IDENTITY, &id);
    log_verb(TAG, "HDIO_GET_IDENTITY ret=%d [%s]\n", ret, os_errno_str(ret == 0 ? 0 : errno));
    if (ret != 0)
        return;
    field_text(model, sizeof(model), id.model, sizeof(id.model));
    field_text(serial, sizeof(serial), id.serial_no, 19);
    if (serial[0] && all_alnum(serial))
        snprintf(buf, size, "%s|%s", model, serial);
    else
        snprintf(buf, size, "%s", model);
    log_verb(TAG, "tmp1=%s\n", buf);
}

/* Source 2: a SCSI INQUIRY through the sg driver. */
static void model_from_scsi(int fd, char *buf, size_t size)
{
    unsigned char cdb[6] = {0x12, 0, 0, 0, INQ_REPLY_LEN, 0};
    unsigned char reply[INQ_REPLY_LEN], sense[INQ_SENSE_LEN];
    char vendor[9], product[17], rev[5];
    sg_io_hdr_t io;
    int ver = 0, ret;

    ret = ioctl(fd, SG_GET_VERSION_NUM, &ver);
    log_verb(TAG, "SG_GET_VERSION_NUM ret=%d [%s]\n", ret, os_errno_str(ret == 0 ? 0 : errno));
    if (ret != 0 || ver < 30000)
        return;

    memset(&io, 0, sizeof(io));
    memset(reply, 0, sizeof(reply));
    io.interface_id = 'S';
    io.cmd_len = sizeof(cdb);
    io.mx_sb_len = sizeof(sense);
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.dxfer_len = sizeof(reply);
    io.dxferp = reply;
    io.cmdp = cdb;
    io.sbp = sense;
    io.timeout = INQ_TIMEOUT_MS;
    if (ioctl(fd, SG_IO, &io) != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK)
        return;

    field_text(vendor, sizeof(vendor), reply + 8, 8);
    field_text(product, sizeof(product), reply + 16, 16);
    field_text(rev, sizeof(rev), reply + 32, 4);
    log_verb(TAG, "1: %s\n", vendor);
    log_verb(TAG, "2: %s\n", product);
    log_verb(TAG, "3: %s\n", rev);
    snprintf(buf, size, "%s-%s", vendor, product);
}

/* A system file (below the root prefix) as a new text, or NULL. */
static char *sys_cat(const char *path)
{
    char full[PATH_BUF_SIZE];

    if (sys_path(full, sizeof(full), path) != 0)
        return NULL;
    return os_cat(full);
}

/* Source 4: "mtdblock<n>" names the line "mtd<n>: size erasesize "name""
 * of /proc/mtd. The name is taken whole (it may hold blanks), quotes
 * removed. */
static void model_from_mtd(const char *path, char *buf, size_t size)
{
    const char *p = NULL, *q;
    char key[64];
    char *text, *line, *save = NULL;

    for (q = strstr(path, "mtdblock"); q; q = strstr(q + 1, "mtdblock"))
        p = q;
    if (!p)
        return;
    snprintf(key, sizeof(key), "mtd%s:", p + strlen("mtdblock"));
    log_verb(TAG, "/dev/mtd dev_name=[%s]\n", key);

    text = sys_cat("/proc/mtd");
    if (!text) {
        log_verb(TAG, "open /proc/mtd failed\n");
        return;
    }
    for (line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char *tok = line + strspn(line, " \t");
        size_t tlen = strcspn(tok, " \t");
        if (tlen != strlen(key) || strncmp(tok, key, tlen) != 0)
            continue;
        /* Skip the key, the size and the erase size: the rest is the name. */
        char *rest = tok;
        for (int i = 0; i < 3 && *rest; i++) {
            rest += strcspn(rest, " \t");
            rest += strspn(rest, " \t");
        }
        str_del_chr(rest, '"');
        str_trim(rest);
        str_safecopy_trunc(buf, size, rest);
        break;
    }
    os_free(text);
}

/* Source 5: ".../mmcblk1p<n>" or ".../bml<n>" names entry n-1 of the
 * kernel's "mtdparts=" list; the model is the text in its parentheses. */
static void model_from_cmdline(const char *path, char *buf, size_t size)
{
    static const char *const marks[] = {"/mmcblk1p", "/bml"};
    const char *at = NULL;
    size_t mlen = 0;
    int idx = -1;

    for (const char *m : marks) {
        for (const char *q = strstr(path, m); q; q = strstr(q + 1, m)) {
            at = q;
            mlen = strlen(m);
        }
        if (at)
            break;
    }
    if (at)
        idx = atoi(at + mlen) - 1;
    log_verb(TAG, "/proc/cmdline idx=[%d]\n", idx);
    if (idx < 0)
        return;

    char *text = sys_cat("/proc/cmdline");
    if (!text) {
        log_verb(TAG, "open /proc/cmdline failed\n");
        return;
    }
    log_verb(TAG, "/proc/cmdline 1==>\n");
    const char *parts = strstr(text, "mtdparts=");
    if (parts) {
        parts += strlen("mtdparts=");
        size_t plen = strcspn(parts, " \t\n");
        /* Walk to the idx-th comma-separated entry. */
        const char *e = parts, *end = parts + plen;
        for (int i = 0; i < idx && e < end; i++) {
            const char *c = (const char *)memchr(e, ',', (size_t)(end - e));
            e = c ? c + 1 : end;
        }
        if (e < end) {
            const char *c = (const char *)memchr(e, ',', (size_t)(end - e));
            const char *eend = c ? c : end;
            const char *open = (const char *)memchr(e, '(', (size_t)(eend - e));
            const char *close = open ? (const char *)memchr(open, ')', (size_t)(eend - open)) : NULL;
            if (open && close) {
                size_t n = (size_t)(close - open - 1);
                if (n >= size)
                    n = size - 1;
                memcpy(buf, open + 1, n);
                buf[n] = '\0';
            }
        }
    }
    os_free(text);
}

int os_dev_get_model(int fd, char *buf, size_t size, const char *path)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = '\0';
    if (!path)
        path = "";
    if (strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 ||
        strcmp(path, "/dev/ram") == 0) {
        str_safecopy_trunc(buf, size, "PhysicalMemory");
        return 0;
    }

    log_verb(TAG, "fd=%d name=%s\n", fd, path);
    if (fd >= 0) {
        model_from_ata(fd, buf, size);
        if (!buf[0])
            model_from_scsi(fd, buf, size);
    }
    if (!buf[0]) {
        log_verb(TAG, "read_device_sysfs_file ==>\n");
        char *m = os_sysblock_read(path, "model");
        if (m)
            str_safecopy_trunc(buf, size, m);
        os_free(m);
    }
    if (!buf[0]) {
        log_verb(TAG, "/proc/mtd ==>\n");
        model_from_mtd(path, buf, size);
    }
    if (!buf[0]) {
        log_verb(TAG, "/proc/cmdline ==>\n");
        model_from_cmdline(path, buf, size);
    }
    return 0;
}

int os_dev_get_mount(const char *device, const char *field, char *out, size_t size)
{
    char full[PATH_BUF_SIZE];
    FILE *f = NULL;
    struct mntent ent, *m;
    char line[4096];
    int rc = -1;

    if (!device || !field || !out || size == 0)
        return -1;
    if (sys_path(full, sizeof(full), "/etc/mtab") == 0)
        f = setmntent(full, "r");
    if (!f && sys_path(full, sizeof(full), "/proc/mounts") == 0)
        f = setmntent(full, "r");
    if (!f) {
        log_err(TAG, "setmntent failed\n");
        return -1;
    }
    while ((m = getmntent_r(f, &ent, line, sizeof(line))) != NULL) {
        if (strcmp(m->mnt_fsname, device) != 0)
            continue;
        if (strcmp(field, "mnt_dir") == 0)
            rc = str_safecopy(out, size, m->mnt_dir) == 0 ? 0 : -1;
        else if (strcmp(field, "mnt_type") == 0)
            rc = str_safecopy(out, size, m->mnt_type) == 0 ? 0 : -1;
        break;
    }
    endmntent(f);
    return rc;
}
