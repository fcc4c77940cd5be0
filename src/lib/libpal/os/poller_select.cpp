/* poller_select.cpp -- the poller's select() back end.
 *
 * A wait copies the interest sets under the lock, calls select() without it,
 * then walks the sorted object list under the lock and collects at most
 * OS_POLLER_MAX_EVENTS events (the rest stay ready for the next pass). The
 * events are delivered without the lock, one by one; before each call the
 * object is looked up again, so an object removed since the walk is passed
 * over, and the descriptor being delivered is published so that a remove
 * from another thread waits until the call has ended.
 */
#include "libpal/os/poller_select.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_socket.h"

#define TAG "pal"

#define PL_CPU_BITSIZE 64
#define USER_TOP_BIT ((uint64_t)1 << (PL_CPU_BITSIZE - 1))
#define WAKE_BYTE_KILL 'k'
#define WAKE_BYTE_SPAK 'p'

typedef struct poller_entry {
    int64_t fd;
    uint64_t user;   /* top bit set for type-2 objects */
    uint64_t events;
} poller_entry;

typedef struct poller_select {
    os_poller base;
    os_cond *cond;           /* its mutex guards everything below */
    os_socket pair[2];       /* [0] written by others, [1] read by the waiter */
    int maxfd;
    fd_set rset;
    fd_set wset;
    uint64_t count;          /* registered objects */
    poller_entry *list;      /* OS_POLLER_MAX_OBJECTS entries, sorted by fd */
    size_t listn;
    int cur_fd;              /* descriptor whose event function runs, or -1 */
    pthread_t cur_thread;    /* the thread running it */
} poller_select;

typedef struct poller_event {
    int64_t fd;
    uint64_t user;
    uint64_t events;
} poller_event;

static poller_select *ps_of(os_poller *p)
{
    return (poller_select *)p;
}

/* ---- the sorted list (lock held) ---------------------------------------- */

/* Index of fd, or of the place where it would go; *found tells which. */
static size_t list_find(const poller_select *ps, int64_t fd, int *found)
{
    size_t lo = 0, hi = ps->listn;

    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (ps->list[mid].fd < fd)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = lo < ps->listn && ps->list[lo].fd == fd;
    return lo;
}

static void list_erase(poller_select *ps, size_t i)
{
    memmove(&ps->list[i], &ps->list[i + 1], (ps->listn - i - 1) * sizeof(ps->list[0]));
    ps->listn--;
    if (ps->count > 0)
        ps->count--;
}

static void set_interest(poller_select *ps, int fd, uint64_t events)
{
    if (events & OS_POLLER_READ)
        FD_SET(fd, &ps->rset);
    else
        FD_CLR(fd, &ps->rset);
    if (events & OS_POLLER_WRITE)
        FD_SET(fd, &ps->wset);
    else
        FD_CLR(fd, &ps->wset);
}

/* Registers fd, or updates its entry in place (lock held): interest bits,
 * events and user value; the highest descriptor follows. 1, or 0 when a new
 * entry finds the list full or the list cannot be allocated. */
static int list_put(poller_select *ps, int fd, uint64_t events, uint64_t user)
{
    int found;
    size_t i;

    if (!ps->list) {
        ps->list = (poller_entry *)os_malloc(OS_POLLER_MAX_OBJECTS * sizeof(poller_entry));
        if (!ps->list)
            return 0;
    }
    i = list_find(ps, fd, &found);
    if (!found) {
        if (ps->listn >= OS_POLLER_MAX_OBJECTS)
            return 0;
        memmove(&ps->list[i + 1], &ps->list[i], (ps->listn - i) * sizeof(ps->list[0]));
        ps->listn++;
        ps->count++;
        ps->list[i].fd = fd;
    }
    ps->list[i].user = user;
    ps->list[i].events = events;
    set_interest(ps, fd, events);
    if (fd > ps->maxfd)
        ps->maxfd = fd;
    return 1;
}

/* Takes fd out (lock held); 1 when it was registered. */
static int list_del(poller_select *ps, int fd)
{
    int found;
    size_t i;

    FD_CLR(fd, &ps->rset);
    FD_CLR(fd, &ps->wset);
    if (!ps->list)
        return 0;
    i = list_find(ps, fd, &found);
    if (found)
        list_erase(ps, i);
    return found;
}

/* ---- checks shared by insert and modify ---------------------------------- */

/* The descriptor of a socket object the select sets can hold, else -1
 * (logged). */
static int object_fd(const os_poller_object *object)
{
    if (object->handle == 0 || object->handle > (uint64_t)FD_SETSIZE) {
        log_err(TAG, "sock=%p: descriptor out of select() range\n",
                (void *)(uintptr_t)object->handle);
        return -1;
    }
    return (int)(object->handle - 1);
}

/* The user value as stored: top bit set for type-2 objects, a type-1
 * object's value as it is (a value with the top bit is logged and then
 * reads back as type 2). */
static uint64_t stored_user(const os_poller_object *object, uint64_t user)
{
    size_t ptr = (size_t)user;
    OS_ASSERT_TXT(TAG, !((size_t)ptr & ((size_t)0x1 << (PL_CPU_BITSIZE - 1))),
                  "!((size_t)ptr & ((size_t)0x1 << (PL_CPU_BITSIZE - 1)))");
    if (object->type == OS_POLLER_OBJECT_SOCK2)
        return user | USER_TOP_BIT;
    return user;
}

/* ---- the wake-up pair ------------------------------------------------------ */

/* Makes the pair and registers its read handle (lock held). 1, or 0 with
 * the pair cleared after an err line. */
static int pair_open(poller_select *ps)
{
    if (!os_socket_pair(OS_SOCK_STREAM, ps->pair)) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_socket_pair error: ");
        ps->pair[0] = ps->pair[1] = 0;
        return 0;
    }
    if (ps->pair[1] > (uint64_t)FD_SETSIZE ||
        !list_put(ps, (int)(ps->pair[1] - 1), OS_POLLER_READ, 0)) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_poller_select_insert error: ");
        os_socket_exit(ps->pair[0]);
        os_socket_exit(ps->pair[1]);
        ps->pair[0] = ps->pair[1] = 0;
        return 0;
    }
    return 1;
}

static void pair_close(poller_select *ps)
{
    if (ps->pair[1]) {
        list_del(ps, (int)(ps->pair[1] - 1));
        os_socket_exit(ps->pair[1]);
    }
    if (ps->pair[0])
        os_socket_exit(ps->pair[0]);
    ps->pair[0] = ps->pair[1] = 0;
}

/* Replaces a broken pair (lock held). 1 when the new one works. */
static int os_poller_reset_pair(poller_select *ps)
{
    pair_close(ps);
    return pair_open(ps);
}

/* Writes one wake-up byte; nothing without a pair. */
static int pair_write(poller_select *ps, char byte)
{
    os_cond_lock(ps->cond);
    if (ps->pair[0])
        os_socket_send(ps->pair[0], &byte, 1);
    os_cond_unlock(ps->cond);
    return 0;
}

/* Reads every pending wake-up byte (lock held). 1 when bytes came (*killed
 * set when one was 'k'), 0 when nothing was waiting after all, -1 when the
 * read failed. */
static int pair_drain(poller_select *ps, int *killed)
{
    char buf[64];
    int got = 0;

    for (;;) {
        ssize_t n = recv((int)(ps->pair[1] - 1), buf, sizeof(buf), 0);
        if (n > 0) {
            got = 1;
            if (memchr(buf, WAKE_BYTE_KILL, (size_t)n))
                *killed = 1;
            if ((size_t)n < sizeof(buf))
                return 1;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return got;
        if (got)
            return 1;
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "recv ret=%d error: ", (int)n);
        return -1;
    }
}

/* ---- operations ------------------------------------------------------------ */

static int ps_insert(os_poller *p, const os_poller_object *object, uint64_t events, uint64_t user)
{
    poller_select *ps = ps_of(p);
    int fd = object_fd(object);
    int rc;

    if (fd < 0)
        return 0;
    user = stored_user(object, user);
    os_cond_lock(ps->cond);
    rc = list_put(ps, fd, events, user);
    os_cond_unlock(ps->cond);
    return rc;
}

static int ps_modify(os_poller *p, const os_poller_object *object, uint64_t events, uint64_t user)
{
    /* Registering and updating are the same step here: the highest
     * descriptor and the count follow the list either way. */
    return ps_insert(p, object, events, user);
}

static int ps_remove(os_poller *p, const os_poller_object *object)
{
    poller_select *ps = ps_of(p);
    int fd;

    if (object->handle == 0 || object->handle > (uint64_t)FD_SETSIZE)
        return 1; /* never registered */
    fd = (int)(object->handle - 1);
    os_cond_lock(ps->cond);
    list_del(ps, fd);
    while (ps->cur_fd == fd && !pthread_equal(ps->cur_thread, pthread_self()))
        os_cond_wait_locked(ps->cond, OS_WAIT_FOREVER);
    os_cond_unlock(ps->cond);
    return 1;
}

static int ps_kill(os_poller *p)
{
    return pair_write(ps_of(p), WAKE_BYTE_KILL);
}

static int ps_spak(os_poller *p)
{
    return pair_write(ps_of(p), WAKE_BYTE_SPAK);
}

static int ps_exit(os_poller *p)
{
    poller_select *ps = ps_of(p);

    os_cond_lock(ps->cond);
    pair_close(ps);
    os_free(ps->list);
    ps->list = NULL;
    ps->listn = 0;
    ps->count = 0;
    FD_ZERO(&ps->rset);
    FD_ZERO(&ps->wset);
    os_cond_unlock(ps->cond);
    os_cond_free(ps->cond);
    os_free(ps);
    return 0;
}

/* Walks the list after select() (lock held) and collects the ready events
 * into evs. Returns the count; *wake: 1 a wake-up byte came, -1 a kill (or
 * a broken pair that could not be rebuilt), -2 the pair was rebuilt. */
static size_t walk_ready(poller_select *ps, const fd_set *rr, const fd_set *wr, poller_event *evs,
                         int *wake)
{
    size_t n = 0;

    for (size_t i = 0; i < ps->listn; i++) {
        poller_entry *e = &ps->list[i];
        uint64_t ev = 0;
        int err = 0;
        socklen_t len = sizeof(err);

        if (!OS_ASSERT_TXT(TAG, e->fd >= 0, "ptr")) {
            *wake = -1;
            break;
        }
        if (ps->pair[1] && e->fd == (int64_t)(ps->pair[1] - 1)) {
            int killed = 0, r;
            if (!FD_ISSET((int)e->fd, rr))
                continue;
            r = pair_drain(ps, &killed);
            if (r > 0 && killed) {
                log_dbg(TAG, "req killed exit\n");
                *wake = -1;
                break;
            }
            if (r > 0) {
                *wake = 1;
                continue;
            }
            if (r == 0)
                continue;
            *wake = os_poller_reset_pair(ps) ? -2 : -1;
            break;
        }
        if (n >= OS_POLLER_MAX_EVENTS)
            continue; /* left ready for the next pass */
        if (FD_ISSET((int)e->fd, rr))
            ev |= OS_POLLER_READ;
        if (FD_ISSET((int)e->fd, wr))
            ev |= OS_POLLER_WRITE;
        if (ev == 0)
            continue; /* a socket with a pending error is ready too */
        if (getsockopt((int)e->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
            ev |= OS_POLLER_ERROR;
        if (e->events & OS_POLLER_ONESHOT)
            ev |= OS_POLLER_ONESHOT;
        evs[n].fd = e->fd;
        evs[n].user = e->user;
        evs[n].events = ev;
        n++;
    }
    return n;
}

/* Delivers the collected events; returns how many were delivered. */
static int deliver(poller_select *ps, os_poller_func func, const poller_event *evs, size_t n)
{
    int delivered = 0;

    for (size_t i = 0; i < n; i++) {
        const poller_event *ev = &evs[i];
        uint64_t events = ev->events;
        os_poller_object object;
        int found;
        size_t at;

        os_cond_lock(ps->cond);
        at = ps->list ? list_find(ps, ev->fd, &found) : (found = 0, 0);
        if (!found || ps->list[at].user != ev->user) {
            os_cond_unlock(ps->cond); /* removed since the walk */
            continue;
        }
        if (events & OS_POLLER_ONESHOT) {
            events &= ~(uint64_t)OS_POLLER_ONESHOT;
            FD_CLR((int)ev->fd, &ps->rset);
            FD_CLR((int)ev->fd, &ps->wset);
            list_erase(ps, at);
        }
        ps->cur_fd = (int)ev->fd;
        ps->cur_thread = pthread_self();
        os_cond_unlock(ps->cond);

        object.type = (ev->user & USER_TOP_BIT) ? OS_POLLER_OBJECT_SOCK2 : OS_POLLER_OBJECT_SOCK;
        object.handle = (uint64_t)ev->fd + 1;
        func(&ps->base, &object, events, ev->user & ~USER_TOP_BIT);
        delivered++;

        os_cond_lock(ps->cond);
        ps->cur_fd = -1;
        os_cond_broadcast(ps->cond);
        os_cond_unlock(ps->cond);
    }
    return delivered;
}

static int ps_wait(os_poller *p, os_poller_func func, int32_t timeout_ms)
{
    poller_select *ps = ps_of(p);
    const uint64_t start = os_mono_us();
    poller_event evs[OS_POLLER_MAX_EVENTS];
    int first = 1;

    for (;;) {
        fd_set rr, wr;
        struct timeval tv, *tvp = NULL;
        int nfds, r, wake = 0, delivered;
        size_t n;

        if (timeout_ms >= 0) {
            int64_t left = (int64_t)timeout_ms * 1000 - (int64_t)(os_mono_us() - start);
            if (!first && left <= 0)
                return 0;
            if (left < 0)
                left = 0;
            tv.tv_sec = (time_t)(left / 1000000);
            tv.tv_usec = (suseconds_t)(left % 1000000);
            tvp = &tv;
        }
        first = 0;

        os_cond_lock(ps->cond);
        rr = ps->rset;
        wr = ps->wset;
        nfds = ps->listn ? ps->maxfd + 1 : 0;
        os_cond_unlock(ps->cond);

        r = select(nfds, &rr, &wr, NULL, tvp);
        if (r == 0)
            return 0;
        if (r < 0)
            return errno == EINTR ? 0 : -1;

        os_cond_lock(ps->cond);
        n = walk_ready(ps, &rr, &wr, evs, &wake);
        os_cond_unlock(ps->cond);
        if (wake == -2)
            return 0; /* what was collected is still ready next time */
        delivered = deliver(ps, func, evs, n);
        if (wake < 0)
            return -1;
        if (delivered > 0 || wake > 0)
            return delivered;
    }
}

os_poller *os_poller_select_init(void)
{
    poller_select *ps = (poller_select *)os_zalloc(sizeof(*ps));

    if (!ps)
        return NULL;
    ps->base.type = OS_POLLER_TYPE_SELECT;
    ps->base.events = OS_POLLER_READ | OS_POLLER_WRITE | OS_POLLER_ONESHOT;
    ps->base.exit = ps_exit;
    ps->base.kill = ps_kill;
    ps->base.spak = ps_spak;
    ps->base.wait = ps_wait;
    ps->base.insert = ps_insert;
    ps->base.remove = ps_remove;
    ps->base.modify = ps_modify;
    ps->base.attach_proc = NULL;
    ps->cur_fd = -1;
    FD_ZERO(&ps->rset);
    FD_ZERO(&ps->wset);
    ps->cond = os_cond_new();
    if (!ps->cond) {
        os_free(ps);
        return NULL;
    }
    os_cond_lock(ps->cond);
    int ok = pair_open(ps);
    os_cond_unlock(ps->cond);
    if (!ok) {
        os_free(ps->list);
        os_cond_free(ps->cond);
        os_free(ps);
        return NULL;
    }
    return &ps->base;
}
