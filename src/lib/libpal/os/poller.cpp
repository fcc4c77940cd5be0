/* poller.cpp -- the poller's calls: argument checks in front of the back
 * end's table of operations (poller_select.h, the only back end). */
#include "libpal/os/poller.h"

#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/poller_select.h"

// Each call checks its arguments, then jumps through the function pointers that the back end
// stored in the poller record. A missing exit, kill or spak counts as success, while a missing
// insert, remove, modify or wait is a failed assertion. No lock is taken here; the back end does
// its own locking.
#define TAG "pal"

os_poller *os_poller_init(uint64_t attach_value)
{
    os_poller *poller = os_poller_select_init();

    if (poller)
        poller->attach = attach_value;
    return poller;
}

int os_poller_exit(os_poller *poller)
{
    if (!OS_ASSERT(TAG, poller))
        return -1;
    // Must come first: the back end's exit frees the record that kill still uses.
    os_poller_kill(poller);
    return poller->exit ? poller->exit(poller) : 0;
}

int os_poller_kill(os_poller *poller)
{
    if (!OS_ASSERT(TAG, poller))
        return -1;
    return poller->kill ? poller->kill(poller) : 0;
}

int os_poller_spak(os_poller *poller)
{
    if (!OS_ASSERT(TAG, poller))
        return -1;
    return poller->spak ? poller->spak(poller) : 0;
}

int os_poller_support(os_poller *poller, uint64_t events)
{
    if (!OS_ASSERT(TAG, poller))
        return 0;
    // With select's mask 0x23, asking for 0x11 leaves 0x10 and gives 0; asking for no events gives
    // 1.
    return (events & ~(uint64_t)poller->events) == 0;
}

/* The object checks of insert, remove and modify. */
static int object_ok(const os_poller_object *object)
{
    // Reads the type, so callers test object for null first. Only type 3 is refused.
    return OS_ASSERT(TAG, object->type != OS_POLLER_OBJECT_PROC);
}

int os_poller_insert(os_poller *poller, const os_poller_object *object, uint64_t events,
                     uint64_t user)
{
    if (!OS_ASSERT(TAG, poller && poller->insert && object))
        return 0;
    if (!object_ok(object))
        return 0;
    return poller->insert(poller, object, events, user);
}

int os_poller_remove(os_poller *poller, const os_poller_object *object)
{
    if (!OS_ASSERT(TAG, poller && poller->remove && object))
        return 0;
    // A refusal returns without waiting for a running call, so the user data must not be freed on
    // 0.
    if (!object_ok(object))
        return 0;
    return poller->remove(poller, object);
}

int os_poller_modify(os_poller *poller, const os_poller_object *object, uint64_t events,
                     uint64_t user)
{
    if (!OS_ASSERT(TAG, poller && poller->modify && object))
        return 0;
    if (!object_ok(object))
        return 0;
    return poller->modify(poller, object, events, user);
}

int os_poller_wait(os_poller *poller, os_poller_func func, int32_t timeout_ms)
{
    // Gives -1 because 0 would look like a timeout to a waiting loop.
    if (!OS_ASSERT(TAG, poller && poller->wait && func))
        return -1;
    return poller->wait(poller, func, timeout_ms);
}

os_poller *os_poller_attach(os_poller *poller)
{
    if (!OS_ASSERT(TAG, poller))
        return NULL;
    return poller->attach_proc ? poller->attach_proc(poller) : poller;
}
