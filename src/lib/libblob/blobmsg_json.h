/* blobmsg_json.h -- JSON text to blobmsg attributes and back.
 *
 * JSON values parsed with json-c become blobmsg attributes:
 *
 *   boolean  -> int8 (0 or 1)
 *   integer  -> int32, the value as json_object_get_int gives it (values
 *               outside 32 bits are saturated by json-c)
 *   string   -> string with its NUL
 *   object   -> table, members in the object's order
 *   array    -> array, elements without names
 *   null, floating-point -> refused: the conversion reports failure
 *
 * Inside an array or object the first refused element ends the conversion
 * of that container (it is still closed) and makes the result false; what
 * was added before it stays in the buffer.
 *
 * The formatter writes attributes back as display text with this system's
 * own conventions: booleans as TRUE/FALSE, '/' escaped, a list written with
 * "{" "}" around it, and a final newline. Indenting uses one TAB per level
 * (at most 16). Binary values are written as a JSON string of lower-case
 * hex.
 */
#ifndef LIBBLOB_BLOBMSG_JSON_H
#define LIBBLOB_BLOBMSG_JSON_H

#include <json-c/json.h>

#include "libblob/blobmsg.h"

/* Asked for every element written: a text to write instead of the value
 * (borrowed; it must stay valid until the formatter returns), or NULL for
 * the normal form. */
typedef const char *(*blobmsg_json_format_t)(void *arg, struct blob_attr *attr);

/* Adds value under name (NULL or "" for none). True when the value and
 * everything inside it were added; false for null, floating-point or an
 * unsupported type, or when the buffer refuses an append. */
bool blobmsg_add_json_element(struct blob_buf *buf, const char *name, json_object *value);

/* Adds every member of object under its key; false at the first refused
 * member (the members before it stay). */
bool blobmsg_add_object(struct blob_buf *buf, json_object *object);

/* Adds the members of value when it is an object (blobmsg_add_object's
 * result); any other value adds nothing and gives false; NULL gives false.
 * value is released (json_object_put) in every case. */
bool __blobmsg_add_json(struct blob_buf *buf, json_object *value);

/* Parses a JSON file / text and hands the result to __blobmsg_add_json. */
bool blobmsg_add_json_from_file(struct blob_buf *buf, const char *path);
bool blobmsg_add_json_from_string(struct blob_buf *buf, const char *text);

/* The JSON form of attr followed by "\n", as a new text (os_free), or NULL
 * when nothing could be written or memory ran out. With list, attr's value
 * (a top-level attribute's payload, or an array's or table's elements) is
 * written as "{" elements "}"; otherwise attr is written as one element
 * (with its name when it has one). indent >= 0 indents, starting at that
 * level; a negative indent writes one line. cb (may be NULL) is asked
 * first for every element. Elements that fail blobmsg_check_attr are left
 * out (and no comma is written for them). */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb,
                                  void *arg, int indent);

/* blobmsg_format_json_with_cb without callback. */
static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
    return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}
static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
    return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

#endif
