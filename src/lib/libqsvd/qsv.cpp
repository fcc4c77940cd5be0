/* qsv.cpp -- the alias map of the qsvp data sessions. */
#include "libqsvd/qsv.h"

#include "liblog/log2.h"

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

int qsv_close(struct qsv_data *data)
{
    if (data)
        log_err(TAG, "h=%p: no data sessions yet\n", (void *)data);
    return -1;
}
