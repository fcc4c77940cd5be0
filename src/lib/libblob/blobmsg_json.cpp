/* blobmsg_json.cpp -- JSON text to blobmsg attributes and back (see
 * blobmsg_json.h).
 *
 * The reading half walks json-c values recursively (json-c bounds the
 * nesting depth of what it parses). The writing half fills a growable text
 * block: it starts at the attribute's payload length and, whenever a write
 * would reach the capacity, grows by that write's length + 16; at the end
 * the block is cut to the text, a "\n" and a NUL.
 */
#include "libblob/blobmsg_json.h"

#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"

#define TAG "blob"

/* ---- JSON to blobmsg ----------------------------------------------------- */

/* Adds the elements of a JSON array without names; false at the first
 * refused one. */
static bool blobmsg_add_array(struct blob_buf *buf, json_object *array)
{
    size_t n = json_object_array_length(array);

    for (size_t i = 0; i < n; i++) {
        if (!blobmsg_add_json_element(buf, NULL, json_object_array_get_idx(array, i)))
            return false;
    }
    return true;
}

bool blobmsg_add_object(struct blob_buf *buf, json_object *object)
{
    json_object_object_foreach(object, key, val)
    {
        if (!blobmsg_add_json_element(buf, key, val))
            return false;
    }
    return true;
}

bool blobmsg_add_json_element(struct blob_buf *buf, const char *name, json_object *value)
{
    void *cookie;
    bool ok;

    switch (json_object_get_type(value)) {
    case json_type_boolean:
        return blobmsg_add_u8(buf, name, json_object_get_boolean(value) ? 1 : 0) == 0;
    case json_type_int:
        return blobmsg_add_u32(buf, name, (uint32_t)json_object_get_int(value)) == 0;
    case json_type_string:
        return blobmsg_add_string(buf, name, json_object_get_string(value)) == 0;
    case json_type_object:
        cookie = blobmsg_open_table(buf, name);
        if (cookie == NULL)
            return false;
        ok = blobmsg_add_object(buf, value);
        blobmsg_close_nested(buf, cookie);
        return ok;
    case json_type_array:
        cookie = blobmsg_open_array(buf, name);
        if (cookie == NULL)
            return false;
        ok = blobmsg_add_array(buf, value);
        blobmsg_close_nested(buf, cookie);
        return ok;
    default: /* null, double */
        return false;
    }
}

bool __blobmsg_add_json(struct blob_buf *buf, json_object *value)
{
    bool ok = false;

    if (value == NULL)
        return false;
    if (json_object_get_type(value) == json_type_object)
        ok = blobmsg_add_object(buf, value);
    json_object_put(value);
    return ok;
}

bool blobmsg_add_json_from_file(struct blob_buf *buf, const char *path)
{
    return path != NULL && __blobmsg_add_json(buf, json_object_from_file(path));
}

bool blobmsg_add_json_from_string(struct blob_buf *buf, const char *text)
{
    return text != NULL && __blobmsg_add_json(buf, json_tokener_parse(text));
}

/* ---- blobmsg to JSON text ------------------------------------------------ */

#define JSON_MAX_TABS 16

/* The output block and the writing state. */
struct json_strbuf {
    uint32_t len;    /* capacity */
    uint32_t pos;    /* bytes written */
    char *buf;       /* counted block, or NULL */
    blobmsg_json_format_t custom_format;
    void *priv;
    uint8_t indent;  /* 1: indenting */
    int32_t indent_level;
    bool failed;     /* the block could not be grown */
};

/* Appends len bytes; false (and failed set) when the block cannot grow. */
static bool json_put(json_strbuf *s, const char *data, size_t len)
{
    if (s->failed)
        return false;
    if ((uint64_t)s->pos + len >= s->len || s->buf == NULL) {
        uint64_t want = (uint64_t)s->len + len + 16;
        char *nb;
        if (want > 0x7fffffffu || (nb = (char *)os_realloc(s->buf, (size_t)want)) == NULL) {
            s->failed = true;
            return false;
        }
        s->buf = nb;
        s->len = (uint32_t)want;
    }
    memcpy(s->buf + s->pos, data, len);
    s->pos += (uint32_t)len;
    return true;
}

static bool json_puts(json_strbuf *s, const char *text)
{
    return json_put(s, text, strlen(text));
}

/* "\n" and one TAB per level (at most 16), only when indenting. */
static void json_add_separator(json_strbuf *s)
{
    static const char tabs[] = "\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    int32_t n = s->indent_level;

    if (!s->indent)
        return;
    if (n < 0)
        n = 0;
    if (n > JSON_MAX_TABS)
        n = JSON_MAX_TABS;
    json_put(s, tabs, 1 + (size_t)n);
}

/* The text as a JSON string of this system's form. */
static void json_add_string(json_strbuf *s, const char *text, size_t len)
{
    char esc[8];

    json_put(s, "\"", 1);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        const char *rep = NULL;
        switch (c) {
        case '\b': rep = "\\b"; break;
        case '\t': rep = "\\t"; break;
        case '\n': rep = "\\n"; break;
        case '\r': rep = "\\r"; break;
        case '"': rep = "\\\""; break;
        case '\\': rep = "\\\\"; break;
        case '/': rep = "\\/"; break;
        default:
            if (c < 0x20) {
                snprintf(esc, sizeof(esc), "\\u00%02x", c);
                rep = esc;
            }
        }
        if (rep)
            json_puts(s, rep);
        else
            json_put(s, (const char *)&text[i], 1);
    }
    json_put(s, "\"", 1);
}

/* A binary value as a JSON string of lower-case hex. */
static void json_add_hex(json_strbuf *s, const uint8_t *data, uint32_t len)
{
    static const char digits[] = "0123456789abcdef";

    json_put(s, "\"", 1);
    for (uint32_t i = 0; i < len; i++) {
        char pair[2] = {digits[data[i] >> 4], digits[data[i] & 15]};
        json_put(s, pair, 2);
    }
    json_put(s, "\"", 1);
}

static void json_add_element(json_strbuf *s, struct blob_attr *attr, bool in_array);

/* The elements of data/len between brackets; elements that fail their check
 * are left out with their comma. */
static void json_add_list(json_strbuf *s, const void *data, size_t len, bool array)
{
    struct blob_attr *pos;
    size_t rem;
    bool first = true;

    json_puts(s, array ? "[" : "{");
    s->indent_level++;
    json_add_separator(s);
    blob_for_each_attr(pos, data, len, rem)
    {
        if (!blobmsg_check_attr(pos, false))
            continue;
        if (!first) {
            json_put(s, ",", 1);
            json_add_separator(s);
        }
        json_add_element(s, pos, array);
        first = false;
    }
    s->indent_level--;
    json_add_separator(s);
    json_puts(s, array ? "]" : "}");
}

/* One checked element: its name outside arrays, then its value. */
static void json_add_element(json_strbuf *s, struct blob_attr *attr, bool in_array)
{
    char num[32];
    const void *data = blobmsg_data(attr);
    uint32_t len = blobmsg_data_len(attr);
    const char *custom;

    if (!in_array && blobmsg_namelen(attr) > 0) {
        json_add_string(s, blobmsg_name(attr), blobmsg_namelen(attr));
        json_puts(s, s->indent ? ": " : ":");
    }
    custom = s->custom_format ? s->custom_format(s->priv, attr) : NULL;
    if (custom) {
        json_puts(s, custom);
        return;
    }
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_UNSPEC:
        json_puts(s, "null");
        break;
    case BLOBMSG_TYPE_ARRAY:
        json_add_list(s, data, len, true);
        break;
    case BLOBMSG_TYPE_TABLE:
        json_add_list(s, data, len, false);
        break;
    case BLOBMSG_TYPE_BINARY:
        json_add_hex(s, (const uint8_t *)data, len);
        break;
    case BLOBMSG_TYPE_STRING:
        json_add_string(s, (const char *)data, strnlen((const char *)data, len));
        break;
    case BLOBMSG_TYPE_INT64:
        snprintf(num, sizeof(num), "%lld", (long long)(int64_t)blobmsg_get_u64(attr));
        json_puts(s, num);
        break;
    case BLOBMSG_TYPE_INT32:
        snprintf(num, sizeof(num), "%d", (int)(int32_t)blobmsg_get_u32(attr));
        json_puts(s, num);
        break;
    case BLOBMSG_TYPE_INT16:
        snprintf(num, sizeof(num), "%d", (int)blobmsg_get_u16(attr));
        json_puts(s, num);
        break;
    case BLOBMSG_TYPE_INT8:
        json_puts(s, blobmsg_get_u8(attr) ? "TRUE" : "FALSE");
        break;
    }
}

char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb,
                                  void *arg, int indent)
{
    json_strbuf s;
    char *out;

    if (attr == NULL)
        return NULL;
    memset(&s, 0, sizeof(s));
    s.len = blob_len(attr);
    s.custom_format = cb;
    s.priv = arg;
    s.indent = indent >= 0;
    s.indent_level = indent >= 0 ? indent : 0;
    if (list) {
        json_add_list(&s, blobmsg_data(attr), blobmsg_data_len(attr), false);
    } else if (blobmsg_check_attr(attr, false)) {
        json_add_element(&s, attr, false);
    }
    if (s.failed || s.pos == 0) {
        if (s.failed)
            log_err(TAG, "json format: out of memory\n");
        os_free(s.buf);
        return NULL;
    }
    out = (char *)os_realloc(s.buf, (size_t)s.pos + 2);
    if (out == NULL) {
        os_free(s.buf);
        return NULL;
    }
    out[s.pos] = '\n';
    out[s.pos + 1] = '\0';
    return out;
}
