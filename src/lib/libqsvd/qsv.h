/* qsv.h -- the qsvp data sessions' alias map: database aliases of the
 * daemon's "qsv_list" section and their locations.
 *
 * For now only the alias map exists; data sessions and the ioctl command
 * come with the qsvp ioctl sub-commands. Log tag "qsvd".
 */
#ifndef LIBQSVD_QSV_H
#define LIBQSVD_QSV_H

#include "libpal/string/str_map.h"

/* Alias name to database location URL (both copied); null outside
 * qsv_init .. qsv_exit. */
extern str_map *qsv_alias_map;

/* Creates the alias map (an existing one is kept). 0. */
int qsv_init(void);

/* Adds alias with its location; an alias already present keeps its first
 * location ("alias [%s] is existing\n" at err). 0 either way. */
int qsv_add_file(const char *alias, const char *location);

/* Frees the alias map. 0. */
int qsv_exit(void);

/* An open data session (opaque until the data sessions exist). */
struct qsv_data;

/* Closes a data session. For now no session can be opened: NULL gives -1,
 * anything else an err line and -1. */
int qsv_close(struct qsv_data *data);

#endif
