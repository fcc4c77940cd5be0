/* liblue: start and end of the script engines behind the filter objects.
 *
 * liblue_init registers the script drivers (json_script as engine 1, Lua as
 * engine 2) with the filter objects; it runs once at start-up, before any
 * filter is opened.  liblue_exit releases what the engines hold. */
#ifndef LIBLUE_LIBLUE_H
#define LIBLUE_LIBLUE_H

/* Registers the available script drivers. 0. */
int liblue_init(void);

/* Releases the script engines' libraries. 0. */
int liblue_exit(void);

#endif
