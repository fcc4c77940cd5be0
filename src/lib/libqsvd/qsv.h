/* qsv.h -- the qsvp data sessions' alias map: database aliases of the
 * daemon's "qsv_list" section and their locations.
 *
 * For now only the alias map and the refusals of qsv_open exist; data
 * sessions and the ioctl command come with the record lists. Log tag
 * "qsvd".
 */
#ifndef LIBQSVD_QSV_H
#define LIBQSVD_QSV_H

#include "libpal/comm/verrmsg.h"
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

/* Opens a data session on path: an alias of the map, optionally followed
 * by "?filt=<filter text>". NULL with err filled when it cannot: "[%s] does
 * not exist" (code -1) with the URL's path for an alias that is not in the
 * map. For now the record lists do not exist, so a known alias fails too
 * ("[%s] record lists are not available", code -37). */
struct qsv_data *qsv_open(const char *path, verr_info *err);

struct qv_ctx;

/* The "ioctl" command's handler. For now there are no data sessions and no
 * codec is ever chosen, so every ioctl goes unanswered as one before the
 * first pack choice does: "sdcomp_pack failed\n" at err, result 7. */
int qv_srv_ioctl(struct qv_ctx *ctx);

/* Closes a data session. For now no session can be opened: NULL gives -1,
 * anything else an err line and -1. */
int qsv_close(struct qsv_data *data);

#endif
