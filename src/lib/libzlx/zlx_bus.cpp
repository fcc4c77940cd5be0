/* zlx_bus.cpp -- the record bus: the table of buses, readers in slots with
 * rings of their own, and the write that copies a record to each of them.
 */
#include "libzlx/zlx_bus.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/conv_num.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_url.h"

// Keeps a table of registered buses and fans each written record out to the readers that hold a
// slot. A bus has to pass through zlx_reg before zlx_open can find it by name. From then on
// records go from zlx_write into the readers' rings under g_bus_lock, and zlx_read takes them out
// without that lock. zlx_close gives one reader's slot back, while zlx_exit tears down the whole
// table, after which a bus can be registered afresh.
#define TAG "zlx"

// The table keeps the caller's pointers, not copies, so a descriptor must live as long as its
// entry; a NULL entry is free.
static zlx_desc *g_bus[ZLX_BUS_MAX];
static std::mutex g_bus_lock;
/* Set while this thread writes into the rings (a filter may log). */
static thread_local int t_bus_writing;

static void zlx_err(char *err, const char *msg)
{
    if (err)
        snprintf(err, ZLX_ERR_SIZE, "%s", msg);
}

int zlx_reg(zlx_desc *desc)
{
    if (!desc || desc->slots == 0)
        return -1;
    std::lock_guard<std::mutex> g(g_bus_lock);
    int free_idx = -1;
    for (int i = 0; i < ZLX_BUS_MAX; i++) {
        // A repeated registration returns before the allocation below, so the slots and the
        // readers in them stay as they are.
        if (g_bus[i] == desc)
            return 0;
        if (!g_bus[i] && free_idx < 0)
            free_idx = i;
    }
    if (free_idx < 0)
        return -1;
    // The array must start out all NULL, since NULL is how zlx_open recognises a free slot.
    desc->slot = (zlx_reader **)os_zalloc(sizeof(zlx_reader *) * desc->slots);
    if (!desc->slot)
        return -1;
    desc->active = 0;
    g_bus[free_idx] = desc;
    return 0;
}

/* The registered bus called name (caller holds the lock), or NULL. */
static zlx_desc *zlx_find(const char *name)
{
    for (int i = 0; i < ZLX_BUS_MAX; i++)
        if (g_bus[i] && strcmp(g_bus[i]->name, name) == 0)
            return g_bus[i];
    return NULL;
}

/* The ring size asked for by the query of name: 1 MiB by default. */
static uint64_t zlx_ring_size(const char *name)
{
    char v[64] = "";
    const char *q = strchr(name, '?');
    if (q)
        url_get_arg(name, "zlx_rbuf_size", "1m", v, sizeof(v));
    // Without a query v stays empty, so "log" yields 0 here and the default of 0x100000 (1048576)
    // bytes below.
    uint64_t size = *v ? str_parse_size(v) : 0;
    return size ? size : ZLX_RBUF_SIZE_DEFAULT;
}

zlx_reader *zlx_open(const char *name, char *err)
{
    char bus_name[ZLX_BUS_NAME_MAX];
    zlx_reader *r = NULL;
    zlx_desc *bus;

    if (!name) {
        zlx_err(err, "name does not exist");
        return NULL;
    }
    // For "log?zlx_rbuf_size=64k" n is 3 and the bus is "log". A name part of 64 characters is
    // refused because the terminator needs the last byte.
    size_t n = strcspn(name, "?");
    if (n >= sizeof(bus_name)) {
        zlx_err(err, "name does not exist");
        return NULL;
    }
    memcpy(bus_name, name, n);
    bus_name[n] = '\0';
    {
        std::lock_guard<std::mutex> g(g_bus_lock);
        bus = zlx_find(bus_name);
    }
    if (!bus) {
        zlx_err(err, "name does not exist");
        return NULL;
    }
    r = (zlx_reader *)os_zalloc(sizeof(*r));
    if (r)
        r->ring = rbuf_init(zlx_ring_size(name), bus->max_len);
    if (!r || !r->ring) {
        os_free(r);
        zlx_err(err, "memory allocation failed");
        return NULL;
    }
    r->bus = bus;
    // Set explicitly because 0 would name a real slot.
    r->slot_idx = -1;
    std::lock_guard<std::mutex> g(g_bus_lock);
    // The lock was released after the lookup, so the slots are tested again: zlx_exit sets the
    // array to NULL, and the reader then stays without a slot.
    for (uint32_t i = 0; bus->slot && i < bus->slots; i++) {
        if (!bus->slot[i]) {
            bus->slot[i] = r;
            r->slot_idx = (int32_t)i;
            bus->active++;
            break;
        }
    }
    // Still under the lock, so no writer meets the reader in its slot before it is active.
    r->active = 1;
    return r;
}

int zlx_start(zlx_reader *r)
{
    if (r)
        r->active = 1;
    return 0;
}

/* Frees the reader's own parts and the reader. */
static void zlx_reader_free(zlx_reader *r)
{
    // No test for NULL is needed, as zlx_open never returns a reader without a ring.
    rbuf_exit(r->ring);
    if (r->filter)
        qexpr_free(r->filter);
    if (r->layout)
        zlx_value_exit(r->layout);
    os_free(r);
}

void zlx_close(zlx_reader *r)
{
    if (!r)
        return;
    {
        std::lock_guard<std::mutex> g(g_bus_lock);
        zlx_desc *bus = r->bus;
        /* Only a reader that holds a slot gives one back. */
        if (bus && bus->slot && r->slot_idx >= 0 && (uint32_t)r->slot_idx < bus->slots &&
            bus->slot[r->slot_idx] == r) {
            bus->slot[r->slot_idx] = NULL;
            bus->active--;
        }
        r->slot_idx = -1;
    }
    // Freed only after the slot is cleared: zlx_write holds the lock for its whole pass, so no
    // later pass can reach this reader.
    zlx_reader_free(r);
}

void zlx_exit(void)
{
    std::lock_guard<std::mutex> g(g_bus_lock);
    for (int i = 0; i < ZLX_BUS_MAX; i++) {
        zlx_desc *bus = g_bus[i];
        if (!bus)
            continue;
        for (uint32_t k = 0; k < bus->slots; k++)
            if (bus->slot[k])
                zlx_reader_free(bus->slot[k]);
        os_free(bus->slot);
        // The descriptor outlives the table, and a NULL array is what makes zlx_open and zlx_write
        // skip its slots.
        bus->slot = NULL;
        bus->active = 0;
        g_bus[i] = NULL;
    }
}

int zlx_has_reader(const zlx_desc *desc)
{
    // Read without the lock as a quick hint that lets callers skip building a record; zlx_write
    // looks at the slots again under the lock.
    return desc && __atomic_load_n(&desc->active, __ATOMIC_RELAXED) > 0;
}

int zlx_write(zlx_desc *desc, const void *record, uint32_t len)
{
    // The flag must be tested before locking: the mutex is not recursive, so a filter that logs
    // would block on its own thread. It covers all buses, so a nested write to another bus is
    // dropped too.
    if (!zlx_has_reader(desc) || !record || len == 0 || t_bus_writing)
        return 0;
    t_bus_writing = 1;
    {
        std::lock_guard<std::mutex> g(g_bus_lock);
        uint32_t seen = 0;
        // With readers in slots 0 and 3 of 8, seen reaches 2 after slot 3 and slots 4 to 7 are not
        // visited.
        for (uint32_t i = 0; desc->slot && i < desc->slots && seen < desc->active; i++) {
            zlx_reader *r = desc->slot[i];
            if (!r)
                continue;
            // Counted before the tests below, because desc->active counts held slots, whether or
            // not their readers take the record.
            seen++;
            if (!r->active)
                continue;
            if (r->filter && zlx_filter_drop(r->layout, record, len, r->filter) == 1)
                continue;
            rbuf_write(r->ring, record, len);
        }
    }
    t_bus_writing = 0;
    return 0;
}

int zlx_read(zlx_reader *r, void *buf, uint32_t size)
{
    if (!r || !buf)
        return -1;
    return rbuf_read(r->ring, buf, size);
}

int zlx_rbuf_stat(zlx_reader *r, rbuf_stats *out)
{
    if (!r || !out)
        return -1;
    return rbuf_stat(r->ring, out);
}

char *zlx_stats(zlx_reader *r)
{
    rbuf_stats s;
    if (zlx_rbuf_stat(r, &s) != 0)
        return NULL;
    str_buf *b = str_buf_new();
    if (!b)
        return NULL;
    str_buf_printf(b, "write_byte=%li\n", (long)s.write_byte);
    str_buf_printf(b, "read_byte=%li\n", (long)s.read_byte);
    str_buf_printf(b, "drop_byte=%li\n", (long)s.drop_byte);
    str_buf_printf(b, "write_count=%li\n", (long)s.write_count);
    str_buf_printf(b, "read_count=%li\n", (long)s.read_count);
    str_buf_printf(b, "drop_count=%li\n", (long)s.drop_count);
    return str_buf_detach0(b);
}

int zlx_get_info(zlx_reader *r, zlx_info *out)
{
    if (!r || !r->bus || !out)
        return -1;
    // A bus without a layout text reports an empty string.
    snprintf(out->layout, sizeof(out->layout), "%s", r->bus->layout ? r->bus->layout : "");
    out->type = r->bus->type;
    out->endian = r->bus->endian;
    out->max_len = r->bus->max_len;
    return 0;
}

int zlx_is_open(zlx_reader *r)
{
    if (!r)
        return -1;
    std::lock_guard<std::mutex> g(g_bus_lock);
    return r->slot_idx >= 0 ? 0 : -1;
}

int zlx_set_filter(zlx_reader *r, const char *rule_text)
{
    char err[ZLX_ERR_SIZE] = "";
    if (!r || !rule_text)
        return -1;
    // Layout and filter are made on the first call and reused by later ones.
    if (!r->layout && r->bus && r->bus->layout)
        r->layout = zlx_value_init(r->bus->layout, r->bus->endian);
    if (!r->filter)
        r->filter = qexpr_new(NULL);
    if (!r->filter || !r->layout)
        return -1;
    int ret = qexpr_load_str(r->filter, rule_text, err);
    if (ret != 0)
        log_err(TAG, "zlx_set_filter: %s\n", err);
    return ret;
}

int zlx_filter_field_proc(const char *name, qexpr_value *out, void *context)
{
    const zlx_filter_ctx *c = (const zlx_filter_ctx *)context;
    val_typed v;
    if (!c || !out || !name || !c->layout)
        return -1;
    if (zlx_value_get_by_name(c->layout, c->record, c->len, name, &v) != 0)
        return -1;
    out->type = v.type;
    out->text = NULL;
    // Strings are handed on by pointer, every other type as its 64-bit word; out->type tells which
    // member is set.
    if (v.type == VALUE_TYPE_STRING)
        out->value.str = v.v.str;
    else
        out->value.num = v.v.u64;
    return 0;
}

int zlx_filter_drop(const zlx_value *layout, const void *record, uint32_t len, qexpr *filter)
{
    if (!filter || !layout)
        return 0;
    zlx_filter_ctx c = {layout, record, len};
    // Only a result of exactly 1 drops the record; anything else keeps it.
    return qexpr_filter_drop(filter, zlx_filter_field_proc, &c) == 1 ? 1 : 0;
}
