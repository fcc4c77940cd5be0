/* http_icon.cpp -- the web console's icon, drawn here: a 256 by 256 PNG
 * with a two-colour palette (a slate square bearing an amber "Z" over three
 * log lines), stored uncompressed and padded with a text chunk to
 * DBG_HTTP_ICON_SIZE bytes. It is built once, on first use. */
#include "libdbg/http.h"

#include <string.h>

#include "libpal/hash/crc.h"

#define ICON_W 256
#define ICON_ROW (1 + ICON_W / 8) /* filter byte, then 1 bit per pixel */
#define ICON_RAW (ICON_ROW * ICON_W)

typedef struct icon_png {
    uint8_t bytes[DBG_HTTP_ICON_SIZE];
    size_t len;
} icon_png;

static void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* Appends a chunk of type and n data bytes. */
static void put_chunk(icon_png *png, const char *type, const uint8_t *data, size_t n)
{
    uint8_t *p = png->bytes + png->len;

    put32(p, (uint32_t)n);
    memcpy(p + 4, type, 4);
    if (n)
        memcpy(p + 8, data, n);
    put32(p + 8 + n, hash_crc32(p + 4, 4 + n, 0));
    png->len += 12 + n;
}

/* 1 where the pixel is amber. */
static int icon_pixel(int x, int y)
{
    /* Rounded corners stay slate: the whole square is the slate colour. */
    if (y >= 40 && y < 72 && x >= 56 && x < 200)
        return 1; /* top bar of the Z */
    if (y >= 136 && y < 168 && x >= 56 && x < 200)
        return 1; /* bottom bar */
    if (y >= 72 && y < 136) {
        /* the diagonal from the top bar's right end to the bottom bar's left */
        int cx = 200 - (y - 72) * 144 / 64;
        if (x >= cx - 56 && x < cx + 8)
            return 1;
    }
    /* three log lines under the letter, of different lengths */
    static const int ends[3] = {216, 168, 192};
    for (int i = 0; i < 3; i++) {
        int top = 188 + i * 18;
        if (y >= top && y < top + 8 && x >= 40 && x < ends[i])
            return 1;
    }
    return 0;
}

static void icon_build(icon_png *png)
{
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    static const uint8_t palette[6] = {0x1F, 0x3A, 0x5F, 0xF0, 0xA0, 0x20};
    static const char comment[] = "Comment\0zlxd web debug console";
    static uint8_t idat[2 + 5 + ICON_RAW + 4];
    static uint8_t text[DBG_HTTP_ICON_SIZE];
    uint8_t ihdr[13] = {0};

    png->len = 0;
    memcpy(png->bytes, sig, sizeof(sig));
    png->len = sizeof(sig);

    put32(ihdr, ICON_W);
    put32(ihdr + 4, ICON_W);
    ihdr[8] = 1; /* bit depth */
    ihdr[9] = 3; /* palette colour */
    put_chunk(png, "IHDR", ihdr, sizeof(ihdr));
    put_chunk(png, "PLTE", palette, sizeof(palette));

    /* zlib stream with one stored deflate block */
    uint8_t *raw = idat + 7;
    memset(raw, 0, ICON_RAW);
    for (int y = 0; y < ICON_W; y++)
        for (int x = 0; x < ICON_W; x++)
            if (icon_pixel(x, y))
                raw[y * ICON_ROW + 1 + x / 8] |= (uint8_t)(0x80 >> (x % 8));
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < ICON_RAW; i++) {
        a = (a + raw[i]) % 65521;
        b = (b + a) % 65521;
    }
    idat[0] = 0x78;
    idat[1] = 0x01;
    idat[2] = 1; /* final block, stored */
    idat[3] = (uint8_t)(ICON_RAW & 0xFF);
    idat[4] = (uint8_t)(ICON_RAW >> 8);
    idat[5] = (uint8_t)~idat[3];
    idat[6] = (uint8_t)~idat[4];
    put32(idat + 7 + ICON_RAW, (b << 16) | a);

    /* the text chunk pads the file to its fixed size */
    size_t rest = DBG_HTTP_ICON_SIZE - png->len - (12 + sizeof(idat)) - 12 - 12;
    memset(text, ' ', rest);
    memcpy(text, comment, sizeof(comment) - 1);
    put_chunk(png, "tEXt", text, rest);
    put_chunk(png, "IDAT", idat, sizeof(idat));
    put_chunk(png, "IEND", NULL, 0);
}

const uint8_t *dbg_http_icon(size_t *len)
{
    static icon_png *png = [] {
        static icon_png p;
        icon_build(&p);
        return &p;
    }();
    if (len)
        *len = png->len;
    return png->bytes;
}
