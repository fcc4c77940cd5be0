/* os_serial.h - serial-line I/O.
 *
 * Opening a serial port at one of the table's speeds (raw, 8 data bits),
 * and reading and writing on any serial descriptor: reads wait up to a
 * timeout for the first byte, writes go on until every byte is out. */
#ifndef LIBPAL_OS_POSIX_OS_SERIAL_H
#define LIBPAL_OS_POSIX_OS_SERIAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* An open serial port. */
typedef struct os_serial {
    int32_t fd;    /* blocking descriptor of the port */
    uint32_t baud; /* its speed */
} os_serial;

/* Opens path for reading and writing (never as the controlling terminal),
 * in raw mode at baud, which must be 38400, 19200, 9600, 4800, 2400, 1200
 * or 300 ("BaudRate=%d invaild\n" otherwise). NULL on every failure
 * (logged). Release with os_serial_close. */
os_serial *os_serial_open(const char *path, int baud);

/* Closes the port and frees the record (NULL ignored); 0. */
int os_serial_close(os_serial *port);

/* Waits up to timeout milliseconds for fd to become readable, then reads
 * until len bytes have come, a read returns 0 (end) or would block. The
 * bytes read; 0 when nothing arrived in time; -1 when the wait fails
 * ("select error: ") or the first read fails. On a blocking descriptor
 * the read waits for all len bytes. */
ssize_t os_serial_read(int fd, void *buf, size_t len, uint32_t timeout);

/* Writes all len bytes (EINTR retries at once, EAGAIN after a second's
 * sleep): len, or -1 on any other error. */
ssize_t os_serial_write(int fd, const void *data, size_t len);

#endif
