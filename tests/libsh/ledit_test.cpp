/* The line editor driven through a pseudo-terminal: key decoding, the
 * editing keys (cut and paste, transpose, case, word moves), lines that
 * wrap at 20 columns, raw mode around each key read, the plain read when
 * the input is no terminal, end of input, history add rules and browsing,
 * the pattern search, completion and its listings, help and the pager. */
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/fork_child.h"
#include "common/tmp_dir.h"
#include "ledit_pty.h"
#include "libsh/ledit.h"
#include "libsh/ledit_hist.h"
#include "libsh/ledit_term.h"
#include "libsh/libsh.h"

namespace {

// Key sequences as an xterm sends them, matching the TERM value set in SetUp. Modified keys are
// spelled out where they are used: a `;5` parameter is Ctrl, as in `\033[1;5D` for Ctrl-Left, and
// a second ESC in front of a sequence is Alt.
const std::string ESC = "\033";
const std::string UP = "\033[A", DOWN = "\033[B", RIGHT = "\033[C", LEFT = "\033[D";
const std::string HOME = "\033[H", END = "\033[F", DEL = "\033[3~", INS = "\033[2~";
const std::string PGUP = "\033[5~", PGDN = "\033[6~", F1 = "\033OP", F2 = "\033OQ", F3 = "\033OR",
                  F4 = "\033OS";

// Keeps the low five bits, as a terminal does for a control key: 'a' (0x61) gives 0x01, '_' (0x5F)
// gives 0x1F and '^' (0x5E) gives 0x1E.
std::string ctrl(char c)
{
    return std::string(1, (char)(c & 0x1f));
}

// Alt is sent as an ESC prefix. The decoder reports the pair as one code with 0x1C in the upper
// byte, so alt('b') is read as 0x1C62.
std::string alt(char c)
{
    return ESC + std::string(1, c);
}

bool has(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

/* out without colour sequences. */
std::string plain(const std::string &out)
{
    // Drops just the sequences made of ESC [, digits or semicolons, and a final m. Others, such as
    // the erase `\033[J`, are copied through, so tests can still match cursor and erase output
    // after the colours are gone.
    std::string r;
    for (size_t i = 0; i < out.size(); i++) {
        if (out.compare(i, 2, "\033[") == 0) {
            size_t j = i + 2;
            while (j < out.size() && (isdigit((unsigned char)out[j]) || out[j] == ';'))
                j++;
            if (j < out.size() && out[j] == 'm') {
                // Leaves i on the final m; the loop's own increment then steps past it.
                i = j;
                continue;
            }
        }
        r += out[i];
    }
    return r;
}

// Counts overlapping matches too, since the search resumes one character after each hit. The part
// must not be empty.
size_t count_of(const std::string &s, const std::string &part)
{
    size_t n = 0;
    for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1))
        n++;
    return n;
}

class LeditTest : public ::testing::Test {
protected:
    // The editor's settings are process-wide, so each test starts by putting them back:
    // DumbTerminalReadsAPlainLine leaves TERM at dumb, and the completion tests leave a hook
    // registered. The cut buffer gets no call of its own here, so cases that paste fill it first.
    void SetUp() override
    {
        setenv("TERM", "xterm", 1);
        ledit_history_clear();
        ledit_completion_register(nullptr);
        ledit_prompt_color_set(0);
        ledit_paging_set(1);
    }
};

/* ---- key decoding ------------------------------------------------------------ */

TEST_F(LeditTest, EscapeSequencesFoldIntoKeyCodes)
{
    // A code packs the bytes of a sequence, ESC in the second lowest byte for the `~` keys:
    // `\033[3~` is '3', ESC, '~' = 0x331B7E. A modifier goes on top, so `\033[1;5C` is '5', '1',
    // ESC, 'C' = 0x35311B43. Different spellings of one key must fold together: `\033[H` and
    // `\033[1~` are both Home, and `\033[[A` and `\033OP` are both F1. A sequence that is
    // recognised but has no key, such as `\033[1;2A`, gives 0.
    struct {
        std::string in;
        uint32_t code;
    } cases[] = {
        {"a", 'a'},
        {"\x7f", 8},
        {"\x01", 1},
        {UP, 0x1B41},
        {LEFT, 0x1B44},
        {"\033[H", 0x311B7E},
        {"\033[F", 0x341B7E},
        {"\033[1~", 0x311B7E},
        {"\033[2~", 0x321B7E},
        {"\033[3~", 0x331B7E},
        {"\033[5~", 0x351B7E},
        {"\033[6~", 0x361B7E},
        {"\033[1;5C", 0x35311B43},
        {"\033[1;3A", 0x33311B41},
        {"\033[3;5~", 0x35331B7E},
        {"\033[1;2A", 0},
        {"\033[[A", 0x4F1B50},
        {"\033[[D", 0x4F1B53},
        {"\033[[E", 0x5B1B45},
        {"\033OP", 0x4F1B50},
        {"\033OS", 0x4F1B53},
        {"\033OA", 0x35311B41},
        {"\033OD", 0x35311B44},
        {"\033Ox", 0x4F1B78},
        {"\033b", 0x1C62},
        {"\033\x7f", 0x1C7F},
        {"\033\033[A", 0x33311B41},
        {"\033\033[D", 0x33311B44},
        {"\033\033[H", 0x33311B48},
        {"\033\033[4~", 0x33311B46},
        {"\033\033[3~", 0x33331B7E},
        {"\033\033[2~", 0x321B7E},
    };
    ledit_pty t;
    ASSERT_GE(t.master, 0);
    for (auto &c : cases) {
        // The keys are written before the read, so the direct call on this thread finds them
        // waiting. The trailing z shows that the decoder consumed the whole sequence and nothing
        // beyond it.
        t.type(c.in + "z");
        int how = -1;
        // The label leaves out the first byte, which is ESC in the longer inputs and would garble
        // the failure message.
        EXPECT_EQ(ledit_term_key(&how), c.code) << "input " << c.in.substr(1);
        EXPECT_EQ(how, LEDIT_READ_KEY);
        EXPECT_EQ(ledit_term_key(&how), (uint32_t)'z') << "input " << c.in.substr(1);
    }
}

TEST_F(LeditTest, ColourCodes)
{
    ledit_pty t;
    // The low byte is the foreground, the next byte the background, and 0x10000 is underline.
    // Colours count from 1 and 0x80 makes them bright: 131 is 0x80 + 3, giving 92; 7 gives 36;
    // 0x8100 gives 100; 0x300 gives 42. A reset `\033[m` comes before each change, so attributes
    // of the previous colour do not carry over.
    ledit_term_color(131);
    ledit_term_puts("|");
    ledit_term_color(0x10000 + 0x8100 + 7);
    ledit_term_puts("|");
    ledit_term_color(0x300);
    ledit_term_flush();
    EXPECT_TRUE(t.wait_text("\033[m\033[92m|\033[m\033[36m\033[100m\033[4m|\033[m\033[42m"))
        << t.out();
}

/* ---- editing keys ------------------------------------------------------------ */

TEST_F(LeditTest, EditingKeys)
{
    // Each row types its keys into a fresh terminal and compares the returned line. Many rows type
    // a marker letter after the key under test, which shows where the cursor ended up: in
    // "transpose inside moves right" the cursor is on c, b and c swap, and X lands after b, giving
    // acbXd. Enter drops one trailing blank, so "foo -bar.. " comes back as "foo -bar..". Ctrl-W
    // cuts back to a blank, while Alt-Backspace also stops at the dot in bar.baz.
    struct {
        const char *name;
        std::string keys;
        const char *line;
    } cases[] = {
        {"plain", "show info\r", "show info"},
        {"ctrl-j ends", "abc\n", "abc"},
        {"cut to end and paste twice", "ab cd" + ctrl('a') + ctrl('k') + ctrl('y') + ctrl('y') + "\r",
         "ab cdab cd"},
        {"cut at the end keeps the cut buffer",
         "xy" + ctrl('a') + ctrl('k') + "ab" + ctrl('k') + ctrl('y') + "\r", "abxy"},
        {"alt-backslash on the middle blank", "a   b" + LEFT + LEFT + LEFT + alt('\\') + "\r", "ab"},
        {"transpose at the end", "abcd" + ctrl('t') + "\r", "abdc"},
        {"transpose inside moves right", "abcd" + LEFT + LEFT + ctrl('t') + "X\r", "acbXd"},
        {"transpose refuses delimiters", "ab c" + LEFT + ctrl('t') + "\r", "ab c"},
        {"ctrl-w cuts back to the blank", "foo bar.baz" + ctrl('w') + "X\r", "foo X"},
        {"alt-backspace cuts a word", "foo bar.baz" + ESC + "\x7f" + "q\r", "foo bar.q"},
        {"ctrl-underscore cuts a word", "foo bar.. " + ctrl('_') + ctrl('e') + "-" + ctrl('y') + "\r",
         "foo -bar.."},
        {"alt-d then paste", "foo bar baz" + ctrl('a') + alt('d') + ctrl('e') + ctrl('y') + "\r",
         " bar bazfoo"},
        {"ctrl-delete cuts forward", "foo bar" + ctrl('a') + "\033[3;5~" + "\r", " bar"},
        {"case keys", "hello world" + ctrl('a') + alt('u') + alt('c') + "\r", "HELLO World"},
        {"lower case", "ABC DEF" + ctrl('a') + alt('l') + "\r", "abc DEF"},
        {"ctrl-u then paste, one trailing blank dropped",
         "abc def" + LEFT + LEFT + LEFT + ctrl('u') + ctrl('e') + ctrl('y') + "\r", "defabc"},
        {"only one trailing blank dropped", "ab  \r", "ab "},
        {"ctrl-x and insert", "abc" + ctrl('x') + "z" + INS + "\r", "zabc"},
        {"ctrl-v pastes", "abc" + ctrl('x') + ctrl('v') + ctrl('v') + "\r", "abcabc"},
        {"backspace and ctrl-h", "abcd\x7f" + ctrl('h') + "\r", "ab"},
        {"ctrl-d and delete remove under the cursor",
         "abcd" + ctrl('a') + DEL + ctrl('d') + "\r", "cd"},
        {"home end arrows", "bc" + HOME + "a" + END + "d" + LEFT + LEFT + "-" + "\r", "ab-cd"},
        {"ctrl-b ctrl-f", "ac" + ctrl('b') + ctrl('b') + ctrl('f') + "b\r", "abc"},
        {"word moves", "foo bar" + ESC + "[1;5D" + "x" + ctrl('a') + alt('f') + "y\r",
         "fooy xbar"},
        {"alt-left and alt-b", "one two" + ESC + ESC + "[D" + alt('b') + "[\r", "[one two"},
        {"alt-r empties", "abc" + alt('r') + "z\r", "z"},
        {"ctrl-k from the middle", "abcdef" + LEFT + LEFT + ctrl('k') + "\r", "abcd"},
        {"alt-end cuts to the end", "abcdef" + HOME + RIGHT + ESC + ESC + "[4~" + "\r", "a"},
        {"codes of sequences are never text", "a\033[1;2A\033[[E\033Ox\033[5;9~\r", "a"},
        {"other control keys are ignored", "a" + ctrl('o') + ctrl('q') + "b\r", "ab"},
    };
    for (auto &c : cases) {
        ledit_pty t;
        std::string line;
        ASSERT_TRUE(t.read_line("> ", c.keys, &line)) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

TEST_F(LeditTest, LineLimitAndEndKeys)
{
    {
        // The size counts the terminating NUL, so 4 bytes hold three characters. Further letters
        // are dropped and Enter still ends the line normally.
        ledit_pty t;
        std::string line;
        ASSERT_TRUE(t.read_line("> ", "abcdef\r", &line, 4));
        EXPECT_EQ(line, "abc");
    }
    {
        /* a paste that would pass the end is refused */
        ledit_pty t;
        std::string line;
        // Ctrl-X puts "ab" in the cut buffer. With 5 bytes the line holds 4 characters, and "xyz"
        // plus "ab" would need 5, so the paste is refused as a whole instead of being cut to
        // "xyza".
        ASSERT_TRUE(t.read_line("> ", "ab" + ctrl('x') + "xyz" + ctrl('y') + "\r", &line, 5));
        EXPECT_EQ(line, "xyz");
    }
    {
        ledit_pty t;
        // On an empty line Ctrl-D means end of input and the read returns null. With text under
        // the cursor the same key deletes a character, as the EditingKeys table shows.
        EXPECT_FALSE(t.read_line("> ", ctrl('d'), nullptr));
        EXPECT_TRUE(has(t.out(), " \b\r\n"));
    }
    {
        ledit_pty t;
        ledit_history_clear();
        // An abort also returns null, so errno is what tells it from end of input: EAGAIN means
        // the caller may read again. The abandoned text must not reach the history.
        EXPECT_FALSE(t.read_line("> ", "some text" + ctrl('g'), nullptr));
        EXPECT_EQ(t.last_errno, EAGAIN);
        EXPECT_EQ(ledit_history_count(), 0u);
        /* the next line starts empty */
        std::string line;
        ASSERT_TRUE(t.read_line("> ", "x\r", &line));
        EXPECT_EQ(line, "x");
    }
}

TEST_F(LeditTest, PromptInItsColour)
{
    ledit_pty t;
    ledit_prompt_color_set(131);
    std::string line;
    ASSERT_TRUE(t.read_line("zlxd>", "ok\r", &line));
    // The colour is reset after the prompt, so typed text appears in the terminal's default
    // colour.
    EXPECT_TRUE(has(t.out(), "\r\033[m\033[92mzlxd>\033[mok")) << t.out();
}

/* ---- wrapped lines ------------------------------------------------------------ */

TEST_F(LeditTest, WrappedLineAtTwentyColumns)
{
    ledit_pty t(20);
    std::vector<char> buf(4096);
    // The read runs on a second thread so that this one can type and inspect the screen between
    // keys. t and buf are declared before f because the future of std::async waits for its thread
    // when destroyed, and that thread uses both until it returns.
    auto f = std::async(std::launch::async,
                        [&] { return ledit_readline("p> ", buf.data(), buf.size()) != nullptr; });
    // Replays the output so far through a screen model of the same width and waits until both the
    // rows and the cursor match. Waiting is needed because the editor draws on the other thread,
    // some time after type() returns.
    auto screen_is = [&](std::vector<std::string> rows, int r, int c) {
        return t.wait_for([&](const std::string &out) {
            screen_model s(out, 20);
            return s.rows == rows && s.r == r && s.c == c;
        });
    };
    auto dump = [&] {
        screen_model s(t.out(), 20);
        std::string d;
        for (auto &r : s.rows)
            d += "[" + r + "]\n";
        return d + "cursor " + std::to_string(s.r) + "," + std::to_string(s.c);
    };
    /* 30 characters after a prompt of 3: two rows */
    t.type("abcdefghijklmnopqrstuvwxyz0123");
    // 3 prompt columns and 17 letters fill the first 20 columns; the remaining 13 characters go to
    // the second row, with the cursor after them at column 13.
    EXPECT_TRUE(screen_is({"p> abcdefghijklmnopq", "rstuvwxyz0123"}, 1, 13)) << dump();
    /* Up at the end of the line is a history key (empty history): nothing moves */
    t.type(LEFT + LEFT + LEFT + LEFT + LEFT);
    EXPECT_TRUE(screen_is({"p> abcdefghijklmnopq", "rstuvwxyz0123"}, 1, 8)) << dump();
    // Away from the end of the line Up moves by rows. The cursor is before text index 25; 25 - 20
    // = 5, which with the 3 prompt columns is row 0, column 8.
    t.type(UP);
    EXPECT_TRUE(screen_is({"p> abcdefghijklmnopq", "rstuvwxyz0123"}, 0, 8)) << dump();
    t.type("X");
    // Inserting in the first row pushes q over the edge, so the following row has to be redrawn as
    // well.
    EXPECT_TRUE(screen_is({"p> abcdeXfghijklmnop", "qrstuvwxyz0123"}, 0, 9)) << dump();
    /* Up on the first row does nothing but the history; Down moves a row */
    t.type(DOWN);
    EXPECT_TRUE(screen_is({"p> abcdeXfghijklmnop", "qrstuvwxyz0123"}, 1, 9)) << dump();
    // Ctrl-Up moves by rows and brings the cursor back from index 26 to index 6.
    t.type(ESC + "[1;5A");
    EXPECT_TRUE(screen_is({"p> abcdeXfghijklmnop", "qrstuvwxyz0123"}, 0, 9)) << dump();
    /* cut the tail: the old text is blanked */
    t.type(ctrl('k'));
    EXPECT_TRUE(screen_is({"p> abcdeX"}, 0, 9)) << dump();
    /* a line that ends exactly at the row's end puts the cursor on the next row */
    t.type(ctrl('e') + "0123456789A");
    // 9 columns are in use and 11 more characters make 20. A real terminal holds the cursor at the
    // last column until another character arrives, so the editor has to force the move; the
    // Backspace that follows must then climb back to the first row.
    EXPECT_TRUE(screen_is({"p> abcdeX0123456789A"}, 1, 0)) << dump();
    t.type("\x7f");
    EXPECT_TRUE(screen_is({"p> abcdeX0123456789"}, 0, 19)) << dump();
    t.type("AB" + std::string(20, 'c'));
    // 19 columns plus 22 characters make 41, so the text fills two rows and puts one c on a third.
    EXPECT_TRUE(screen_is({"p> abcdeX0123456789A", "Bccccccccccccccccccc", "c"}, 2, 1)) << dump();
    /* row moves go back by the width, not below the start */
    t.type(LEFT + ESC + "[1;5A");
    // Left puts the cursor at index 37. One row up is index 17, and 17 + 3 = 20 is row 1, column
    // 0. The next move would give -3 and is held at index 0, which is column 3, just after the
    // prompt.
    EXPECT_TRUE(screen_is({"p> abcdeX0123456789A", "Bccccccccccccccccccc", "c"}, 1, 0)) << dump();
    t.type(ESC + "[1;5A");
    EXPECT_TRUE(screen_is({"p> abcdeX0123456789A", "Bccccccccccccccccccc", "c"}, 0, 3)) << dump();
    t.type("\r");
    ASSERT_TRUE(f.get());
    EXPECT_EQ(std::string(buf.data()), "abcdeX0123456789ABcccccccccccccccccccc");
    /* Enter leaves the cursor on the row after the line */
    EXPECT_TRUE(screen_is({"p> abcdeX0123456789A", "Bccccccccccccccccccc", "c"}, 3, 0)) << dump();
}

TEST_F(LeditTest, WindowChangeRedrawsTheLine)
{
    ledit_pty t(40);
    std::vector<char> buf(256);
    auto f = std::async(std::launch::async,
                        [&] { return ledit_readline("w> ", buf.data(), buf.size()) != nullptr; });
    t.type("abc");
    // Wait until the text is drawn, so that the size change arrives while the read is in progress.
    ASSERT_TRUE(t.wait_text("abc"));
    struct winsize ws = {};
    ws.ws_col = 10;
    ws.ws_row = 24;
    ioctl(t.master, TIOCSWINSZ, &ws);
    // The kernel sends SIGWINCH to the foreground process group of the terminal, which need not be
    // this process, so the signal is sent by hand.
    kill(getpid(), SIGWINCH);
    t.type("d\r");
    ASSERT_TRUE(f.get());
    EXPECT_EQ(std::string(buf.data()), "abcd");
    // The redraw goes to the start of the row and erases to the end of the screen before it writes
    // the prompt and text again.
    EXPECT_TRUE(t.wait_text("\r\033[J\r")) << t.out();
}

/* ---- terminal modes and the plain read ----------------------------------------- */

TEST_F(LeditTest, RawModeOnlyAroundKeyReads)
{
    ledit_pty t(80, 24, false);
    std::vector<char> buf(64);
    auto f = std::async(std::launch::async,
                        [&] { return ledit_readline("> ", buf.data(), buf.size()) != nullptr; });
    // Raw here means that line buffering, echo and signal keys are off together. The modes are
    // read on the slave side, where the editor sets them.
    auto raw = [&] {
        struct termios m;
        return tcgetattr(t.slave, &m) == 0 && !(m.c_lflag & (ICANON | ECHO | ISIG));
    };
    bool seen = false;
    // Polls for up to 1000 x 10 ms, about ten seconds, because the reader thread may not have
    // reached its first key read yet.
    for (int i = 0; i < 1000 && !(seen = raw()); i++)
        usleep(10000);
    ASSERT_TRUE(seen);
    t.type("hi\r");
    ASSERT_TRUE(f.get());
    EXPECT_EQ(std::string(buf.data()), "hi");
    // Once the line is returned the three flags must be on again, or a program started next would
    // run without echo or a working Ctrl-C.
    struct termios m;
    ASSERT_EQ(tcgetattr(t.slave, &m), 0);
    EXPECT_TRUE(m.c_lflag & ICANON);
    EXPECT_TRUE(m.c_lflag & ECHO);
    EXPECT_TRUE(m.c_lflag & ISIG);
}

TEST_F(LeditTest, DumbTerminalReadsAPlainLine)
{
    ledit_pty t;
    // With TERM set to dumb the input is still a terminal but editing is off: the line is read
    // plainly, CR and LF are stripped, no prompt is printed and nothing is added to the history.
    setenv("TERM", "dumb", 1);
    std::string line;
    ASSERT_TRUE(t.read_line("hidden> ", "abc def\r\n", &line));
    EXPECT_EQ(line, "abc def");
    EXPECT_FALSE(has(t.out(), "hidden>"));
    EXPECT_EQ(ledit_history_count(), 0u);
}

TEST_F(LeditTest, PipeInputAndItsEnd)
{
    // Runs in a child because the changed descriptors and the ended-input state would otherwise
    // stay with the later tests. Each failing step returns its own number; the printed value is
    // the raw wait status, so on Linux step 3 shows as 3 * 256 = 768.
    int st = fork_child([] {
        int p[2];
        if (pipe(p) != 0)
            return 1;
        const char text[] = "one\r\ntwo\nlast";
        // The size less one leaves out the terminating NUL, which would otherwise become part of
        // the last line.
        if (write(p[1], text, sizeof(text) - 1) != (ssize_t)sizeof(text) - 1)
            return 2;
        // The reader sees end of file only when no write end is open, so this one is closed before
        // the first read.
        close(p[1]);
        ledit_fds_set(p[0], -1);
        char buf[16];
        if (!ledit_readline("> ", buf, sizeof(buf)) || strcmp(buf, "one") != 0)
            return 3;
        if (!ledit_readline("> ", buf, sizeof(buf)) || strcmp(buf, "two") != 0)
            return 4;
        // Text before the end of file counts as a line even without a newline. The end is reported
        // by the following call, which returns null and sets the ended state.
        if (!ledit_readline("> ", buf, sizeof(buf)) || strcmp(buf, "last") != 0)
            return 5;
        if (ledit_readline("> ", buf, sizeof(buf)) != nullptr || !ledit_input_ended())
            return 6;
        // A buffer with no room beyond the NUL, and a null buffer, are refused with null.
        if (ledit_readline("> ", buf, 1) != nullptr || ledit_readline("> ", nullptr, 8) != nullptr)
            return 7;
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

/* A terminal that goes away ends the line like Ctrl-D on an empty line
 * instead of reading again for ever. */
TEST_F(LeditTest, TerminalHangUpEndsTheRead)
{
    int st = fork_child([] {
        ledit_pty t;
        std::vector<char> buf(64);
        auto f = std::async(std::launch::async,
                            [&] { return ledit_readline("> ", buf.data(), buf.size()) != nullptr; });
        t.type("abc");
        // The hang-up has to hit a read that already holds text; the test then shows that the
        // half-typed "abc" is given up and not returned as a line.
        if (!t.wait_text("abc"))
            return 1;
        t.hang_up();
        if (f.get())
            return 2;
        if (!ledit_input_ended())
            return 3;
        // Once the input has ended, a further read must return null at once instead of waiting on
        // the dead terminal.
        return ledit_readline("> ", buf.data(), buf.size()) == nullptr ? 0 : 4;
    });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(LeditTest, WaitHookGivesUp)
{
    // Static because a lambda that becomes a plain function pointer cannot capture. It is set to 0
    // separately so that a repeated run in the same process starts afresh.
    static int calls;
    calls = 0;
    ledit_pty t;
    // The first call returns 0 and the read goes on waiting; the second returns nonzero and ends
    // it. No keys are typed, so the hook is what stops the read.
    ledit_wait_register([] { return ++calls >= 2 ? 1 : 0; });
    std::string line;
    EXPECT_FALSE(t.read_line("> ", "", &line));
    // Taken out before the last check, since a hook left in place would end the reads of later
    // tests.
    ledit_wait_register(nullptr);
    EXPECT_GE(calls, 2);
}

TEST_F(LeditTest, CtrlCRaisesSigintAndKeepsTheLine)
{
    static volatile sig_atomic_t got;
    got = 0;
    struct sigaction sa = {}, old = {};
    // Raw mode turns off the terminal's own signal keys, so the editor has to raise SIGINT itself.
    // The handler replaces the default action, which would end the test program, and sets just a
    // sig_atomic_t flag, as a signal handler may.
    sa.sa_handler = [](int) { got = 1; };
    sigaction(SIGINT, &sa, &old);
    ledit_pty t;
    std::string line;
    ASSERT_TRUE(t.read_line("> ", "ab" + ctrl('c') + "c\r", &line));
    sigaction(SIGINT, &old, nullptr);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(line, "abc");
}

TEST_F(LeditTest, CtrlZRaisesSigtstpAndRedraws)
{
    static volatile sig_atomic_t got;
    got = 0;
    struct sigaction sa = {}, old = {};
    // The default action of SIGTSTP would stop the whole test program. With this handler the raise
    // returns at once, as it would after a resume, and the editor redraws the line.
    sa.sa_handler = [](int) { got = 1; };
    sigaction(SIGTSTP, &sa, &old);
    ledit_pty t;
    std::string line;
    ASSERT_TRUE(t.read_line("z> ", "ab" + ctrl('z') + "c\r", &line));
    sigaction(SIGTSTP, &old, nullptr);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(line, "abc");
    // The output holds the line drawn more than once, so the check is made on the final screen and
    // not on the raw bytes.
    screen_model s(t.out(), 80);
    EXPECT_EQ(s.rows[0], "z> abc") << t.out();
}

TEST_F(LeditTest, KeyboardDebugMode)
{
    ledit_pty t;
    std::string line;
    // In this mode each byte is shown in decimal, hex and as a character, with a blank for an
    // unprintable one. Ctrl-C just leaves the mode: no SIGINT handler is installed here, so
    // raising the signal would end the test program. The line typed before is still there for
    // Enter.
    ASSERT_TRUE(t.read_line("> ", "x" + ctrl('^') + "A\x01" + ctrl('c') + "\r", &line));
    EXPECT_EQ(line, "x");
    EXPECT_TRUE(has(t.out(), " \b\r\nEnter keyboard debug mode, <Ctrl-C> to exit debug\r\n"
                             " 65 0x41 (A)\r\n  1 0x01 ( )\r\n"))
        << t.out();
}

/* ---- history ------------------------------------------------------------------ */

TEST_F(LeditTest, HistoryAddRules)
{
    ledit_pty t;
    std::string line;
    // Six lines leave three entries: the second "show info" repeats the newest entry, "history" is
    // not recorded and neither is the empty line. The last "show info" is kept because "set a 1"
    // came in between; just a repeat of the newest entry is dropped.
    for (const char *l : {"show info", "show info", "history", "", "set a 1", "show info"})
        ASSERT_TRUE(t.read_line("> ", std::string(l) + "\r", &line));
    ASSERT_EQ(ledit_history_count(), 3u);
    EXPECT_STREQ(ledit_history_get(0), "show info");
    EXPECT_STREQ(ledit_history_get(1), "set a 1");
    EXPECT_STREQ(ledit_history_get(2), "show info");
    /* an over-long line is kept cut to 4095 characters */
    std::string big(5000, 'x');
    ledit_history_add(big.c_str());
    EXPECT_EQ(strlen(ledit_history_get(3)), 4095u);
}

TEST_F(LeditTest, HistoryBrowsing)
{
    struct {
        const char *name;
        std::string keys;
        const char *line;
    } cases[] = {
        {"pgup gives the oldest kept", "typed" + PGUP + "\r", "line 45"},
        {"alt-< too", "typed" + alt('<') + "\r", "line 45"},
        {"previous", "typed" + ctrl('p') + ctrl('p') + "\r", "line 299"},
        {"up at the end is previous", "typed" + UP + "\r", "line 300"},
        {"next past the newest brings the typed line", "typed" + ctrl('p') + ctrl('n') + ctrl('n') + "\r",
         "typed"},
        {"pgdn brings the typed line", "typed" + UP + UP + PGDN + "\r", "typed"},
        {"alt-> too", "typed" + UP + alt('>') + "\r", "typed"},
        {"previous stops at the oldest", "t" + PGUP + ctrl('p') + "\r", "line 45"},
        {"typing ends the browse", "a" + UP + "b" + UP + ctrl('n') + "\r", "line 300b"},
    };
    for (auto &c : cases) {
        // Refilled for each case, because the line accepted with Enter is itself added and would
        // shift the entries.
        ledit_history_clear();
        for (int i = 1; i <= 300; i++)
            ledit_history_add(("line " + std::to_string(i)).c_str());
        ledit_pty t;
        std::string line;
        ASSERT_TRUE(t.read_line("> ", c.keys, &line)) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

TEST_F(LeditTest, HistoryListClearLoadSave)
{
    ledit_pty t;
    std::string line;
    /* F2 with an empty history does nothing */
    ASSERT_TRUE(t.read_line("> ", F2 + "\r", &line));
    ASSERT_TRUE(t.read_line("> ", "show info\r", &line));
    ASSERT_TRUE(t.read_line("> ", "set b 2\r", &line));
    t.clear();
    ASSERT_TRUE(t.read_line("> ", "x" + F2 + "\r", &line));
    EXPECT_EQ(line, "x");
    // The x being edited is not in the list yet; it is added when Enter accepts it, which is why
    // the saved file below has it.
    EXPECT_TRUE(has(t.out(), " \b\r\n   1  show info\r\n   2  set b 2\r\n   3  x") == false);
    EXPECT_TRUE(has(t.out(), " \b\r\n   1  show info\r\n   2  set b 2\r\n")) << t.out();

    tmp_dir dir;
    std::string path = dir.path("hist.txt");
    ASSERT_EQ(ledit_history_save(path.c_str()), 0);
    std::ifstream f(path);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "show info\nset b 2\nx\n");

    t.clear();
    // n declines the clear. The Enter after it returns an empty line, which is not recorded, so
    // the count stays at 3.
    ASSERT_TRUE(t.read_line("> ", F3 + "n" + "\r", &line));
    EXPECT_EQ(ledit_history_count(), 3u);
    EXPECT_TRUE(has(t.out(), " \b\r\n!!! Confirm to clear history [y]: "));
    t.clear();
    ASSERT_TRUE(t.read_line("> ", "k" + F3 + "y" + "\r", &line));
    EXPECT_EQ(line, "k");
    EXPECT_TRUE(has(t.out(), " \b\r\n!!! Confirm to clear history [y]:  \b\r\nHistory are cleared! \b\r\n"))
        << t.out();
    EXPECT_EQ(ledit_history_count(), 1u); /* "k" went in after the clear */

    // Loading strips the CR, skips the blank line and takes a last line without a newline. The
    // second "b 2" is dropped although a blank line stands between the two, because it still
    // repeats the newest entry.
    ASSERT_TRUE(dir.write("in.txt", "a 1\r\nb 2\n\nb 2\nc 3"));
    ledit_history_clear();
    ASSERT_EQ(ledit_history_load(dir.path("in.txt").c_str()), 0);
    ASSERT_EQ(ledit_history_count(), 3u);
    EXPECT_STREQ(ledit_history_get(0), "a 1");
    EXPECT_STREQ(ledit_history_get(2), "c 3");
    EXPECT_EQ(ledit_history_load(dir.path("none.txt").c_str()), -1);
    EXPECT_EQ(ledit_history_save(dir.path("no/such/dir").c_str()), -1);
}

/* ---- search ------------------------------------------------------------------- */

TEST_F(LeditTest, PatternsParse)
{
    // Words are lower-cased, a leading - marks one as excluding, and quotes keep blanks inside a
    // word. An open quote runs to the end of the text, while a lone - and an empty pair of quotes
    // yield nothing, so the x after them is an ordinary word. At most 16 words are kept: a to p
    // out of a to r.
    struct {
        const char *text;
        std::vector<std::pair<std::string, int>> want;
    } cases[] = {
        {"select", {{"select", 0}}},
        {"  -Select  From ", {{"select", 1}, {"from", 0}}},
        {"\"select from\" where -\"order by\" -limit",
         {{"select from", 0}, {"where", 0}, {"order by", 1}, {"limit", 1}}},
        {"\"open quote", {{"open quote", 0}}},
        {"- \"\" x", {{"x", 0}}},
        {"a b c d e f g h i j k l m n o p q r", {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", 0},
                                                 {"f", 0}, {"g", 0}, {"h", 0}, {"i", 0}, {"j", 0},
                                                 {"k", 0}, {"l", 0}, {"m", 0}, {"n", 0}, {"o", 0},
                                                 {"p", 0}}},
    };
    // One object is reused for every case, so a parse must leave nothing over from the one before.
    static ledit_patterns p;
    for (auto &c : cases) {
        ledit_patterns_parse(c.text, &p);
        std::vector<std::pair<std::string, int>> got;
        for (int i = 0; i < p.count; i++)
            got.push_back({p.word[i], p.exclude[i]});
        EXPECT_EQ(got, c.want) << c.text;
    }
    ledit_patterns_parse("\"select from\" where -\"order by\" -limit", &p);
    // A line matches when it holds each plain word and none of the excluding ones, in either case.
    // The last line fails because its "select" and "from" are apart and the quoted pattern has to
    // occur as one piece.
    EXPECT_TRUE(ledit_patterns_match(&p, "SELECT FROM t WHERE x"));
    EXPECT_FALSE(ledit_patterns_match(&p, "select from t where x Order By y"));
    EXPECT_FALSE(ledit_patterns_match(&p, "select from t where x limit 1"));
    EXPECT_FALSE(ledit_patterns_match(&p, "select x from t where"));
}

class LeditSearch : public LeditTest {
protected:
    void SetUp() override
    {
        // The base SetUp clears the history, so it has to run before the entries are added.
        LeditTest::SetUp();
        for (const char *l : {"show info", "SHOW Info extra", "set log.level 3", "show memory"})
            ledit_history_add(l);
    }
};

TEST_F(LeditSearch, ExcludingQuotedPatternAndChoice)
{
    ledit_pty t;
    std::string line;
    // Three Enters end the patterns, the id and the line itself. The id counts the matches, not
    // the history: both "show info" lines are excluded, so 2 picks "show memory", the fourth
    // entry.
    ASSERT_TRUE(t.read_line("> ", "typed" + ctrl('r') + "-\"show info\"\r2\r\r", &line));
    EXPECT_EQ(line, "show memory");
    std::string out = plain(t.out());
    EXPECT_TRUE(has(out, " \b\r\n\rInput Patterns <F1> help: ")) << out;
    EXPECT_TRUE(has(out, "\" \b\r\n   1  set log.level 3\r\n   2  show memory\r\n\rInput history id: ")) << out;
    EXPECT_FALSE(has(out, "extra\r\n"));
    /* the patterns went to the cut buffer */
    ASSERT_TRUE(t.read_line("> ", ctrl('y') + "\r", &line));
    EXPECT_EQ(line, "-\"show info\"");
}

TEST_F(LeditSearch, AnswersThatRestoreTheTypedLine)
{
    // An id that is zero, too large, empty or not wholly a number brings back the line typed
    // before the search. With a single match its id is already filled in, so a bare Enter accepts
    // it. F4 fills in the patterns from the current line.
    struct {
        const char *name;
        std::string keys;
        const char *line;
        const char *text;
    } cases[] = {
        {"id above the matches", "typed" + ctrl('s') + "show\r99\r\r", "typed", "Invalid history id: 99\r\n"},
        {"id not a number", "typed" + ctrl('r') + "show\r1x\r\r", "typed", "Invalid history id: 1x\r\n"},
        {"id zero", "typed" + ctrl('r') + "show\r0\r\r", "typed", "Invalid history id: 0\r\n"},
        {"empty id", "typed" + ctrl('r') + "show\r\r\r", "typed", "Input history id: "},
        {"abort at the patterns", "typed" + ctrl('r') + "sh" + ctrl('g') + "\r", "typed", "Input Patterns"},
        {"abort at the id", "typed" + ctrl('r') + "show\r2" + ctrl('g') + "\r", "typed", "Input history id: "},
        {"no match", "typed" + ctrl('r') + "nothing\r\r", "typed", "Input Patterns"},
        {"single match is preloaded", "typed" + ctrl('r') + "LOG\r\r\r", "set log.level 3", "   1  set log.level 3\r\n"},
        {"case insensitive including", "x" + ctrl('r') + "INFO\r2\r\r", "SHOW Info extra", "   2  SHOW Info extra"},
        {"f4 starts from the line", "memory" + F4 + "\r\r\r", "show memory", "Input Patterns <F1> help: memory"},
    };
    // The history is not reset between cases, and each accepted line can join it. LOG finds one
    // entry because that case runs before "set log.level 3" is added a second time, so the order
    // of the cases matters.
    for (auto &c : cases) {
        ledit_pty t;
        std::string line;
        ASSERT_TRUE(t.read_line("> ", c.keys, &line)) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
        EXPECT_TRUE(has(plain(t.out()), c.text)) << c.name << ": " << t.out();
    }
}

TEST_F(LeditSearch, SearchHelpInSearchMode)
{
    ledit_pty t;
    std::string line;
    // F1 at the pattern prompt shows the short search help in place of the key help; Ctrl-G then
    // leaves the search and Enter ends the empty line.
    ASSERT_TRUE(t.read_line("> ", ctrl('r') + F1 + ctrl('g') + "\r", &line));
    std::string out = t.out();
    EXPECT_TRUE(has(out, "Patterns are separated by ' ', patter match is case insensitive:\r\n"
                         "  (Hint: use Ctrl-Y/Ctrl-V/Insert to paste last paterns)\r\n"));
    EXPECT_TRUE(has(out, "         and excluding \"order by\" or 'limit'\r\n"));
    EXPECT_FALSE(has(out, "Misc Commands"));
    EXPECT_EQ(ledit_help_lines(1), 10);
}

/* ---- completion --------------------------------------------------------------- */

TEST_F(LeditTest, TabCompletesShFromTheShell)
{
    libsh_init();
    ledit_completion_register(libsh_complete);
    ledit_pty t(80);
    std::string line;
    // The Tab result is inspected on the screen and the line is then aborted, so the read returns
    // false and no command enters the history.
    ASSERT_TRUE(t.read_line("zlxd>", "sh\t" + ctrl('g'), &line) == false);
    screen_model s(t.out(), 80);
    ASSERT_GE(s.rows.size(), 1u);
    EXPECT_EQ(s.rows[0], "zlxd>show");
    EXPECT_TRUE(has(plain(t.out()), "zlxd>show  \b")) << t.out(); /* the blank, then the leave */
    // A sole match is completed with a blank after it, so "info" can be typed straight on and the
    // line reads "show info".
    ASSERT_TRUE(t.read_line("zlxd>", "sh\tinfo\r", &line));
    EXPECT_EQ(line, "show info");
    /* Tab after "show " lists the show texts */
    t.clear();
    ASSERT_TRUE(t.read_line("zlxd>", "show \t\r", &line));
    EXPECT_EQ(line, "show");
    EXPECT_TRUE(has(t.out(), "info")) << t.out();
    EXPECT_TRUE(has(t.out(), "memory")) << t.out();
}

// The completion hook is a plain function without a context argument, so the tests pass it their
// candidates through these globals. Each block has to set or clear what it depends on, since
// values stay from the block before.
std::vector<std::string> g_words;
std::vector<std::string> g_helps;
std::string g_hint;

void test_hook(const char *line, ledit_completions *lc)
{
    (void)line;
    // g_helps may be shorter than g_words; a word without an entry gets a null help.
    for (size_t i = 0; i < g_words.size(); i++)
        ledit_completion_add_color(lc, g_words[i].c_str(), 0,
                                   i < g_helps.size() ? g_helps[i].c_str() : nullptr, 0);
    if (!g_hint.empty())
        ledit_completion_hint(lc, g_hint.c_str());
}

TEST_F(LeditTest, CompletionListings)
{
    ledit_completion_register(test_hook);
    g_helps.clear();
    g_hint.clear();
    {
        /* columns: (20 - 1 - 5) / 9 + 1 = 2 per row */
        g_words = {"alpha", "beta", "gamma", "delta", "eps"};
        ledit_pty t(20);
        std::string line;
        ASSERT_TRUE(t.read_line("> ", "x\t\r", &line));
        EXPECT_EQ(line, "x");
        // The longest word has 5 letters and the gap is 4, hence the column width of 9. The last
        // column is padded to 5 without a gap. The words share no prefix, so the line keeps its x
        // and is redrawn under the list.
        EXPECT_TRUE(has(plain(t.out()), " \b\r\nalpha    beta \r\ngamma    delta\r\neps      \r\n\r> x")) << t.out();
    }
    {
        /* the common prefix replaces what the line already has of it */
        g_words = {"status", "stats"};
        ledit_pty t(80);
        std::string line;
        // "status" and "stats" share "stat", and the line already ends in its first two letters,
        // so the result is "show stat" and not "show ststat". With two candidates left no blank is
        // added.
        ASSERT_TRUE(t.read_line("> ", "show st\t\r", &line));
        EXPECT_EQ(line, "show stat");
        EXPECT_TRUE(has(plain(t.out()), "status    stats     \r\n")) << t.out();
    }
    {
        /* rows with helps, and the hint */
        g_words = {"on", "off"};
        g_helps = {"switch on", "switch off"};
        g_hint = "a state";
        ledit_pty t(80);
        std::string line;
        // Alt-= lists without completing: the common prefix "o" of the two words is not put into
        // the line.
        ASSERT_TRUE(t.read_line("> ", "set x " + alt('=') + "\r", &line));
        EXPECT_EQ(line, "set x");
        EXPECT_TRUE(has(plain(t.out()), "\r\nPlease input: a state\r\non     switch on\r\noff    switch off\r\n"))
            << t.out();
    }
    {
        /* only with the cursor at the end, and a line that would not fit */
        g_words = {"longword"};
        g_helps.clear();
        g_hint.clear();
        ledit_pty t(80);
        std::string line;
        // After Left the cursor is no longer at the end, so Tab changes nothing.
        ASSERT_TRUE(t.read_line("> ", "lo" + LEFT + "\t\r", &line));
        EXPECT_EQ(line, "lo");
        // Six bytes hold five characters, too few for "longword", so the line stays as typed. Ten
        // bytes are exactly enough for its 8 letters, the added blank and the NUL; Enter then
        // drops the blank.
        ASSERT_TRUE(t.read_line("> ", "lo\t\r", &line, 6));
        EXPECT_EQ(line, "lo");
        ASSERT_TRUE(t.read_line("> ", "lo\t\r", &line, 10));
        EXPECT_EQ(line, "longword");
    }
    /* candidates and helps are cut to their limits */
    ledit_completions lc{};
    // The temporary strings are gone once each call returns, so the list must hold its own copies;
    // the checks below read them, and ledit_completions_free releases them.
    ledit_completion_add(&lc, std::string(100, 'w').c_str(), std::string(300, 'h').c_str());
    ledit_completion_hint(&lc, std::string(200, 'i').c_str());
    EXPECT_EQ(strlen(lc.cvec[0]), 63u);
    EXPECT_EQ(strlen(lc.help[0]), 255u);
    EXPECT_EQ(strlen(lc.hint), 127u);
    ledit_completions_free(&lc);
}

/* ---- help and the pager ---------------------------------------------------------- */

TEST_F(LeditTest, KeyHelpAndPager)
{
    EXPECT_EQ(ledit_help_lines(0), 77);
    const std::string prompt = "*** Press <Space> or <Enter> to continue . . .";
    // The pager wipes its prompt by stepping back over its 46 characters, writing blanks over them
    // and stepping back again, so the next line starts on an empty row.
    const std::string erase = std::string(46, '\b') + std::string(46, ' ') + std::string(46, '\b');
    {
        /* a key other than blank or Enter stops the listing */
        ledit_pty t(80, 6);
        std::string line;
        // The q stops the listing and is used up by the pager, so just a and b reach the line.
        ASSERT_TRUE(t.read_line("> ", "a" + F1 + "qb\r", &line));
        EXPECT_EQ(line, "ab");
        std::string out = t.out();
        EXPECT_EQ(count_of(out, prompt), 1u) << out;
        EXPECT_TRUE(has(out, prompt + erase + "\r"));
        EXPECT_TRUE(has(out, " Misc Commands\r\n"));
        EXPECT_TRUE(has(out, " +-------------------------+--------------------------------------------------+\r\n"));
        EXPECT_FALSE(has(out, "Control Commands"));
    }
    {
        /* blanks and Enter go on to the end */
        ledit_pty t(80, 24);
        std::string line;
        // A page is the screen height less one row for the prompt: the 77 help lines stop after
        // 23, 46 and 69. Three keys answer those prompts and the next Enter ends the line.
        ASSERT_TRUE(t.read_line("> ", F1 + " \r \r\r", &line));
        std::string out = t.out();
        EXPECT_EQ(count_of(out, prompt), 3u) << out;
        EXPECT_TRUE(has(out, " | Ctrl-C, Ctrl-G          | EOF and abort line."));
        EXPECT_TRUE(has(out, "only move by rows.\r\n"));
        screen_model s(out, 80);
        // No row may reach the 80th column: a wrapped row would take two screen rows and push the
        // top of the page out of view.
        for (auto &r : s.rows)
            EXPECT_LE(r.size(), 79u) << r;
    }
    {
        /* paging off: no prompt */
        ledit_pty t(80, 6);
        // The setter returns the previous state, 1 here and 0 when paging is switched on again
        // below.
        EXPECT_EQ(ledit_paging_set(0), 1);
        std::string line;
        ASSERT_TRUE(t.read_line("> ", F1 + "\r", &line));
        EXPECT_EQ(ledit_paging_set(1), 0);
        EXPECT_EQ(count_of(t.out(), prompt), 0u);
        EXPECT_TRUE(has(t.out(), "Control Commands"));
    }
}

TEST_F(LeditTest, HistoryListIsPaged)
{
    for (int i = 1; i <= 40; i++)
        ledit_history_add(("cmd " + std::to_string(i)).c_str());
    ledit_pty t(80, 10);
    std::string line;
    // Ten rows give pages of nine entries. Enter at the first prompt shows entries 10 to 18, and q
    // at the second stops before entry 19; the x after it goes into the line.
    ASSERT_TRUE(t.read_line("> ", F2 + "\r" + "q" + "x\r", &line));
    EXPECT_EQ(line, "x");
    std::string out = t.out();
    EXPECT_TRUE(has(out, "  18  cmd 18\r\n"));
    EXPECT_FALSE(has(out, "  19  cmd 19\r\n")) << out;
}

TEST_F(LeditTest, CtrlLRedrawsAfterClear)
{
    ledit_pty t;
    std::string line;
    ASSERT_TRUE(t.read_line("c> ", "ab" + ctrl('l') + "c\r", &line));
    EXPECT_EQ(line, "abc");
    // Once for the first drawing and at least once more for the redraw after Ctrl-L; the text
    // typed before it must survive.
    EXPECT_GE(count_of(t.out(), "c> "), 2u);
}

} // namespace
