/* ledit_pty.h -- test helper: a pseudo-terminal the line editor reads keys
 * from and writes to, a thread that drains what it writes, and a small
 * screen model (cursor moves, auto-wrap, erase below) to check what a
 * terminal of the given width would show.
 *
 *   ledit_pty t(20);
 *   std::string line;
 *   ASSERT_TRUE(t.read_line("p> ", "abc\r", &line));
 */
#ifndef TESTS_LIBSH_LEDIT_PTY_H
#define TESTS_LIBSH_LEDIT_PTY_H

#include <poll.h>
#include <pty.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <errno.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "libsh/ledit.h"

class ledit_pty {
public:
    int master = -1, slave = -1;
    int last_errno = 0; /* errno as the last read_line left it */

    /* A pty of cols x rows; with raw_base the terminal's own mode is
     * already raw, so keys typed ahead are never cooked between reads. */
    explicit ledit_pty(int cols = 80, int rows = 24, bool raw_base = true)
    {
        struct winsize ws = {};
        ws.ws_col = (unsigned short)cols;
        ws.ws_row = (unsigned short)rows;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
            return;
        struct termios t;
        tcgetattr(slave, &t);
        t.c_iflag &= ~(tcflag_t)(IXON | ICRNL);
        if (raw_base)
            t.c_lflag &= ~(tcflag_t)(ECHO | ICANON | ISIG | IEXTEN);
        tcsetattr(slave, TCSANOW, &t);
        ledit_fds_set(slave, slave);
        reader = std::thread([this] { drain(); });
    }

    ~ledit_pty()
    {
        stop = true;
        if (reader.joinable())
            reader.join();
        ledit_fds_set(0, 1);
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }

    /* The terminal goes away: the reader stops, then the master closes. */
    void hang_up()
    {
        stop = true;
        if (reader.joinable())
            reader.join();
        close(master);
        master = -1;
    }

    void type(const std::string &keys)
    {
        size_t done = 0;
        while (done < keys.size()) {
            ssize_t n = write(master, keys.data() + done, keys.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
    }

    /* Types keys while ledit_readline(prompt) runs; true when it returned a
     * line (copied to *line), false for NULL. */
    bool read_line(const char *prompt, const std::string &keys, std::string *line,
                   size_t size = 4096)
    {
        std::vector<char> buf(size);
        auto f = std::async(std::launch::async, [&] {
            errno = 0;
            bool got = ledit_readline(prompt, buf.data(), size) != nullptr;
            last_errno = errno;
            return got;
        });
        type(keys);
        bool ok = f.get();
        if (line)
            *line = ok ? std::string(buf.data()) : std::string();
        settle();
        return ok;
    }

    /* Everything the editor wrote so far. */
    std::string out()
    {
        std::lock_guard<std::mutex> g(mu);
        return text;
    }

    void clear()
    {
        std::lock_guard<std::mutex> g(mu);
        text.clear();
    }

    /* Waits (wait_until.h) until pred(out()) holds. */
    template <class P> bool wait_for(P pred)
    {
        return wait_until([&] { return pred(out()); });
    }

    bool wait_text(const std::string &part)
    {
        return wait_for([&](const std::string &s) { return s.find(part) != std::string::npos; });
    }

    /* Waits until the master has nothing left to read and the reader has
     * stored what it read: it has gone once more round its loop since
     * (a slow machine may hold the reader back between its read and the
     * store for any time). */
    void settle()
    {
        for (int i = 0; i < 100; i++) {
            int n = 0;
            if (ioctl(master, FIONREAD, &n) != 0 || n == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        unsigned seen = rounds.load();
        for (int i = 0; i < 1000 && rounds.load() < seen + 2 && reader.joinable() && !stop; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    std::thread reader;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> rounds{0}; /* loops of the reader, each ended after its store */
    std::mutex mu;
    std::string text;

    void drain()
    {
        for (; !stop; rounds++) {
            struct pollfd pf = {master, POLLIN, 0};
            if (poll(&pf, 1, 20) <= 0)
                continue;
            char b[4096];
            ssize_t n = read(master, b, sizeof(b));
            if (n <= 0)
                continue;
            std::lock_guard<std::mutex> g(mu);
            text.append(b, (size_t)n);
        }
    }
};

/* What a terminal of width cols shows after the bytes of out: rows of text
 * (no scrolling) and the cursor. Colours are ignored. */
struct screen_model {
    std::vector<std::string> rows{std::string()};
    int r = 0, c = 0;

    explicit screen_model(const std::string &out, int cols)
    {
        bool pend = false;
        for (size_t i = 0; i < out.size(); i++) {
            char ch = out[i];
            if (ch == '\033' && i + 1 < out.size() && out[i + 1] == '[') {
                size_t j = i + 2;
                int n = 0, has_n = 0;
                while (j < out.size() && (isdigit((unsigned char)out[j]) || out[j] == ';')) {
                    if (isdigit((unsigned char)out[j]))
                        n = n * 10 + (out[j] - '0'), has_n = 1;
                    j++;
                }
                if (j >= out.size())
                    break;
                if (!has_n)
                    n = 1;
                switch (out[j]) {
                case 'A': r = r - n < 0 ? 0 : r - n; break;
                case 'B': r += n; break;
                case 'C': c = c + n > cols - 1 ? cols - 1 : c + n; break;
                case 'D': c = c - n < 0 ? 0 : c - n; break;
                case 'J':
                    row(r).resize((size_t)c < row(r).size() ? (size_t)c : row(r).size());
                    rows.resize((size_t)r + 1);
                    break;
                default: break;
                }
                if (out[j] != 'm')
                    pend = false;
                i = j;
                continue;
            }
            if (ch == '\r') {
                c = 0;
                pend = false;
            } else if (ch == '\n') {
                r++;
                pend = false;
            } else if (ch == '\b') {
                if (pend)
                    pend = false;
                else if (c > 0)
                    c--;
            } else if ((unsigned char)ch >= 32) {
                if (pend) {
                    r++;
                    c = 0;
                    pend = false;
                }
                std::string &s = row(r);
                if (s.size() <= (size_t)c)
                    s.resize((size_t)c + 1, ' ');
                s[(size_t)c] = ch;
                if (c == cols - 1)
                    pend = true;
                else
                    c++;
            }
        }
        row(r);
        for (auto &s : rows)
            while (!s.empty() && s.back() == ' ')
                s.pop_back();
        while (rows.size() > 1 && rows.back().empty())
            rows.pop_back();
    }

    std::string &row(int i)
    {
        if (rows.size() <= (size_t)i)
            rows.resize((size_t)i + 1);
        return rows[(size_t)i];
    }
};

#endif
