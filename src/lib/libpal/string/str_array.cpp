/* str_array.cpp - argv-form string vectors and counted string arrays. */
#include "libpal/string/str_array.h"

#include <string.h>

#include "libpal/basic/cmp.h"
#include "libpal/basic/cmp2.h"
#include "libpal/env/malloc.h"

// Builds, searches and frees lists of strings in two forms: a vector ended by a NULL entry, and a
// record that carries its count, capacity and flags. The splitters of both forms cut text with
// strcspn and store a separate copy of each piece. Appending to a record first makes room by
// doubling, and its flags decide both whether strings are copied and freed and how they are
// sorted. The binary searches work on plain pointer arrays that must already be in order.
char **str_argv_new(size_t n, size_t size)
{
    if (n >= UINT32_MAX / sizeof(char *))
        return NULL;
    char **argv = (char **)os_zalloc((n + 1) * sizeof(char *));
    if (argv == NULL || size == 0)
        return argv;
    for (size_t i = 0; i < n; i++) {
        argv[i] = (char *)os_zalloc(size);
        // The failed slot is NULL, so str_argv_free stops there and frees just the buffers made so
        // far.
        if (argv[i] == NULL) {
            str_argv_free(argv);
            return NULL;
        }
    }
    return argv;
}

void str_argv_free(char **argv)
{
    if (argv == NULL)
        return;
    for (char **p = argv; *p != NULL; p++)
        os_free(*p);
    os_free(argv);
}

char **str_argv_split(const char *text, const char *delims)
{
    if (text == NULL || delims == NULL)
        return NULL;
    // Each delimiter adds one piece, so "a,,b" cut at "," has 3 and an empty text has 1.
    size_t n = 1;
    for (const char *p = text; *p; p++)
        if (strchr(delims, *p) != NULL)
            n++;
    // Size 0 leaves the entries NULL, which keeps the vector terminated while it is being filled
    // and lets a failure halfway free it.
    char **argv = str_argv_new(n, 0);
    if (argv == NULL)
        return NULL;
    const char *piece = text;
    for (size_t i = 0; i < n; i++) {
        size_t len = strcspn(piece, delims);
        argv[i] = os_strndup(piece, len);
        if (argv[i] == NULL) {
            str_argv_free(argv);
            return NULL;
        }
        // After the last piece this points one past the NUL, but the loop has then run n times and
        // doesn't read there.
        piece += len + 1;
    }
    return argv;
}

int str_argv_find(char *const *argv, const char *text)
{
    if (argv == NULL || text == NULL)
        return -1;
    for (int i = 0; argv[i] != NULL; i++)
        if (strcmp(argv[i], text) == 0)
            return i;
    return -1;
}

int str_argv_findn(char *const *array, size_t n, const char *text)
{
    if (array == NULL || text == NULL)
        return -1;
    // The length bounds this search, so a NULL entry is skipped and doesn't end it.
    for (size_t i = 0; i < n; i++)
        if (array[i] != NULL && strcmp(array[i], text) == 0)
            return (int)i;
    return -1;
}

str_array *str_array_new(uint64_t capacity, uint32_t flags)
{
    // Growth doubles the capacity, and doubling 0 would never make room.
    if (capacity == 0)
        capacity = 1;
    if (capacity >= UINT32_MAX / sizeof(char *))
        return NULL;
    str_array *a = (str_array *)os_zalloc(sizeof(*a));
    if (a == NULL)
        return NULL;
    a->items = (char **)os_zalloc((size_t)capacity * sizeof(char *));
    if (a->items == NULL) {
        os_free(a);
        return NULL;
    }
    a->capacity = capacity;
    // The ownership bit is also part of the sort kind: STR_ARRAY_OWN alone gives kind 1, while
    // flags of 0 become 4, which leaves the strings unowned.
    a->flags = (flags & 0xF) == 0 ? flags + 4 : flags;
    return a;
}

/* Makes room for one more entry (doubling a full array); 0, or -1. */
static int array_reserve(str_array *a)
{
    if (a->count == a->capacity) {
        uint64_t ncap = a->capacity * 2;
        if (ncap >= UINT32_MAX / sizeof(char *))
            return -1;
        char **ni = (char **)os_realloc(a->items, (size_t)ncap * sizeof(char *));
        if (ni == NULL)
            return -1;
        // Reallocation doesn't clear the added half, so it is zeroed here. The record's fields
        // change only after the growth has succeeded.
        memset(ni + a->capacity, 0, (size_t)(ncap - a->capacity) * sizeof(char *));
        a->items = ni;
        a->capacity = ncap;
    }
    return 0;
}

int str_array_add(str_array *a, const char *text)
{
    // Room is made before the text is copied, so a failed growth leaves no copy to free.
    if (a == NULL || text == NULL || array_reserve(a) != 0)
        return -1;
    char *item = (char *)text;
    if (a->flags & STR_ARRAY_OWN) {
        item = os_strdup(text);
        if (item == NULL)
            return -1;
    }
    a->items[a->count++] = item;
    return 0;
}

void str_array_truncate(str_array *a, uint64_t n)
{
    if (a == NULL)
        return;
    for (uint64_t i = n; i < a->count; i++) {
        if (a->flags & STR_ARRAY_OWN)
            os_free(a->items[i]);
        a->items[i] = NULL;
    }
    // An n at or above the count must change nothing, since raising the count would expose unused
    // entries.
    if (n < a->count)
        a->count = n;
}

void str_array_free(str_array *a)
{
    if (a == NULL)
        return;
    str_array_truncate(a, 0);
    os_free(a->items);
    os_free(a);
}

int str_array_sort(str_array *a)
{
    if (a == NULL)
        return -1;
    if (a->count == 0)
        return 0;
    cmp_proc cmp = cmp_array_get_proc(a->flags & 0xF, NULL, 0);
    return os_sort(a->items, (size_t)a->count, sizeof(char *), cmp);
}

str_array *str_array_split(const char *text, const char *delims)
{
    if (text == NULL || delims == NULL)
        return NULL;
    str_array *a = str_array_new(16, STR_ARRAY_OWN);
    if (a == NULL)
        return NULL;
    const char *piece = text;
    for (;;) {
        size_t len = strcspn(piece, delims);
        // A failed growth and a failed copy both end up as NULL and share one cleanup.
        char *copy = array_reserve(a) == 0 ? os_strndup(piece, len) : NULL;
        if (copy == NULL) {
            str_array_free(a);
            return NULL;
        }
        a->items[a->count++] = copy;
        // The end is tested after the piece is stored, so "a," gives "a" and an empty string.
        if (piece[len] == '\0')
            break;
        piece += len + 1;
    }
    return a;
}

int64_t str_ptr_bsearch(char *const *array, size_t n, const char *key)
{
    if (array == NULL || key == NULL)
        return -1;
    return cmp2_bsearch_val(key, array, n, sizeof(char *), cmp2_pstr);
}

int64_t str_pptr_bsearch(const void *array, size_t n, const char *key)
{
    if (array == NULL || key == NULL)
        return -1;
    return cmp2_bsearch_val(key, array, n, sizeof(void *), cmp2_ppstr);
}
