/* ledit_term.cpp -- the line editor's terminal: descriptors, buffered
 * output, colours, screen size, raw key reads with escape-sequence folding,
 * and the pager. */
#include "libsh/ledit_term.h"

#include "libsh/ledit.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Connects the editor to the terminal: it buffers output, reads single keys and folds escape
// sequences into one code, and pages long listings. Text collects in g_out until the buffer is
// full, a flush is asked for, or a byte is about to be read, so prompts appear before the wait. A
// key read builds on the byte read, which switches the terminal to raw mode for that byte and
// restores it afterwards. The pager counts screen rows from the stored window size and uses the
// same key read for its prompt. Descriptors, buffer, size and row count are shared by all of
// these.
#define TERM_WAIT_SLICE_MS LEDIT_WAIT_SLICE_MS
#define PAGE_PROMPT "*** Press <Space> or <Enter> to continue . . ."
// Must equal the length of PAGE_PROMPT, because the pager erases exactly this many columns.
#define PAGE_PROMPT_LEN 46

static int g_in_fd = 0;
static int g_out_fd = 1;
static char g_out[4096];
static size_t g_out_len;
static int g_rows = 24;
static int g_cols = 160;
static int (*g_wait)(void);
// Otherwise the screen rows written since the pager started or last stopped.
static int g_page_rows = 0; /* -1: paging off */

void ledit_term_fds_set(int in_fd, int out_fd)
{
    if (in_fd >= 0)
        g_in_fd = in_fd;
    if (out_fd >= 0)
        g_out_fd = out_fd;
}

int ledit_term_in(void)
{
    return g_in_fd;
}

int ledit_term_out(void)
{
    return g_out_fd;
}

int ledit_term_in_tty(void)
{
    return isatty(g_in_fd);
}

int ledit_term_out_tty(void)
{
    return isatty(g_out_fd);
}

/* ---- output ---------------------------------------------------------------- */

void ledit_term_flush(void)
{
    size_t done = 0;

    // write may take only part of the buffer, so the loop goes on from done; an interrupted call
    // is repeated.
    while (done < g_out_len) {
        ssize_t n = write(g_out_fd, g_out + done, g_out_len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; /* the terminal is gone: drop the rest */
        done += (size_t)n;
    }
    g_out_len = 0;
}

void ledit_term_write(const char *s, size_t n)
{
    while (n > 0) {
        // Flushes only when the buffer is full, so text of any length passes through in pieces and
        // the last piece waits for a later flush.
        if (g_out_len == sizeof(g_out))
            ledit_term_flush();
        size_t room = sizeof(g_out) - g_out_len;
        size_t k = n < room ? n : room;
        memcpy(g_out + g_out_len, s, k);
        g_out_len += k;
        s += k;
        n -= k;
    }
}

void ledit_term_puts(const char *s)
{
    ledit_term_write(s, strlen(s));
}

void ledit_term_printf(const char *fmt, ...)
{
    char buf[4200];
    va_list ap;

    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would have had; longer text is cut to the 4199
    // characters that buf holds.
    ledit_term_write(buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
}

void ledit_term_color(uint32_t color)
{
    uint32_t fg = color & 0x7f, bg = (color >> 8) & 0x7f;

    if (!ledit_term_out_tty())
        return;
    // The reset comes first so that colours and underline from an earlier call do not linger;
    // colour 0 sends nothing more.
    ledit_term_puts("\033[m");
    // For 131, fg is 3 and bit 7 is set, so 89 + 3 gives 92, bright green. Without the bright bit
    // it would be 29 + 3 = 32.
    if (fg)
        ledit_term_printf("\033[%um", (color & 0x80 ? 89u : 29u) + fg);
    if (bg)
        ledit_term_printf("\033[%um", (color & 0x8000 ? 99u : 39u) + bg);
    if (color & 0x10000)
        ledit_term_puts("\033[4m");
}

/* ---- screen size ---------------------------------------------------------- */

void ledit_term_size_read(void)
{
    struct winsize ws;

    memset(&ws, 0, sizeof(ws));
    if (ioctl(g_out_fd, TIOCGWINSZ, &ws) != 0)
        memset(&ws, 0, sizeof(ws));
    // A failed query or a size below 2 falls back to 24 rows and 160 columns. g_cols is thus never
    // 0, which the pager's division relies on.
    g_rows = ws.ws_row < 2 ? 24 : ws.ws_row;
    g_cols = ws.ws_col < 2 ? 160 : ws.ws_col;
}

int ledit_term_rows(void)
{
    return g_rows;
}

int ledit_term_cols(void)
{
    return g_cols;
}

/* ---- key reads --------------------------------------------------------------- */

void ledit_term_wait_set(int (*hook)(void))
{
    g_wait = hook;
}

/* Waits for input in slices, asking the wait hook between them. */
static int term_wait(void)
{
    for (;;) {
        struct pollfd pf = {g_in_fd, POLLIN, 0};
        // Without a hook poll waits with no time limit; with one it wakes after each slice so the
        // hook can end the wait.
        int r = poll(&pf, 1, g_wait ? TERM_WAIT_SLICE_MS : -1);
        if (r > 0)
            return LEDIT_READ_KEY;
        if (r < 0 && errno == EINTR)
            return LEDIT_READ_AGAIN;
        if (r < 0)
            return LEDIT_READ_END;
        if (g_wait && g_wait())
            return LEDIT_READ_GIVE_UP;
    }
}

int ledit_term_byte(int raw, unsigned char *byte)
{
    struct termios old, mode;
    int have_old = 0, how;

    ledit_term_flush();
    if (raw && tcgetattr(g_in_fd, &old) == 0) {
        have_old = 1;
        mode = old;
        // Keys arrive one at a time and unechoed, and with ISIG off Ctrl-C comes as a byte instead
        // of raising a signal.
        mode.c_lflag &= ~(tcflag_t)(ECHO | ICANON | ISIG);
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        if (tcsetattr(g_in_fd, TCSANOW, &mode) != 0)
            perror("tcsetattr");
    }
    how = term_wait();
    if (how == LEDIT_READ_KEY) {
        ssize_t n = read(g_in_fd, byte, 1);
        // A result of 0 is the end of input. byte is set only when LEDIT_READ_KEY is returned.
        if (n != 1)
            how = n < 0 && (errno == EINTR || errno == EAGAIN) ? LEDIT_READ_AGAIN : LEDIT_READ_END;
    }
    // TCSADRAIN, like TCSANOW above, keeps bytes already received; TCSAFLUSH would discard the
    // rest of an escape sequence.
    if (have_old && tcsetattr(g_in_fd, TCSADRAIN, &old) != 0)
        perror("tcsetattr");
    return how;
}

/* One more byte of an escape sequence; -1 when none came. */
static int seq_byte(int *how)
{
    unsigned char c;

    // Retries after an interruption so that a signal does not split a sequence. There is no time
    // limit, so a lone ESC waits for the next key.
    do
        *how = ledit_term_byte(1, &c);
    while (*how == LEDIT_READ_AGAIN);
    return *how == LEDIT_READ_KEY ? c : -1;
}

/* Folds what follows ESC into a key code (0 when unknown or cut short). */
static uint32_t key_after_esc(int *how, int depth)
{
    int c = seq_byte(how), c2, c3;

    if (c < 0)
        return 0;
    // ESC pressed before a sequence acts as Alt: ESC ESC [ A is read as LK_UP inside and becomes
    // LK_ALT_UP. depth allows this nesting once only.
    if (c == 27 && depth == 0) {
        uint32_t k = key_after_esc(how, 1);
        switch (k) {
        case LK_UP: return LK_ALT_UP;
        case LK_DOWN: return LK_ALT_DOWN;
        case LK_RIGHT: return LK_ALT_RIGHT;
        case LK_LEFT: return LK_ALT_LEFT;
        case LK_HOME: return LK_ALT_HOME;
        case LK_END: return LK_ALT_END;
        case LK_DELETE: return LK_ALT_DELETE;
        case LK_BACKSPACE: return LK_ALT_BACKSPACE;
        default: return k;
        }
    }
    if (c == 'O') {
        if ((c2 = seq_byte(how)) < 0)
            return 0;
        switch (c2) {
        case 'A': return LK_CTRL_UP;
        case 'B': return LK_CTRL_DOWN;
        case 'C': return LK_CTRL_RIGHT;
        case 'D': return LK_CTRL_LEFT;
        default: return 0x4F1B00u + (uint32_t)c2;
        }
    }
    // A plain key after ESC is its Alt form: ESC b gives 0x1C00 + 0x62 = 0x1C62.
    if (c != '[')
        return 0x1C00u + (uint32_t)c;
    if ((c2 = seq_byte(how)) < 0)
        return 0;
    if (c2 == '[') {
        if ((c3 = seq_byte(how)) < 0)
            return 0;
        // Relies on LK_F1 and the three codes after it being consecutive.
        if (c3 >= 'A' && c3 <= 'D')
            return LK_F1 + (uint32_t)(c3 - 'A');
        return 0x5B1B00u + (uint32_t)c3;
    }
    if (c2 >= '0' && c2 <= '6') {
        if ((c3 = seq_byte(how)) < 0)
            return 0;
        // ESC [ 3 ~ gives 0x330000 + 0x1B7E = 0x331B7E.
        if (c3 == '~')
            return ((uint32_t)c2 << 16) + 0x1B7Eu;
        if (c3 != ';')
            return 0;
        // The final byte is read before the modifier is judged, so a sequence with another
        // modifier is used up whole. ESC [ 1 ; 5 C gives 0x35311B43.
        int mod = seq_byte(how), fin = mod < 0 ? -1 : seq_byte(how);
        if (fin < 0 || (mod != '3' && mod != '5'))
            return 0;
        return ((uint32_t)mod << 24) + ((uint32_t)c2 << 16) + 0x1B00u + (uint32_t)fin;
    }
    if (c2 == 'H')
        return LK_HOME;
    if (c2 == 'F')
        return LK_END;
    return 0x1B00u + (uint32_t)c2;
}

// A result of 0 with *how equal to LEDIT_READ_KEY means an unknown sequence or a zero byte, so
// callers must look at *how to tell it from a failed read.
uint32_t ledit_term_key(int *how)
{
    unsigned char c = 0;
    uint32_t k;

    *how = ledit_term_byte(1, &c);
    if (*how != LEDIT_READ_KEY)
        return 0;
    if (c == 127)
        return LK_BACKSPACE;
    if (c != 27)
        return c;
    k = key_after_esc(how, 0);
    if (*how == LEDIT_READ_AGAIN)
        *how = LEDIT_READ_KEY;
    return k;
}

/* ---- pager ---------------------------------------------------------------- */

int ledit_paging_set(int on)
{
    int was = g_page_rows >= 0;

    // Switching on also restarts the row count; the returned state lets a caller put the old
    // setting back.
    g_page_rows = on ? 0 : -1;
    return was;
}

void ledit_page_start(void)
{
    if (g_page_rows >= 0)
        g_page_rows = 0;
}

int ledit_page_row(size_t len)
{
    int how;
    uint32_t k;
    size_t cols;

    if (g_page_rows < 0 || !ledit_term_in_tty() || !ledit_term_out_tty())
        return 0;
    cols = (size_t)ledit_term_cols();
    // Rounds up to whole screen rows: 200 characters on 80 columns make (200 + 79) / 80 = 3, and
    // an empty line still takes one.
    g_page_rows += len == 0 ? 1 : (int)((len + cols - 1) / cols);
    // Stops one row early to leave room for the prompt: on 24 rows it asks after 23.
    if (g_page_rows < ledit_term_rows() - 1)
        return 0;
    ledit_term_puts(PAGE_PROMPT);
    k = ledit_term_key(&how);
    // An interrupted read or unknown key gets one more try; at the end of input or after the hook
    // gave up, k stays 0 and the listing stops.
    if (k == 0 && how != LEDIT_READ_END && how != LEDIT_READ_GIVE_UP)
        k = ledit_term_key(&how);
    // A backspace only moves the cursor, so the prompt is overwritten with blanks and the cursor
    // moved back again, ready for the next row.
    for (int i = 0; i < PAGE_PROMPT_LEN; i++)
        ledit_term_write("\b", 1);
    for (int i = 0; i < PAGE_PROMPT_LEN; i++)
        ledit_term_write(" ", 1);
    for (int i = 0; i < PAGE_PROMPT_LEN; i++)
        ledit_term_write("\b", 1);
    g_page_rows = 0;
    return !(k == ' ' || k == '\r' || k == '\n');
}
