/* ipregion.cpp -- the lookup handle over the region file: the vector index
 * in memory and a searcher over the file.
 */
#include "ipregion/ipregion.h"

#include "liblog/log2.h"
#include "libpal/env/malloc.h"

// Opening loads the index and ties a searcher to it, searches go through that searcher, and
// closing releases both with the handle.
#define TAG "ipregion"

ipregion_handle *ipregion_open(const char *path)
{
    xdb_vector_index_t *v_index = xdb_load_vector_index_from_file(path);
    if (!v_index) {
        log_err(TAG, "failed to load vector index from `%s`\n", path);
        return NULL;
    }
    ipregion_handle *h = (ipregion_handle *)os_zalloc(sizeof(*h));
    if (!h) {
        xdb_close_vector_index(v_index);
        return NULL;
    }
    h->v_index = v_index;
    // The searcher is built on the same index the handle keeps, so the index must stay loaded
    // until the searcher is closed.
    int err = xdb_new_with_vector_index(&h->searcher, path, v_index);
    if (err != 0) {
        log_err(TAG, "failed to create vector index cached searcher with errcode=%d\n", err);
        xdb_close_vector_index(v_index);
        os_free(h);
        return NULL;
    }
    return h;
}

int ipregion_close(ipregion_handle *h)
{
    if (!h)
        return 0;
    // The searcher goes first because it was built on the index, which the handle owns and
    // releases separately.
    xdb_close(&h->searcher);
    xdb_close_vector_index(h->v_index);
    os_free(h);
    return 0;
}

int ipregion_search(ipregion_handle *h, const char *ip, char *out, size_t size)
{
    if (!h || !ip) {
        // A null handle or address leaves an empty string, provided out has room for the NUL.
        if (out && size > 0)
            out[0] = 0;
        return -1;
    }
    return xdb_search_by_string(&h->searcher, ip, out, size);
}
