/* ipregion.h -- the process-wide IP-to-region lookup handle.
 *
 * The record lists show beside each sender address the region it belongs
 * to, taken from the region file "ipregion.xdb" (share directory beside the
 * executable). The handle holds the file's vector index in memory and a
 * searcher over the file; lookups through one handle may run on several
 * threads at once. Without the file there is no handle, and every region
 * text is empty.
 */
#ifndef IPREGION_IPREGION_H
#define IPREGION_IPREGION_H

#include <stddef.h>

#include "ipregion/xdb_searcher.h"

typedef struct ipregion_handle {
    xdb_vector_index_t *v_index;
    xdb_searcher_t searcher;
} ipregion_handle;

/* A handle over the region file at path, or NULL (logged) when its vector
 * index cannot be read or the file cannot be opened. */
ipregion_handle *ipregion_open(const char *path);

/* Closes the searcher's file, frees the vector index and the handle;
 * NULL is ignored. 0. */
int ipregion_close(ipregion_handle *h);

/* The region text of an IPv4 text into out (size bytes): the result of
 * xdb_search_by_string. Without a handle the text is empty and the result
 * -1. */
int ipregion_search(ipregion_handle *h, const char *ip, char *out, size_t size);

#endif
