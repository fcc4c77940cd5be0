/* qsv.cpp -- the alias map of the qsvp data sessions. */
#include "libqsvd/qsv.h"

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_url.h"

#define TAG "qsvd"

str_map *qsv_alias_map;

int qsv_init(void)
{
    log_verb(TAG, "==>\n");
    if (!qsv_alias_map)
        qsv_alias_map = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    return 0;
}

int qsv_add_file(const char *alias, const char *location)
{
    if (!qsv_alias_map || !alias)
        return 0;
    if (str_map_find(qsv_alias_map, alias) >= 0) {
        log_err(TAG, "alias [%s] is existing\n", alias);
        return 0;
    }
    str_map_add(qsv_alias_map, alias, location);
    return 0;
}

int qsv_exit(void)
{
    str_map_free(qsv_alias_map);
    qsv_alias_map = NULL;
    return 0;
}

// stand-in until the record lists land: every path is refused, a known
// alias with "not available"
struct qsv_data *qsv_open(const char *path, verr_info *err)
{
    char *buf = (char *)os_malloc(URL_BUF_SIZE);
    str_url url;

    log_dbg(TAG, "url=[%s]\n", path ? path : "");
    if (!buf) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "%s", "out of memory");
        return NULL;
    }
    url_parse(&url, buf, path ? path : "");
    log_dbg(TAG, "path=[%s]\n", url.path);
    if (!qsv_alias_map || str_map_find(qsv_alias_map, url.path) < 0)
        verr_set(err, __FILE__, __LINE__, __func__, -1, "[%s] does not exist", url.path);
    else
        verr_set(err, __FILE__, __LINE__, __func__, -37, "[%s] record lists are not available",
                 url.path);
    os_free(buf);
    return NULL;
}

int qsv_close(struct qsv_data *data)
{
    if (data)
        log_err(TAG, "h=%p: no data sessions yet\n", (void *)data);
    return -1;
}

// stand-in until the ioctl sub-commands land: no codec can be chosen yet,
// so no ioctl is answered
int qv_srv_ioctl(struct qv_ctx *ctx)
{
    log_err(TAG, "sdcomp_pack failed\n");
    return 7;
}
