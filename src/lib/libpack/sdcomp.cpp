/* sdcomp.cpp -- the codec table ("none", "lz4") and the session codec
 * object that packs query answers.
 */
#include "libpack/sdcomp.h"

#include <lz4.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"

// Dispatches packing through a table of function pointers: an instance pairs one table row with
// the state its create made, and a session object owns one instance and one reusable output
// buffer. Opening turns a name or id into an instance, and until that succeeds packing and
// unpacking return -1. Packing writes into the caller's memory, but unpacking writes into the
// object's own buffer, so its result is overwritten by the next unpack and gone after a reopen or
// close. Nothing here locks.
#define TAG "pack"
#define LZ4_ACCELERATION 17

/* ---- "none" ------------------------------------------------------------ */

static void *none_create(void *param)
{
    // Only the address matters: sdcomp_codec_new takes a NULL state for a failed create. All
    // "none" instances share it, so there is nothing to free.
    static int placeholder;
    return &placeholder;
}

static void none_free(void *state) {}

static int none_copy(void *state, const void *src, int srclen, void *dst, int dstcap)
{
    // A negative srclen must stop here, before the cast to size_t makes it huge. A negative dstcap
    // fails too, as srclen is then at least 0.
    if (srclen < 0 || srclen > dstcap)
        return -1;
    if (srclen > 0)
        memcpy(dst, src, (size_t)srclen);
    return srclen;
}

/* ---- "lz4" ------------------------------------------------------------- */

static void *lz4_create(void *param)
{
    return LZ4_createStream();
}

static void lz4_free(void *state)
{
    LZ4_freeStream((LZ4_stream_t *)state);
}

static int lz4_compress(void *state, const void *src, int srclen, void *dst, int dstcap)
{
    if (srclen < 0 || dstcap < 0)
        return -1;
    // The state is scratch memory that LZ4 sets up again on each call, so every block unpacks on
    // its own.
    int n = LZ4_compress_fast_extState(state, (const char *)src, (char *)dst, srclen, dstcap,
                                       LZ4_ACCELERATION);
    /* LZ4 reports a failure (destination too small) as 0 */
    return n > 0 ? n : -1;
}

static int lz4_decompress(void *state, const void *src, int srclen, void *dst, int dstcap)
{
    if (srclen < 0 || dstcap < 0)
        return -1;
    int n = LZ4_decompress_safe((const char *)src, (char *)dst, srclen, dstcap);
    // Unlike in compression, 0 is a valid result here: an empty input packs to one byte, which
    // unpacks to 0 bytes.
    return n >= 0 ? n : -1;
}

static const sdcomp_codec codec_none = {
    .name = "none",
    .id = SDCOMP_ID_NONE,
    .create = none_create,
    .free = none_free,
    .compress = none_copy,
    .decompress = none_copy,
};
static const sdcomp_codec codec_lz4 = {
    .name = "lz4",
    .id = SDCOMP_ID_LZ4,
    .create = lz4_create,
    .free = lz4_free,
    .compress = lz4_compress,
    .decompress = lz4_decompress,
};

const sdcomp_codec *const sdcomp_codecs[] = {&codec_none, &codec_lz4, NULL};

/* ---- instances ------------------------------------------------------- */

sdcomp_codec_inst *sdcomp_codec_new(const sdcomp_codec *codec, void *param)
{
    if (!codec)
        return NULL;
    sdcomp_codec_inst *inst = (sdcomp_codec_inst *)os_zalloc(sizeof(*inst));
    if (!inst)
        return NULL;
    inst->codec = codec;
    inst->state = codec->create(param);
    if (!inst->state) {
        log_err(TAG, "codec %s: create failed\n", codec->name);
        os_free(inst);
        return NULL;
    }
    return inst;
}

void sdcomp_codec_free(sdcomp_codec_inst *inst)
{
    if (!inst)
        return;
    inst->codec->free(inst->state);
    os_free(inst);
}

uint32_t sdcomp_codec_id(const sdcomp_codec_inst *inst)
{
    return inst->codec->id;
}

int sdcomp_codec_compress(sdcomp_codec_inst *inst, const void *src, int srclen, void *dst,
                          int dstcap)
{
    return inst->codec->compress(inst->state, src, srclen, dst, dstcap);
}

int sdcomp_codec_decompress(sdcomp_codec_inst *inst, const void *src, int srclen, void *dst,
                            int dstcap)
{
    return inst->codec->decompress(inst->state, src, srclen, dst, dstcap);
}

sdcomp_codec_inst *sdcomp_find_by_name(const char *name, void *param)
{
    if (!name)
        return NULL;
    for (int i = 0; sdcomp_codecs[i]; i++)
        if (strcmp(sdcomp_codecs[i]->name, name) == 0)
            return sdcomp_codec_new(sdcomp_codecs[i], param);
    return NULL;
}

sdcomp_codec_inst *sdcomp_find_by_id(uint32_t id, void *param)
{
    // A new table row needs its id added here as well, or it can be found by name only.
    if (id != SDCOMP_ID_NONE && id != SDCOMP_ID_LZ4)
        return NULL;
    for (int i = 0; sdcomp_codecs[i]; i++)
        if (sdcomp_codecs[i]->id == id)
            return sdcomp_codec_new(sdcomp_codecs[i], param);
    return NULL;
}

/* ---- the session object ----------------------------------------------- */

int sdcomp_close(sdcomp *obj)
{
    // name, id and param survive, which lets sdcomp_open close first and still read them.
    sdcomp_codec_free(obj->inst);
    obj->inst = NULL;
    os_free_align(obj->buf);
    obj->buf = NULL;
    obj->buf_size = 0;
    return 0;
}

int sdcomp_open(sdcomp *obj)
{
    sdcomp_close(obj);
    char name[SDCOMP_NAME_SIZE + 1];
    // A name may fill all 16 bytes without a terminator; the extra byte ends it for strcmp.
    memcpy(name, obj->name, SDCOMP_NAME_SIZE);
    name[SDCOMP_NAME_SIZE] = 0;
    if (name[0])
        obj->inst = sdcomp_find_by_name(name, obj->param);
    else
        obj->inst = sdcomp_find_by_id(obj->id, obj->param);
    if (!obj->inst) {
        log_warn(TAG, "no codec name=[%s] id=%u\n", name, obj->id);
        return -1;
    }
    // After opening by the name "lz4" the id is 1, so clearing the name and reopening picks lz4
    // again.
    obj->id = sdcomp_codec_id(obj->inst);
    return 0;
}

int sdcomp_pack(sdcomp *obj, const void *src, int len, void *dst, int dstcap)
{
    if (!obj->inst)
        return -1;
    return sdcomp_codec_compress(obj->inst, src, len, dst, dstcap);
}

int sdcomp_unpack(sdcomp *obj, const void *src, int len, void **out, int expected)
{
    if (!obj->inst || expected < 0)
        return -1;
    void *buf = zcomp_alloc_align_pagesize(obj, (uint32_t)expected);
    if (!buf)
        return -1;
    // The capacity passed is expected, not the rounded buf_size, so longer output fails instead of
    // spilling into the rest of the page.
    int n = sdcomp_codec_decompress(obj->inst, src, len, buf, expected);
    if (n != expected)
        return -1;
    if (out)
        *out = buf;
    return 0;
}

uint32_t sdcomp_bound(uint32_t len)
{
    if (len > SDCOMP_MAX_INPUT)
        return 0;
    // For example, 1000 gives 1000 + 3 + 16 = 1019. At the largest input the sum is 2122219150,
    // which still fits an int dstcap.
    return len + len / 255 + 16;
}

void *zcomp_alloc_align_pagesize(sdcomp *obj, uint32_t size)
{
    uint32_t page = mem_page_size();
    if (page < 2) {
        log_warn(TAG, "align must >=2\n");
        return NULL;
    }
    if (obj->buf && obj->buf_size >= size)
        return obj->buf;
    // The old contents are not carried over, and pointers handed out earlier become invalid.
    os_free_align(obj->buf);
    obj->buf = NULL;
    obj->buf_size = 0;
    /* whole pages, at least one */
    uint64_t want = ((uint64_t)(size ? size : 1) + page - 1) / page * page;
    // With 4096-byte pages, size 5000 gives 8192 and 0 gives 4096. A size just under 4 GiB rounds
    // up to 2^32, which buf_size cannot hold.
    if (want > UINT32_MAX)
        return NULL;
    obj->buf = os_malloc_align((size_t)want, page);
    if (!obj->buf)
        return NULL;
    obj->buf_size = (uint32_t)want;
    return obj->buf;
}
