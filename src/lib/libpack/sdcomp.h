/* sdcomp.h -- packing codecs and the session codec object.
 *
 * A codec is a row of the codec table: a name, an id and four operations
 * on a state that create makes. The table holds, in this order:
 *
 *   id 0 "none"  copies the bytes (create gives a placeholder state)
 *   id 1 "lz4"   LZ4 block format: external-state compression with
 *                acceleration 17, safe decompression
 *
 * A query session keeps one sdcomp object. It starts zero-filled, without a
 * codec; setting its name (or, with an empty name, its id) and calling
 * sdcomp_open chooses the codec that packs every answer. The object also
 * owns a page-aligned output buffer that is reused while it is large
 * enough.
 *
 * Compress and decompress return the bytes written, or a negative number
 * on failure (a full destination included): a failure is never reported
 * as an empty result.
 */
#ifndef LIBPACK_SDCOMP_H
#define LIBPACK_SDCOMP_H

#include <stdint.h>

#define SDCOMP_ID_NONE 0
#define SDCOMP_ID_LZ4 1
#define SDCOMP_NAME_SIZE 16
/* Longest input sdcomp_bound accepts. */
#define SDCOMP_MAX_INPUT 0x7E000000u

/* A codec row. */
typedef struct sdcomp_codec {
    const char *name;
    uint32_t id;
    void *(*create)(void *param);  /* state, or NULL on failure */
    void (*free)(void *state);
    int (*compress)(void *state, const void *src, int srclen, void *dst, int dstcap);
    int (*decompress)(void *state, const void *src, int srclen, void *dst, int dstcap);
} sdcomp_codec;

/* The codec rows in list order, ended by NULL. */
extern const sdcomp_codec *const sdcomp_codecs[];

/* A codec with its state. */
typedef struct sdcomp_codec_inst {
    const sdcomp_codec *codec;
    void *state;
} sdcomp_codec_inst;

/* A session's codec object; zero-fill it before first use. */
typedef struct sdcomp {
    sdcomp_codec_inst *inst;      /* open codec, or NULL */
    void *buf;                    /* page-aligned output buffer, or NULL */
    uint32_t buf_size;            /* its size */
    char name[SDCOMP_NAME_SIZE];  /* codec to open next; empty: by id */
    uint32_t id;                  /* id of the codec last opened (0 at first) */
    void *param;                  /* handed to the codec's create */
} sdcomp;

/* A new instance of the codec row, or NULL when create fails or no memory
 * (an instance whose create gave NULL is not kept). */
sdcomp_codec_inst *sdcomp_codec_new(const sdcomp_codec *codec, void *param);

/* Frees the state (through the row's free) and the instance; NULL is
 * ignored. */
void sdcomp_codec_free(sdcomp_codec_inst *inst);

/* The row's id. */
uint32_t sdcomp_codec_id(const sdcomp_codec_inst *inst);

/* The row's operations on the instance's state: bytes written or -1. */
int sdcomp_codec_compress(sdcomp_codec_inst *inst, const void *src, int srclen, void *dst,
                          int dstcap);
int sdcomp_codec_decompress(sdcomp_codec_inst *inst, const void *src, int srclen, void *dst,
                            int dstcap);

/* A new instance of the codec named exactly name (case-sensitive, list
 * order), or of id (0 or 1); NULL when none fits or create fails. */
sdcomp_codec_inst *sdcomp_find_by_name(const char *name, void *param);
sdcomp_codec_inst *sdcomp_find_by_id(uint32_t id, void *param);

/* Closes what the object holds, then opens the codec named by its name,
 * or by its id when the name is empty, and stores the opened id. 0, or -1
 * (object left without a codec). */
int sdcomp_open(sdcomp *obj);

/* Frees the instance and the output buffer; both become NULL and the size
 * 0. 0. */
int sdcomp_close(sdcomp *obj);

/* Packs len bytes of src into dst: the packed length, or -1 when no codec
 * is open or the destination is too small. A destination of
 * sdcomp_bound(len) bytes always suffices. */
int sdcomp_pack(sdcomp *obj, const void *src, int len, void *dst, int dstcap);

/* Unpacks len bytes of src into the object's output buffer (sized for
 * expected bytes) and hands the buffer out through out. 0 only when
 * exactly expected bytes came out, else -1. */
int sdcomp_unpack(sdcomp *obj, const void *src, int len, void **out, int expected);

/* Worst-case packed size of len bytes: len + len / 255 + 16, or 0 for a
 * length above SDCOMP_MAX_INPUT. */
uint32_t sdcomp_bound(uint32_t len);

/* An output buffer of at least size bytes aligned to the page size. The
 * object's buffer is reused while it is large enough, otherwise the old one
 * is freed and replaced. NULL when no buffer can be had (the object then
 * holds none). */
void *zcomp_alloc_align_pagesize(sdcomp *obj, uint32_t size);

#endif
