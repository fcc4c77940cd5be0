/* str_vector.cpp -- the string vector and its splitters. */
#include "libpal/string/str_vector.h"

#include <string.h>
#include <strings.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"

// Keeps a growable pointer array and fills it either one string at a time or by cutting up a text.
// Additions, including the pieces of a split, go through str_vector_add, so the skip, uniqueness
// and ownership flags act on split pieces too. The copying splitters first swap the text into the
// vector's split buffer, then cut it there and close the array with an uncounted NULL. Without
// STR_VEC_OWN the items are borrowed, so the text behind them must outlive their use.
#define TAG "pal"

void str_vector_init(str_vector *vector, uint32_t flags)
{
    if (vector == NULL)
        return;
    memset(vector, 0, sizeof(*vector));
    // STR_VEC_OWN lies inside the kind mask, so flags 1 stay 1, while flags 16 become 20. The
    // memset above frees nothing, so a record still holding memory must be cleared first.
    if ((flags & STR_VEC_KIND_MASK) == 0)
        flags |= STR_VEC_KIND_PTR;
    vector->flags = flags;
}

str_vector *str_vector_new(uint32_t flags)
{
    str_vector *v = (str_vector *)os_malloc(sizeof(*v));

    if (v == NULL)
        return NULL;
    str_vector_init(v, flags);
    // Set after the init, whose memset would wipe the mark.
    v->allocated = 1;
    return v;
}

/* Frees owned strings and empties the entries; count 0. */
static void vec_release_items(str_vector *v)
{
    for (uint64_t i = 0; i < v->count; i++) {
        if (v->flags & STR_VEC_OWN)
            os_free(v->items[i]);
        v->items[i] = NULL;
    }
    v->count = 0;
}

void str_vector_free_items(str_vector *vector)
{
    if (vector == NULL)
        return;
    vec_release_items(vector);
    // Without STR_VEC_OWN, items from a split point into this buffer, so they are dropped before
    // it goes.
    os_free(vector->split_buf);
    vector->split_buf = NULL;
    vector->split_size = 0;
}

void str_vector_clear(str_vector *vector)
{
    if (vector == NULL)
        return;
    str_vector_free_items(vector);
    os_free(vector->items);
    vector->items = NULL;
    vector->capacity = 0;
}

void str_vector_free(str_vector *vector)
{
    if (vector == NULL)
        return;
    str_vector_clear(vector);
    // The clear leaves flags and the allocated mark alone, so a caller-held record can be filled
    // again without a new init.
    if (vector->allocated)
        os_free(vector);
}

int64_t str_vector_find(const str_vector *vector, const char *text)
{
    if (vector == NULL || text == NULL)
        return -1;
    for (uint64_t i = 0; i < vector->count; i++) {
        if (vector->items[i] && strcmp(vector->items[i], text) == 0)
            return (int64_t)i;
    }
    return -1;
}

int64_t str_vector_ifind(const str_vector *vector, const char *text)
{
    if (vector == NULL || text == NULL)
        return -1;
    for (uint64_t i = 0; i < vector->count; i++) {
        if (vector->items[i] && strcasecmp(vector->items[i], text) == 0)
            return (int64_t)i;
    }
    return -1;
}

int64_t str_vector_search(const str_vector *vector, const char *text)
{
    if (vector && (vector->flags & STR_VEC_ICASE))
        return str_vector_ifind(vector, text);
    return str_vector_find(vector, text);
}

/* Makes room for one more entry: 16 at first, then doubled. */
static int vec_grow(str_vector *v)
{
    uint64_t cap;
    char **items;

    if (v->count < v->capacity)
        return 0;
    cap = v->capacity ? v->capacity * 2 : STR_VEC_FIRST_CAPACITY;
    items = (char **)os_realloc(v->items, cap * sizeof(char *));
    // A failed realloc leaves the old array valid, and the record still describes it.
    if (items == NULL)
        return -1;
    memset(items + v->capacity, 0, (cap - v->capacity) * sizeof(char *));
    v->items = items;
    v->capacity = cap;
    return 0;
}

int str_vector_add(str_vector *vector, const char *text)
{
    char *s;

    if (vector == NULL || text == NULL)
        return -1;
    if ((vector->flags & STR_VEC_SKIP_EMPTY) && *text == '\0')
        return 0;
    if (vec_grow(vector) < 0)
        return -1;
    // Checked before the copy is made, so a duplicate leaves nothing to free.
    if ((vector->flags & STR_VEC_UNIQUE) && str_vector_search(vector, text) >= 0)
        return 0;
    if (vector->flags & STR_VEC_OWN) {
        if ((s = os_strdup(text)) == NULL)
            return -1;
    } else {
        s = (char *)text;
    }
    vector->items[vector->count++] = s;
    return 0;
}

int str_vector_del(str_vector *vector, const char *text)
{
    uint64_t w = 0, n;
    int icase;

    if (vector == NULL || text == NULL)
        return -1;
    icase = vector->flags & STR_VEC_ICASE;
    n = vector->count;
    for (uint64_t i = 0; i < n; i++) {
        char *s = vector->items[i];
        if (s && (icase ? strcasecmp(s, text) : strcmp(s, text)) == 0) {
            if (vector->flags & STR_VEC_OWN)
                os_free(s);
            continue;
        }
        // Survivors slide down in their old order: deleting "a" from a, b, a, c leaves b, c with w
        // = 2, and the loop below clears slots 2 and 3.
        vector->items[w++] = s;
    }
    for (uint64_t i = w; i < n; i++)
        vector->items[i] = NULL;
    vector->count = w;
    return w < n ? 0 : -1;
}

/* Ends the item array with a NULL entry. */
static int vec_terminate(str_vector *v)
{
    // The NULL needs a slot of its own: with 16 items in 16 entries the array grows to 32. As
    // count stays 16, the next add overwrites the NULL.
    if (vec_grow(v) < 0)
        return -1;
    v->items[v->count] = NULL;
    return 0;
}

int str_vector_split_inplace(char *text, const char *delimiters, str_vector *vector)
{
    char *rest = text, *piece;

    if (vector == NULL || text == NULL || delimiters == NULL)
        return -1;
    // strsep sets rest to NULL after the last piece, which ends the loop. "a,,b" gives "a", "" and
    // "b"; an empty text gives one empty piece. Items already in the vector stay in front.
    while ((piece = strsep(&rest, delimiters)) != NULL) {
        if (str_vector_add(vector, piece) < 0)
            return -1;
    }
    return vec_terminate(vector);
}

/* Copies text into the split buffer (reused when large enough) and drops
 * the old items. Returns the buffer, or NULL with the vector unchanged. */
static char *vec_take_copy(str_vector *v, const char *text)
{
    size_t len = strlen(text) + 1;

    if (v->split_buf != NULL && v->split_size >= len) {
        memmove(v->split_buf, text, len); /* text may lie in the buffer */
        vec_release_items(v);
        return v->split_buf;
    }
    char *buf = (char *)os_malloc(len);
    if (buf == NULL)
        return NULL;
    memcpy(buf, text, len); /* before the old items go: text may be one */
    vec_release_items(v);
    os_free(v->split_buf);
    v->split_buf = buf;
    // This is the buffer's capacity, not the current text's length: a shorter text reusing the
    // buffer leaves it as it is.
    v->split_size = len;
    return buf;
}

int str_vector_split(const char *text, const char *delimiters, str_vector *vector)
{
    char *buf;

    if (vector == NULL || text == NULL || delimiters == NULL)
        return -1;
    if ((buf = vec_take_copy(vector, text)) == NULL)
        return -1;
    return str_vector_split_inplace(buf, delimiters, vector);
}

int str_split_esape(const char *text, const char *delimiters, const char *quotes, str_vector *vector)
{
    size_t nquotes = 0;
    char *buf, *item;
    int inq = 0;

    if (vector == NULL || text == NULL || delimiters == NULL)
        return -1;
    if (quotes != NULL && *quotes != '\0') {
        for (const char *p = text; *p; p++)
            nquotes += strchr(quotes, *p) != NULL;
        // Tested before the vector is touched, so its old items survive a refusal.
        if (nquotes % 2 != 0) {
            log_err(TAG, "syntax error\n");
            return -1;
        }
    }
    // Also covers NULL quotes, so the strchr on quotes below gets a real string.
    if (nquotes == 0)
        return str_vector_split(text, delimiters, vector);
    if ((buf = vec_take_copy(vector, text)) == NULL)
        return -1;
    item = buf;
    for (char *p = buf; *p; p++) {
        // With ',' and '"', the text x"a,b",c gives x"a,b" and c, as the first comma falls while
        // inq is 1.
        if (strchr(quotes, *p) != NULL) {
            inq = !inq;
        } else if (!inq && strchr(delimiters, *p) != NULL) {
            *p = '\0';
            if (str_vector_add(vector, item) < 0)
                return -1;
            item = p + 1;
        }
    }
    // Unlike the plain split, a trailing delimiter adds no empty item here; empty pieces between
    // delimiters are still added.
    if (*item != '\0' && str_vector_add(vector, item) < 0)
        return -1;
    return vec_terminate(vector);
}
