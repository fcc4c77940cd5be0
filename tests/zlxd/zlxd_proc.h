/* zlxd_proc.h -- test helper: runs the built zlxd as a child process with
 * its standard output and error captured, and always stops it.
 *
 *   zlxd_proc p;
 *   p.start({"-l", "dbg"}, dir.str());
 *   ASSERT_TRUE(p.wait_err("KOVRA ZLXD Server"));
 *   kill(p.pid(), SIGTERM);
 *   EXPECT_EQ(p.wait_exit(), 0);
 *
 * A process still running when the object goes away is killed with
 * SIGKILL and reaped. Daemons (which leave the child) are found with
 * take_orphans(): the test process becomes a subreaper, so a daemon that
 * the child leaves behind is re-parented to it and can be signalled and
 * waited for by pid.
 */
#ifndef TESTS_ZLXD_ZLXD_PROC_H
#define TESTS_ZLXD_ZLXD_PROC_H

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/emulator.h"
#include "common/free_port.h"
#include "common/proc_net.h"

#ifndef ZLX_BIN_DIR
#error "ZLX_BIN_DIR must name the build directory"
#endif

/* Two argument lists one after the other: base_args() + {"-s", "k=v"}. */
inline std::vector<std::string> operator+(std::vector<std::string> a,
                                          const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* The built daemon. */
inline std::string zlxd_bin()
{
    return std::string(ZLX_BIN_DIR) + "/src/opt/zlx/zlxd/zlxd";
}

/* A copy of the built daemon in dir (its directory decides where the
 * default configuration file is looked for); "" on failure. */
inline std::string zlxd_copy_to(const std::string &dir)
{
    std::error_code ec;
    std::string to = dir + "/zlxd";
    std::filesystem::copy_file(zlxd_bin(), to, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec)
        return "";
    std::filesystem::permissions(to, std::filesystem::perms::owner_all, ec);
    return ec ? "" : to;
}

/* How long a test waits for a started daemon to store what it was sent:
 * long, as a daemon under emulation on a loaded machine can take many
 * seconds to come up; a quick one costs no more. */
#define ZLXD_READY_MS 60000

inline int64_t zlxd_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The exit status of a normal end, else -1000 - signal. */
inline int zlxd_exit_code(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return -1000 - WTERMSIG(st);
    return -2000;
}

/* A loopback TCP port that was free a moment ago. */
inline int zlxd_free_port() { return free_tcp_port(); }

/* A loopback UDP port that was free a moment ago. */
inline int zlxd_free_udp_port() { return free_loopback_port(SOCK_DGRAM); }

/* Sends one datagram to 127.0.0.1:port from a fresh socket. */
inline bool zlxd_udp_send(int port, const void *data, size_t len)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && sendto(fd, data, len, 0, (struct sockaddr *)&sa, sizeof(sa)) == (ssize_t)len;
    if (fd >= 0)
        close(fd);
    return ok;
}

/* A UDP socket bound to 127.0.0.1:port, closed with the object. */
class udp_holder {
public:
    explicit udp_holder(int port)
    {
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ok_ = fd_ >= 0 && bind(fd_, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    }
    ~udp_holder()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    udp_holder(const udp_holder &) = delete;
    udp_holder &operator=(const udp_holder &) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

/* A TCP listener on 127.0.0.1 at port (0: an ephemeral one), closed with
 * the object; port() is -1 when it could not listen. */
class tcp_listener {
public:
    explicit tcp_listener(int port = 0)
    {
        struct sockaddr_in sa = {};
        socklen_t len = sizeof(sa);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && bind(fd_, (struct sockaddr *)&sa, sizeof(sa)) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, (struct sockaddr *)&sa, &len) == 0)
            port_ = ntohs(sa.sin_port);
    }
    ~tcp_listener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

/* ---- the network shell: a NUL ends each request and each reply ---- */

/* A TCP connection to 127.0.0.1:port, or -1; retried until timeout_ms. */
inline int shell_connect(int port, int timeout_ms = 10000)
{
    int64_t end = zlxd_now_ms() + timeout_ms;
    do {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        usleep(20000);
    } while (zlxd_now_ms() < end);
    return -1;
}

/* Reads from fd until nuls NUL bytes have come, the peer closes or
 * timeout_ms passes; everything read. */
inline std::string read_replies(int fd, int nuls, int timeout_ms = 10000)
{
    std::string got;
    int64_t end = zlxd_now_ms() + timeout_ms;
    int seen = 0;
    while (seen < nuls) {
        int64_t left = end - zlxd_now_ms();
        struct pollfd pf = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, (int)left) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            seen += buf[i] == '\0';
        got.append(buf, (size_t)n);
    }
    return got;
}

/* Sends text with its NUL to the network shell on fd and reads nuls
 * replies (each ends with a NUL) for at most timeout_ms. */
inline std::string shell_ask(int fd, const std::string &text, int nuls, int timeout_ms = 10000)
{
    std::string req = text + std::string(1, '\0');
    if (write(fd, req.data(), req.size()) != (ssize_t)req.size())
        return "<write failed>";
    return read_replies(fd, nuls, timeout_ms);
}

class zlxd_proc {
public:
    zlxd_proc() = default;
    zlxd_proc(const zlxd_proc &) = delete;
    zlxd_proc &operator=(const zlxd_proc &) = delete;
    ~zlxd_proc()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, NULL, 0);
        }
        for (pid_t p : orphans_) {
            kill(p, SIGKILL);
            waitpid(p, NULL, 0);
        }
        close_fd(out_fd_);
        close_fd(err_fd_);
    }

    /* Starts bin (default: the built zlxd; any program of the build, run
     * through the build's emulator when there is one) with args in the
     * directory cwd ("" keeps the test's), standard input on /dev/null. */
    bool start(const std::vector<std::string> &args, const std::string &cwd = "",
               const std::string &bin = zlxd_bin())
    {
        return start_argv(bin, args, cwd, true);
    }

    /* Starts the command line cmd with this machine's /bin/sh (a command
     * that starts one of the build's programs uses build_program_shell). */
    bool start_shell(const std::string &cmd, const std::string &cwd = "")
    {
        return start_argv("/bin/sh", {"-c", cmd}, cwd, false);
    }

    /* Runs the processes started from here on as user and group uid, with
     * no supplementary groups (the test must run as root). */
    void run_as(uid_t uid) { run_as_ = uid; }
    /* Starts the next program under a limit on its address space
     * (RLIMIT_AS, bytes; 0: none). */
    void limit_address_space(uint64_t bytes) { as_limit_ = bytes; }

    pid_t pid() const { return pid_; }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

    /* Reads what the program writes for ms milliseconds: a test that
     * waits on something else (a row stored, an answer) waits here, so
     * that a program logging much never blocks on a full pipe meanwhile. */
    void read_for(int ms)
    {
        int64_t end = zlxd_now_ms() + ms;
        for (int64_t left = ms; left > 0; left = end - zlxd_now_ms()) {
            if (!pump((int)left)) {
                left = end - zlxd_now_ms();
                if (left > 0)
                    usleep((useconds_t)left * 1000);
                return;
            }
        }
    }

    /* Reads until standard error holds text; false after timeout_ms or at
     * the end of both streams without it. */
    bool wait_err(const std::string &text, int timeout_ms = 10000)
    {
        int64_t end = zlxd_now_ms() + timeout_ms;
        while (err_.find(text) == std::string::npos) {
            int64_t left = end - zlxd_now_ms();
            if (left <= 0 || !pump((int)left))
                return err_.find(text) != std::string::npos;
        }
        return true;
    }

    /* Reads both streams to their end and reaps the process: its exit code
     * (zlxd_exit_code), or -3000 when it did not end within timeout_ms (it
     * is then killed). */
    int wait_exit(int timeout_ms = 15000)
    {
        int64_t end = zlxd_now_ms() + timeout_ms;
        while (out_fd_ >= 0 || err_fd_ >= 0) {
            int64_t left = end - zlxd_now_ms();
            if (left <= 0 || !pump((int)left))
                break;
        }
        int st = 0;
        for (;;) {
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_)
                break;
            if (r < 0 && errno != EINTR)
                return -4000;
            if (zlxd_now_ms() >= end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, NULL, 0);
                pid_ = -1;
                return -3000;
            }
            usleep(5000);
        }
        pid_ = -1;
        return zlxd_exit_code(st);
    }

    /* Makes the test process a subreaper, so daemons started later stay its
     * children. Call before start(). */
    /* Makes the test process a child subreaper. Under the build's emulator,
     * which refuses the request, the process was made one before the
     * emulator started (tests/run_emulated.py). */
    static bool become_subreaper()
    {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0)
            return true;
        const char *made = getenv("ZLX_TEST_SUBREAPER");
        return under_emulator() && made && strcmp(made, "1") == 0;
    }

    /* After the started process has ended: reaps the children that have
     * already ended and returns the pids of those still running (the
     * daemon), which the object kills on destruction unless reaped. It
     * waits until one shows up that is not among others (children the
     * test started itself). */
    std::vector<pid_t> take_orphans(int timeout_ms = 10000, const std::vector<pid_t> &others = {})
    {
        int64_t end = zlxd_now_ms() + timeout_ms;
        std::vector<pid_t> live;
        do {
            while (waitpid(-1, NULL, WNOHANG) > 0)
                ;
            live.clear();
            for (pid_t p : children())
                if (std::find(others.begin(), others.end(), p) == others.end())
                    live.push_back(p);
            if (!live.empty())
                break;
            usleep(5000);
        } while (zlxd_now_ms() < end);
        orphans_ = live;
        return live;
    }

    /* Waits for the orphan pid to end: its exit code, or -3000 after
     * timeout_ms (it is then killed). */
    int wait_orphan(pid_t pid, int timeout_ms = 15000)
    {
        int64_t end = zlxd_now_ms() + timeout_ms;
        int st = 0;
        int code = -3000;
        for (;;) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                code = zlxd_exit_code(st);
                break;
            }
            if (zlxd_now_ms() >= end) {
                kill(pid, SIGKILL);
                waitpid(pid, NULL, 0);
                break;
            }
            usleep(5000);
        }
        for (auto it = orphans_.begin(); it != orphans_.end(); ++it)
            if (*it == pid) {
                orphans_.erase(it);
                break;
            }
        return code;
    }

private:
    bool start_argv(const std::string &bin, const std::vector<std::string> &args,
                    const std::string &cwd, bool build_program)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return false;
        }
        std::vector<std::string> all = {bin};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        fflush(stdout);
        fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            struct rlimit rl = {as_limit_, as_limit_};
            if (as_limit_ && setrlimit(RLIMIT_AS, &rl) != 0)
                _exit(125);
            if (run_as_ != (uid_t)-1 &&
                (setgroups(0, NULL) != 0 || setgid(run_as_) != 0 || setuid(run_as_) != 0))
                _exit(125);
            if (build_program)
                exec_build_program(bin.c_str(), argv.data());
            else
                execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        return pid_ > 0;
    }

    static void close_fd(int &fd)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    /* One poll over the open streams; false when none is left or nothing
     * came within timeout_ms. */
    bool pump(int timeout_ms)
    {
        struct pollfd pf[2];
        int n = 0;
        if (out_fd_ >= 0)
            pf[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0)
            pf[n++] = {err_fd_, POLLIN, 0};
        if (n == 0)
            return false;
        int r = poll(pf, n, timeout_ms);
        if (r < 0 && errno == EINTR)
            return true;
        if (r <= 0)
            return false;
        for (int i = 0; i < n; i++) {
            if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            bool is_out = pf[i].fd == out_fd_;
            char buf[4096];
            ssize_t got = read(pf[i].fd, buf, sizeof(buf));
            if (got > 0)
                (is_out ? out_ : err_).append(buf, (size_t)got);
            else if (got == 0 || errno != EINTR)
                close_fd(is_out ? out_fd_ : err_fd_);
        }
        return true;
    }

    /* Live pids whose parent is this process and that do not lead their
     * session: a daemon, not the session leader it forked from. */
    static std::vector<pid_t> children()
    {
        std::vector<pid_t> r;
        DIR *d = opendir("/proc");
        if (!d)
            return r;
        pid_t self = getpid();
        while (struct dirent *e = readdir(d)) {
            char *endp;
            long pid = strtol(e->d_name, &endp, 10);
            if (*endp || pid <= 0)
                continue;
            char path[64], buf[512];
            snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
            FILE *f = fopen(path, "r");
            if (!f)
                continue;
            size_t n = fread(buf, 1, sizeof(buf) - 1, f);
            fclose(f);
            buf[n] = '\0';
            /* "pid (comm) state ppid ...": comm may hold blanks and ')'. */
            char *rp = strrchr(buf, ')');
            char state;
            int ppid, pgrp, session;
            if (rp && sscanf(rp + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4 &&
                ppid == self && state != 'Z' && session != pid)
                r.push_back((pid_t)pid);
        }
        closedir(d);
        return r;
    }

    pid_t pid_ = -1;
    uid_t run_as_ = (uid_t)-1; /* run_as */
    uint64_t as_limit_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_, err_;
    std::vector<pid_t> orphans_;
};

/* Runs zlxd to its end: {exit code, stdout, stderr}. */
struct zlxd_result {
    int code;
    std::string out, err;
};

inline zlxd_result zlxd_run(const std::vector<std::string> &args, const std::string &cwd = "",
                            const std::string &bin = zlxd_bin())
{
    zlxd_proc p;
    if (!p.start(args, cwd, bin))
        return {-5000, "", ""};
    int code = p.wait_exit();
    return {code, p.out(), p.err()};
}

#endif
