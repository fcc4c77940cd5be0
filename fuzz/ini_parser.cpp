/* ini_parser -- fuzz target: the ini reader, the writer and the
 * configuration library's calls over what they read.
 *
 * The input is read as a stream over the input's bytes in memory (every
 * byte, NUL bytes included; a read-only text stream as rfile_open_str makes,
 * with a buffer of the input's size). What the writer makes of the dictionary must load
 * again into the same sections, keys and values (or the writer refuses it
 * and writes nothing), and the writer's own form must be a fixed point: writing what was
 * read from written text gives the same bytes. Then the input up to its
 * first NUL is opened as a text configuration whose sections, keys, lists
 * and maps are walked (the first 8 sections, 16 keys of each), set,
 * renamed and removed.
 */
// fuzz-deps: libconf
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libconf/ini/iniparser.h"
#include "libconf/libconf.h"
#include "liblog/log2.h"
#include "libpal/vfile/fopen.h"
#include "libpal/vfile/rfile.h"
#include "libpal/vfile/rfile_comm.h"

static volatile size_t sink;

/* Sections walked, and keys of each: every call on a section is the same
 * for the later ones, and each costs a search of the whole dictionary. */
#define WALK_SECTIONS 8
#define WALK_KEYS 16

/* The bytes under the input stream. */
typedef struct mem_src {
    const uint8_t *p;
    size_t len, pos;
} mem_src;

static int64_t mem_read(void *h, void *buf, size_t len)
{
    mem_src *m = (mem_src *)h;
    size_t n = std::min(len, m->len - m->pos);
    memcpy(buf, m->p + m->pos, n);
    m->pos += n;
    return (int64_t)n;
}

static int64_t mem_seek(void *h, int64_t off, int whence)
{
    mem_src *m = (mem_src *)h;
    int64_t base = whence == 0 ? 0 : whence == 1 ? (int64_t)m->pos : (int64_t)m->len;
    if (whence < 0 || whence > 2 || base + off < 0 || base + off > (int64_t)m->len)
        return -1;
    m->pos = (size_t)(base + off);
    return (int64_t)m->pos;
}

/* A read-only stream over size bytes of data (no driver open or close:
 * the bytes belong to the caller). */
static rfile *mem_stream(mem_src *m, const uint8_t *data, size_t size)
{
    static const rfile_drv drv = {.read = mem_read, .seek = mem_seek};
    uint32_t of, sf;

    *m = {data, size, 0};
    if (rfile_fmodeflags("r", RFILE_SH_DENYWR, &of, &sf) != 0)
        return NULL;
    return rfile_new_sized(&drv, m, NULL, sf, size + 1);
}

/* A stdio stream that appends to a std::string (fopencookie: no large
 * zero-filled buffer as open_memstream makes). */
static ssize_t sink_write(void *c, const char *buf, size_t n)
{
    ((std::string *)c)->append(buf, n);
    return (ssize_t)n;
}

/* The writer's text of d. */
static std::string written(const dictionary *d)
{
    std::string s;
    cookie_io_functions_t io = {};
    io.write = sink_write;
    FILE *f = fopencookie(&s, "w", io);
    if (!f)
        abort();
    iniparser_dump_ini(d, f);
    fclose(f);
    return s;
}

/* The sections, keys and values of d, sorted (a key's null value counts
 * as empty, the way it is written). */
static std::vector<std::string> content(const dictionary *d)
{
    std::vector<std::string> r;
    for (int32_t i = 0; i < d->size; i++) {
        if (!d->key[i])
            continue;
        std::string e = d->key[i];
        if (strchr(d->key[i], '\t'))
            e += std::string(1, '\0') + (d->val[i] ? d->val[i] : "");
        r.push_back(e);
    }
    std::sort(r.begin(), r.end());
    return r;
}

static void check_writer(const dictionary *d)
{
    if (iniparser_check_ini(d) != 0) {
        if (!written(d).empty())
            abort(); /* refused, yet something was written */
        return;
    }
    std::string w1 = written(d);
    dictionary *d2 = iniparser_load_string(w1.c_str());
    if (!d2)
        abort(); /* written text that does not load again */
    if (content(d2) != content(d) || iniparser_check_ini(d2) != 0)
        abort(); /* loads into other sections, keys or values */
    std::string w2 = written(d2);
    dictionary *d3 = iniparser_load_string(w2.c_str());
    if (!d3)
        abort();
    if (written(d3) != w2)
        abort(); /* the writer's own form changed on a second round */
    iniparser_freedict(d2);
    iniparser_freedict(d3);
}

static void walk_conf(const char *text)
{
    conf_t *c = conf_load_str(text, CONF_TYPE_INI);
    if (!c)
        return;
    str_vector *secs = conf_get_sections(c);
    for (uint64_t i = 0; secs && i < secs->count && i < WALK_SECTIONS; i++) {
        const char *sec = secs->items[i];
        str_vector *keys = conf_get_keys(c, sec);
        for (uint64_t j = 0; keys && j < keys->count && j < WALK_KEYS; j++) {
            const char *v = conf_get_string(c, sec, keys->items[j], "");
            sink = sink + (v ? strlen(v) : 0) + (uint32_t)conf_get_int(c, sec, keys->items[j], 0);
        }
        str_vector_free(keys);
        str_vector_free(conf_get_list(c, sec));
        str_map_free(conf_get_map(c, sec));
        conf_list_add(c, sec, "added");
        conf_list_del(c, sec, "added");
        conf_set_string(c, sec, "k", sec);
    }
    if (secs && secs->count > 0) {
        conf_rename_section(c, secs->items[0], "renamed");
        conf_del_section(c, "renamed");
    }
    str_vector_free(secs);
    str_vector_free(conf_get_sections_match(c, "s*|?"));
    sink = sink + conf_path_get_size(c, "s:size", 0);
    conf_close(c);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_CRIT, 0);
    rfile_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x10000)
        return 0;

    /* Every byte, through a stream over the input. */
    mem_src m;
    rfile *f = mem_stream(&m, data, size);
    if (f) {
        dictionary *d = iniparser_load_all(f);
        if (d) {
            check_writer(d);
            iniparser_freedict(d);
        }
        rfile_fclose(f);
    }

    /* Up to the first NUL, as text. */
    std::string text((const char *)data, size);
    walk_conf(text.c_str());
    return 0;
}
