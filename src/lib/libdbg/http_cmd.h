/* http_cmd.h -- command lines of the web console, and the bounded JSON
 * escaping shared by the console's JSON replies.
 *
 * A command line runs in the command shell in HTTP_MODE, in a session of
 * its own whose output collects into a growable buffer: every reply ends
 * with one NUL byte, and no line-end conversion takes place. The collected
 * bytes become the JSON text [{"resp":"..."}].
 *
 * JSON texts built here are safe to open in a browser: besides the JSON
 * escapes, "<", ">" and "&" are written as \u003C, \u003E and \u0026. A
 * text that does not fit is shortened before its escaping, never inside an
 * escape or a UTF-8 sequence, so the reply stays well formed. Log tag "dbg".
 */
#ifndef LIBDBG_HTTP_CMD_H
#define LIBDBG_HTTP_CMD_H

#include <stddef.h>

#define HTTP_CMD_REPLY_SIZE 16384 /* the "/cmd" reply buffer */

/* Writes the escaped form of as many leading bytes of bytes (n of them) as
 * fit in room output bytes (no NUL is written). *written receives the
 * output length; returns the number of input bytes taken. */
size_t http_json_escape_fit(char *out, size_t room, const void *bytes, size_t n, size_t *written);

/* The escaped text with its NUL in out (size bytes), shortened to fit. */
void http_json_escape_text(char *out, size_t size, const char *text);

/* Runs one command line in HTTP_MODE for the peer address text peer
 * (NULL: unknown, not a loopback peer; it decides whether debug commands
 * may run, libsh.h) and writes the JSON reply
 * [{"resp":"<escaped output>"}] into reply (size bytes, NUL ended; output
 * that does not fit is shortened). A NULL command runs nothing and gives
 * an empty "resp". Returns the shell's result (0 for a NULL command). */
int http_exec_cmd(const char *command, const char *peer, char *reply, size_t size);

#endif
