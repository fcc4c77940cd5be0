/* pcap.cpp -- record files: one pcap packet per zlx record. */
#include "libzlxf/pcap.h"

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"
#include "libzlx/zlx_type.h"

#define TAG "zlxf"

/* Field indexes of sec and usec in every log layout. */
#define ZLXF_IDX_SEC 0
#define ZLXF_IDX_USEC 1

int zlxf_type_2_dlt(int type)
{
    // Type 0 would give 146, below the user link types. The -1 makes zlxf_pcap_create_imp refuse a
    // bad type before it allocates anything.
    if (type < 1 || type > 15) {
        log_err(TAG, "type=%d error\n", type);
        return -1;
    }
    return ZLXF_DLT_BASE + type;
}

zlxf_pcap *zlxf_pcap_create_imp(const char *path, int append, int type)
{
    zlxf_pcap *f = NULL;
    int dlt = zlxf_type_2_dlt(type);

    if (dlt < 0 || !path)
        return NULL;
    // Zeroed, so that a jump to fail leaves NULL in each member not yet opened when
    // zlxf_pcap_close runs on the half-built file.
    f = (zlxf_pcap *)os_zalloc(sizeof(*f));
    if (!f)
        return NULL;
    f->layout = zlx_type_open_value(type);
    if (!f->layout) {
        log_dbg(TAG, "zlx_value_init_form_type failed.\n");
        goto fail;
    }
    // Needs the layout opened above, since the byte order of the capture comes from it.
    f->hdr = pcap_open_dead((uint32_t)dlt, ZLXF_SNAPLEN, f->layout->endian == ZLX_VALUE_BE);
    if (!f->hdr) {
        log_dbg(TAG, "pcap_open_dead failed.\n");
        goto fail;
    }
    f->dumper = append ? pcap_dump_open_append(f->hdr, path) : pcap_dump_open(f->hdr, path);
    if (!f->dumper) {
        log_dbg(TAG, "pcap_dump_open failed.\n");
        goto fail;
    }
    return f;
fail:
    zlxf_pcap_close(f);
    return NULL;
}

zlxf_pcap *zlxf_pcap_create(const char *path, int type)
{
    return zlxf_pcap_create_imp(path, 0, type);
}

zlxf_pcap *zlxf_pcap_append(const char *path, int type)
{
    return zlxf_pcap_create_imp(path, 1, type);
}

int zlxf_pcap_write(zlxf_pcap *f, const void *record, int n)
{
    // A NULL argument is refused before the assertion is evaluated. The length check also keeps
    // the unsigned subtraction below from wrapping: n = 13 leaves a packet of 1 byte, while n = 11
    // would become a huge length.
    if (!f || !record || !OS_ASSERT_TXT(TAG, n > ZLXF_REC_SKIP, "len > 12"))
        return 0;
    pcap_pkthdr ph;
    ph.ts_sec = (uint32_t)zlx_value_get_u64(f->layout, record, (uint32_t)n, ZLXF_IDX_SEC);
    ph.ts_usec = zlx_value_get_u32(f->layout, record, (uint32_t)n, ZLXF_IDX_USEC);
    // Both lengths are equal because the record is not cut here: 100 bytes in give 88 in the
    // packet.
    ph.incl_len = ph.orig_len = (uint32_t)(n - ZLXF_REC_SKIP);
    return pcap_dump_write(f->dumper, &ph, (const uint8_t *)record + ZLXF_REC_SKIP);
}

void zlxf_pcap_set_fsize(zlxf_pcap *f, uint32_t limit)
{
    if (f)
        pcap_dump_set_fsize(f->dumper, limit);
}

int zlxf_pcap_size(zlxf_pcap *f)
{
    return f ? pcap_dump_flush(f->dumper) : -1;
}

int zlxf_pcap_flush(zlxf_pcap *f)
{
    return f ? pcap_dump_stop(f->dumper) : -1;
}

void zlxf_pcap_close(zlxf_pcap *f)
{
    if (!f)
        return;
    if (f->layout)
        zlx_value_exit(f->layout);
    // The dumper was opened from hdr, so it is closed while hdr still exists.
    pcap_dump_close(f->dumper);
    pcap_close(f->hdr);
    os_free(f);
}
