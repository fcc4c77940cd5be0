/* ledit_term.h -- the line editor's terminal: the input and output
 * descriptors (0 and 1 unless replaced), buffered output, colours, the
 * screen size, raw-mode key reads folded into key codes, and the pager that
 * stops long listings at the bottom of the screen.
 *
 * Used by one thread at a time (the terminal session); no lock.
 */
#ifndef LIBSH_LEDIT_TERM_H
#define LIBSH_LEDIT_TERM_H

#include <stddef.h>
#include <stdint.h>

/* Key codes the editor acts on (single bytes keep their value). */
enum {
    LK_CTRL_A = 1, LK_CTRL_B = 2, LK_CTRL_C = 3, LK_CTRL_D = 4, LK_CTRL_E = 5,
    LK_CTRL_F = 6, LK_CTRL_G = 7, LK_BACKSPACE = 8, LK_TAB = 9, LK_CTRL_J = 10,
    LK_CTRL_K = 11, LK_CTRL_L = 12, LK_ENTER = 13, LK_CTRL_N = 14, LK_CTRL_P = 16,
    LK_CTRL_R = 18, LK_CTRL_S = 19, LK_CTRL_T = 20, LK_CTRL_U = 21, LK_CTRL_V = 22,
    LK_CTRL_W = 23, LK_CTRL_X = 24, LK_CTRL_Y = 25, LK_CTRL_Z = 26,
    LK_CTRL_CARET = 30, LK_CTRL_UNDERSCORE = 31,
};
#define LK_UP 0x1B41u
#define LK_DOWN 0x1B42u
#define LK_RIGHT 0x1B43u
#define LK_LEFT 0x1B44u
#define LK_HOME 0x311B7Eu
#define LK_INSERT 0x321B7Eu
#define LK_DELETE 0x331B7Eu
#define LK_END 0x341B7Eu
#define LK_PGUP 0x351B7Eu
#define LK_PGDN 0x361B7Eu
#define LK_F1 0x4F1B50u
#define LK_F2 0x4F1B51u
#define LK_F3 0x4F1B52u
#define LK_F4 0x4F1B53u
#define LK_ALT(c) (0x1C00u + (unsigned char)(c))
#define LK_ALT_UP 0x33311B41u
#define LK_ALT_DOWN 0x33311B42u
#define LK_ALT_RIGHT 0x33311B43u
#define LK_ALT_LEFT 0x33311B44u
#define LK_ALT_HOME 0x33311B48u
#define LK_ALT_END 0x33311B46u
#define LK_ALT_DELETE 0x33331B7Eu
#define LK_ALT_BACKSPACE 0x1C7Fu
#define LK_CTRL_UP 0x35311B41u
#define LK_CTRL_DOWN 0x35311B42u
#define LK_CTRL_RIGHT 0x35311B43u
#define LK_CTRL_LEFT 0x35311B44u
#define LK_CTRL_HOME 0x35311B48u
#define LK_CTRL_END 0x35311B46u
#define LK_CTRL_DELETE 0x35331B7Eu

/* What a key read found besides a key. */
enum { LEDIT_READ_KEY = 0, LEDIT_READ_AGAIN = 1, LEDIT_READ_END = 2, LEDIT_READ_GIVE_UP = 3 };

/* Replaces the descriptors the editor reads keys from and writes to
 * (negative: keep). */
void ledit_term_fds_set(int in_fd, int out_fd);
int ledit_term_in(void);
int ledit_term_out(void);

/* Non-zero when the input (or output) descriptor is a terminal. */
int ledit_term_in_tty(void);
int ledit_term_out_tty(void);

/* Appends to the output buffer (flushed when full and by ledit_term_flush). */
void ledit_term_write(const char *s, size_t n);
void ledit_term_puts(const char *s);
void ledit_term_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ledit_term_flush(void);

/* Writes the colour code's sequences when the output is a terminal:
 * "\033[m", then the foreground, background and underline as set. */
void ledit_term_color(uint32_t color);

/* Reads the window size of the output (24 rows and 160 columns for values
 * below 2) and keeps it; ledit_term_rows/cols give the kept values. */
void ledit_term_size_read(void);
int ledit_term_rows(void);
int ledit_term_cols(void);

/* Stores the hook asked while a read waits (non-zero: give up). */
void ledit_term_wait_set(int (*hook)(void));

/* Reads one byte from the input, in raw mode when raw is set (the old
 * attributes come back after output drains). Flushes output first. Returns
 * LEDIT_READ_KEY with *byte set, LEDIT_READ_AGAIN when a signal broke the
 * wait, LEDIT_READ_END at end of input or on a failed read, or
 * LEDIT_READ_GIVE_UP when the wait hook gave up. */
int ledit_term_byte(int raw, unsigned char *byte);

/* Reads one key in raw mode and folds escape sequences into one code.
 * *how gets the ledit_term_byte result (the code is 0 unless KEY). */
uint32_t ledit_term_key(int *how);

/* Paging: ledit_page_start resets the row counter; ledit_page_row counts
 * the rows a text of len characters takes and, at the bottom of the
 * screen, asks for a key: 1 when the listing should stop. Paging works only
 * when it is on and both descriptors are terminals. */
void ledit_page_start(void);
int ledit_page_row(size_t len);

/* (ledit_paging_set, in ledit.h, switches paging on or off.) */

#endif
