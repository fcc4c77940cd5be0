/* os_fs_type.cpp - names of file-system types.
 *
 * A fixed table of the magic numbers of Linux's file systems (those of
 * linux/magic.h and the FUSE magic of VMware's shared folders); several
 * types have two magics under one name. */
#include "libpal/os/posix/os_fs_type.h"

#include <stddef.h>

#include "libpal/env/os_log.h"

/* One row of the table: a magic number and its name. */
typedef struct os_fs_type_row {
    // os_get_disk_info casts statfs's f_type to this width, so a magic with its top bit set, such
    // as 0xF2F52010, compares equal even where f_type is signed.
    uint32_t magic;
    // At most 15 characters, or os_get_disk_info cuts the name to fit its 16-byte fs_type field.
    const char *name;
} os_fs_type_row;

#define TAG "pal"

// Row order carries no meaning: the lookup tests for equality and no magic occurs twice, so a new
// row can go anywhere. ext2 and ext3 share 0xEF53 with ext4 and are therefore reported as "EXT4"
// too.
static const os_fs_type_row g_fs_types[] = {
    {0x5A3C69F0, "AAFS"},      {0xADF5, "ADFS"},         {0xADFF, "AFFS"},
    {0x5346414F, "AFS"},       {0x6B414653, "AFS"},      {0x9041934, "ANON"},
    {0x187, "AUTOFS"},         {0x13661366, "BALLOON"},  {0x62646576, "BDEVFS"},
    {0x42494E4D, "BINFMTFS"},  {0xCAFE4A11, "BPF"},      {0x9123683E, "BTRFS"},
    {0x73727279, "BTRFS"},     {0x27E0EB, "CGROUP"},     {0x63677270, "CGROUP2"},
    {0x73757245, "CODA"},      {0x28CD3D45, "CRAMFS"},   {0x453DCD28, "CRAMFS"},
    {0x64646178, "DAXFS"},     {0x64626720, "DEBUGFS"},  {0x1CD1, "DEVPTS"},
    {0xF15F, "ECRYPTFS"},      {0xDE5E81E4, "EFIVARFS"}, {0x414A53, "EFS"},
    {0xEF53, "EXT4"},          {0xF2F52010, "F2FS"},     {0xBAD1DEA, "FUTEXFS"},
    {0xC0FFEE, "HOSTFS"},      {0xF995E849, "HPFS"},     {0x958458F6, "HUGETLBFS"},
    {0x9660, "ISOFS"},         {0x72B6, "JFFS2"},        {0x137F, "MINIX"},
    {0x138F, "MINIX"},         {0x2468, "MINIX2"},       {0x2478, "MINIX2"},
    {0x4D5A, "MINIX3"},        {0x4D44, "MSDOS"},        {0x11307854, "MTD"},
    {0x564C, "NCP"},           {0x6969, "NFS"},          {0x3434, "NILFS"},
    {0x6E736673, "NSFS"},      {0x7461636F, "OCFS2"},    {0x9FA1, "OPENPROM"},
    {0x794C7630, "OVERLAYFS"}, {0x50495045, "PIPEFS"},   {0x9FA0, "PROC"},
    {0x6165676C, "PSTOREFS"},  {0x2F, "QNX4"},           {0x68191122, "QNX6"},
    {0x858458F6, "RAMFS"},     {0x7655821, "RDTGROUP"},  {0x52654973, "REISERFS"},
    {0x73636673, "SECURITYFS"}, {0xF97CFF8C, "SELINUX"}, {0x43415D53, "SMACK"},
    {0x517B, "SMB"},           {0x534F434B, "SOCKFS"},   {0x73717368, "SQUASHFS"},
    {0x57AC6E9D, "STACK"},     {0x62656572, "SYSFS"},    {0x1021994, "TMPFS"},
    {0x74726163, "TRACEFS"},   {0x15013346, "UDF"},      {0x9FA2, "USBDEVICE"},
    {0x1021997, "V9FS"},       {0x65735546, "VMHGFS-FUSE"}, {0xABBA1974, "XENFS"},
    {0x58295829, "ZSMALLOC"},
};

#define FS_TYPE_ROWS (sizeof(g_fs_types) / sizeof(g_fs_types[0]))

// Scans from the first row and stops at the first equal magic: 0x1021994 gives "TMPFS", while
// 0x1021997 gives "V9FS". The result points to a string literal, so callers must not free or
// change it.
const char *os_fs_type(uint32_t magic)
{
    for (size_t i = 0; i < FS_TYPE_ROWS; i++)
        if (g_fs_types[i].magic == magic)
            return g_fs_types[i].name;
    log_verb(TAG, "unkown fs_type=0x%x\n", magic);
    // A text rather than NULL, so os_get_disk_info can copy the result without a check.
    return "UNKOWN";
}
