/* log_capture.h -- test helper: collects the lines delivered by the
 * process-wide log context while an object of log_capture lives.
 *
 *   log_capture cap;            // terminal output off, callbacks on
 *   do_something();
 *   EXPECT_TRUE(cap.has("need_size=7 buf_size=4 head=[abcdef]"));
 */
#ifndef TESTS_COMMON_LOG_CAPTURE_H
#define TESTS_COMMON_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "liblog/log2.h"

/* Routes the log's output and error callbacks into one list that static queries read. Construction
   saves the console and level settings, empties the list and hooks the callbacks; destruction
   unhooks them and restores both settings. The list and its mutex are shared by all objects, so
   captures must not overlap: a second one discards the first's lines, and its end stops the
   first's capture. */
class log_capture {
public:
    struct entry {
        int level;
        std::string tag;
        std::string line;
    };

    explicit log_capture(bool quiet = true) : quiet_(quiet)
    {
        log2_ctx *c = log2_get_ctx(NULL);
        saved_console_ = c->console_on;
        saved_level_ = c->level;
        clear();
        log2_ioctl(NULL, LOG2_IOCTL_SET_OUT_CB, (intptr_t)&log_capture::cb, 0);
        log2_ioctl(NULL, LOG2_IOCTL_SET_ERR_CB, (intptr_t)&log_capture::cb, 0);
        if (quiet_)
            log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, 0, 0);
    }
    ~log_capture()
    {
        log2_ioctl(NULL, LOG2_IOCTL_SET_OUT_CB, 0, 0);
        log2_ioctl(NULL, LOG2_IOCTL_SET_ERR_CB, 0, 0);
        log2_ioctl(NULL, LOG2_IOCTL_CONSOLE_ON, saved_console_, 0);
        /* The constructor leaves the level alone; this undoes a change made during the capture. */
        log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, saved_level_, 0);
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    static std::vector<entry> entries()
    {
        std::lock_guard<std::mutex> g(mu());
        /* The copy is made under the lock, so callers can walk it while other threads go on
           logging. */
        return store();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> g(mu());
        store().clear();
    }
    /* True when a captured line contains needle. */
    static bool has(const std::string &needle)
    {
        /* Lines are searched one by one: with "ab" and "cd" captured, "bc" is found only in
           text(). */
        for (const auto &e : entries())
            if (e.line.find(needle) != std::string::npos)
                return true;
        return false;
    }
    static size_t size() { return entries().size(); }
    /* Everything captured, lines concatenated. */
    static std::string text()
    {
        std::string s;
        for (const auto &e : entries())
            s += e.line;
        return s;
    }

private:
    static void cb(int level, const char *tag, const char *line, int len)
    {
        (void)len;
        std::lock_guard<std::mutex> g(mu());
        /* Copies both strings up to their terminating NUL, so entries outlive the caller's
           buffers. */
        store().push_back({level, tag, line});
    }
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<entry> &store()
    {
        static std::vector<entry> v;
        return v;
    }
    bool quiet_;
    int saved_console_;
    int saved_level_;
};

#endif
