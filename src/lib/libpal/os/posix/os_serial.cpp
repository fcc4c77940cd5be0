/* os_serial.cpp - serial-line I/O.
 *
 * The port is opened non-blocking (so a missing carrier cannot hang the
 * open), then made blocking, put in raw mode and set to the table's speed.
 * Reads wait with poll(), which has no limit on descriptor numbers. */
#include "libpal/os/posix/os_serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_time.h"

#define TAG "pal"

typedef struct serial_speed {
    int baud;
    speed_t speed;
} serial_speed;

static const serial_speed g_speeds[] = {
    {38400, B38400}, {19200, B19200}, {9600, B9600}, {4800, B4800},
    {2400, B2400},   {1200, B1200},   {300, B300},
};

/* Sets the speed (and raw 8N1) of the attributes in tio and applies them.
 * 0, or -1 (logged) for a rate missing from the table or a failed apply. */
static int serial_set_parity(int fd, struct termios *tio, int baud)
{
    const serial_speed *sp = NULL;

    for (const serial_speed &s : g_speeds)
        if (s.baud == baud)
            sp = &s;
    if (!sp) {
        log_err(TAG, "BaudRate=%d invaild\n", baud);
        return -1;
    }
    cfmakeraw(tio);
    tio->c_cflag |= CLOCAL | CREAD;
    cfsetispeed(tio, sp->speed);
    cfsetospeed(tio, sp->speed);
    if (tcsetattr(fd, TCSANOW, tio) != 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "tcsetattr error: ");
        return -1;
    }
    return 0;
}

os_serial *os_serial_open(const char *path, int baud)
{
    struct termios tio;
    os_serial *port;
    int fd, fl;

    if (!path)
        return NULL;
    fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "open %s error: ", path);
        return NULL;
    }
    fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "fcntl %s error: ", path);
        goto fail;
    }
    if (tcgetattr(fd, &tio) != 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "tcgetattr error: ");
        goto fail;
    }
    if (serial_set_parity(fd, &tio, baud) != 0)
        goto fail;
    port = (os_serial *)os_zalloc(sizeof(*port));
    if (!port)
        goto fail;
    port->fd = fd;
    port->baud = (uint32_t)baud;
    return port;

fail:
    close(fd);
    return NULL;
}

int os_serial_close(os_serial *port)
{
    if (!port)
        return 0;
    close(port->fd);
    os_free(port);
    return 0;
}

ssize_t os_serial_read(int fd, void *buf, size_t len, uint32_t timeout)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    int64_t deadline = (int64_t)os_mono_ms() + timeout;
    size_t got = 0;
    int rc;

    if (fd < 0 || (!buf && len > 0)) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        int64_t left = deadline - (int64_t)os_mono_ms();
        rc = poll(&pfd, 1, left > 0 ? (int)(left > INT32_MAX ? INT32_MAX : left) : 0);
        if (rc >= 0 || errno != EINTR)
            break;
    }
    if (rc < 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "select error: ");
        return -1;
    }
    if (rc == 0)
        return 0;

    while (got < len) {
        ssize_t n = read(fd, (char *)buf + got, len - got);
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        /* End, would block, or a failure: a failure before any byte is
         * reported as one; otherwise the bytes so far are the result. */
        if (n < 0 && got == 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        break;
    }
    return (ssize_t)got;
}

ssize_t os_serial_write(int fd, const void *data, size_t len)
{
    size_t done = 0;

    while (done < len) {
        ssize_t n = write(fd, (const char *)data + done, len - done);
        if (n >= 0) {
            done += (size_t)n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            sleep(1);
            continue;
        }
        return -1;
    }
    return (ssize_t)len;
}
