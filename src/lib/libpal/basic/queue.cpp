/* queue.cpp - bounded blocking queue, many producers and one consumer.
 *
 * Producers append to the producer list under lock. The consumer moves the
 * whole producer list into its batch under lock once the batch runs dry,
 * and pops from the batch under out_lock, a second mutex that only
 * queue_del and queue_clear contend for: a request taken back from another
 * thread can never race the consumer over the same node.
 *
 * Waking: count is raised before not_empty is signalled (and lowered before
 * not_full is), and both the test of the count and the wait happen under
 * the condition's own mutex, under which the signal is also sent. A waiter
 * therefore either sees the new count or is already waiting when the
 * signal comes; no wake-up is lost.
 */
#include "libpal/basic/queue.h"

#include <new>

#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"

queue *queue_create(const queue_cfg *cfg)
{
    queue *q = (queue *)os_zalloc(sizeof *q);
    if (!q)
        return NULL;
    new (q) queue();
    if (cfg) {
        q->ctx = cfg->ctx;
        q->max = cfg->max;
        q->free_proc = cfg->free_proc;
    }
    q->lock = mutex_malloc();
    q->out_lock = mutex_malloc();
    q->not_empty = os_cond_new();
    q->not_full = os_cond_new();
    if (!q->lock || !q->out_lock || !q->not_empty || !q->not_full) {
        mutex_free(q->lock);
        mutex_free(q->out_lock);
        os_cond_free(q->not_empty);
        os_cond_free(q->not_full);
        q->~queue();
        os_free(q);
        return NULL;
    }
    return q;
}

/* Waits on c, at most twice, while still() holds, testing under the
 * condition's mutex. 0, or the negative result of a failed wait. */
template <typename Pred>
static int queue_wait(os_cond *c, uint32_t ms, Pred still)
{
    int rc = 0;
    os_cond_lock(c);
    for (int waits = 0; waits < 2 && still(); waits++) {
        rc = os_cond_wait_locked(c, ms);
        if (rc < 0)
            break;
    }
    os_cond_unlock(c);
    return rc;
}

/* Wakes waiters of c under its mutex. */
static void queue_wake(os_cond *c, int all)
{
    os_cond_lock(c);
    if (all)
        os_cond_broadcast(c);
    else
        os_cond_signal(c);
    os_cond_unlock(c);
}

static int queue_full(queue *q)
{
    return q->max != 0 && q->count.load() >= (int32_t)q->max;
}

int queue_push_wait(queue *q, void *item, uint32_t ms)
{
    if (!OS_ASSERT_TXT("pal", q != NULL, "hq!=NULL"))
        return -1;
    OS_ASSERT_TXT("pal", item != NULL, "node!=NULL");

    if (queue_full(q)) {
        int rc = queue_wait(q->not_full, ms, [q] { return queue_full(q); });
        if (rc < 0)
            return rc;
        if (queue_full(q))
            return -1;
    }

    queue_node *node = (queue_node *)os_malloc(sizeof *node);
    if (!node)
        return -1;
    node->next = NULL;
    node->item = item;

    mutex_lock(q->lock);
    if (q->in_tail)
        q->in_tail->next = node;
    else
        q->in_head = node;
    q->in_tail = node;
    q->count.fetch_add(1);
    mutex_unlock(q->lock);

    queue_wake(q->not_empty, 0);
    return 0;
}

void *queue_pop_wait(queue *q, uint32_t ms)
{
    if (!OS_ASSERT_TXT("pal", q != NULL, "hq!=NULL"))
        return NULL;

    if (q->count.load() <= 0) {
        queue_wait(q->not_empty, ms, [q] { return q->count.load() <= 0; });
        if (q->count.load() <= 0)
            return NULL;
    }

    mutex_lock(q->out_lock);
    if (!q->out_head) {
        mutex_lock(q->lock);
        q->out_head = q->in_head;
        q->in_head = q->in_tail = NULL;
        mutex_unlock(q->lock);
    }
    queue_node *node = q->out_head;
    if (node) {
        q->out_head = node->next;
        q->count.fetch_sub(1);
    }
    mutex_unlock(q->out_lock);

    if (!node)
        return NULL;
    void *item = node->item;
    os_free(node);
    if (q->max)
        queue_wake(q->not_full, 0);
    return item;
}

int32_t queue_size(queue *q)
{
    if (!OS_ASSERT_TXT("pal", q != NULL, "hq!=NULL"))
        return 0;
    return q->count.load();
}

int queue_isfull(queue *q)
{
    if (!OS_ASSERT_TXT("pal", q != NULL, "hq!=NULL"))
        return 0;
    return queue_full(q);
}

int queue_empty(queue *q)
{
    if (!OS_ASSERT_TXT("pal", q != NULL, "hq!=NULL"))
        return 0;
    return q->count.load() == 0;
}

/* Unlinks the first node holding item from the list at *head; the node, or
 * NULL. *tail, when given, follows a removed last node. */
static queue_node *queue_unlink(queue_node **head, queue_node **tail, void *item)
{
    queue_node *prev = NULL;
    for (queue_node *n = *head; n; prev = n, n = n->next) {
        if (n->item != item)
            continue;
        if (prev)
            prev->next = n->next;
        else
            *head = n->next;
        if (tail && *tail == n)
            *tail = prev;
        return n;
    }
    return NULL;
}

int queue_del(queue *q, void *item)
{
    if (!OS_ASSERT_TXT("pal", q != NULL, "hq!=NULL"))
        return -1;

    mutex_lock(q->out_lock);
    mutex_lock(q->lock);
    queue_node *node = queue_unlink(&q->in_head, &q->in_tail, item);
    if (!node)
        node = queue_unlink(&q->out_head, NULL, item);
    if (node)
        q->count.fetch_sub(1);
    mutex_unlock(q->lock);
    mutex_unlock(q->out_lock);

    if (!node)
        return -1;
    if (q->free_proc)
        q->free_proc(q->ctx, node->item);
    os_free(node);
    if (q->max)
        queue_wake(q->not_full, 0);
    return 0;
}

/* Releases the items of a detached list and frees its nodes. */
static void queue_release(queue *q, queue_node *n)
{
    while (n) {
        queue_node *next = n->next;
        if (q->free_proc)
            q->free_proc(q->ctx, n->item);
        os_free(n);
        n = next;
    }
}

int queue_clear(queue *q)
{
    if (!OS_ASSERT_TXT("pal", q != NULL, "hq!=NULL"))
        return -1;

    mutex_lock(q->out_lock);
    mutex_lock(q->lock);
    queue_node *in = q->in_head;
    queue_node *out = q->out_head;
    q->in_head = q->in_tail = q->out_head = NULL;
    int32_t n = 0;
    for (queue_node *p = in; p; p = p->next)
        n++;
    for (queue_node *p = out; p; p = p->next)
        n++;
    q->count.fetch_sub(n);
    mutex_unlock(q->lock);
    mutex_unlock(q->out_lock);

    /* Items are released outside the locks: a free_proc may use the queue. */
    queue_release(q, out);
    queue_release(q, in);
    if (q->max)
        queue_wake(q->not_full, 1);
    return 0;
}

int queue_close(queue *q)
{
    if (!OS_ASSERT_TXT("pal", q != NULL, "hq!=NULL"))
        return -1;
    queue_clear(q);
    mutex_free(q->lock);
    mutex_free(q->out_lock);
    os_cond_free(q->not_empty);
    os_cond_free(q->not_full);
    q->~queue();
    os_free(q);
    return 0;
}
