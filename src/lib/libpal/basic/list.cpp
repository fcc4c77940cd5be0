/* list.cpp - intrusive circular lists and their consistency check. */
#include "libpal/basic/list.h"

#include <stdio.h>
#include <stdlib.h>

// Keeps circular doubly linked lists in which the head is itself part of the ring, so adding and
// removing a node need no null or end tests. A head has to be initialized before anything is
// linked to it. Splicing moves a whole ring with a fixed number of writes. The check follows the
// next links and compares each prev link on the way.
void list_init(list_head *head)
{
    head->next = head;
    head->prev = head;
}

void list_add_tail(list_head *head, list_head *node, const char *tag)
{
    (void)tag;
    list_head *last = head->prev;
    node->next = head;
    node->prev = last;
    last->next = node;
    head->prev = node;
}

void list_del(list_head *node, const char *tag)
{
    (void)tag;
    node->prev->next = node->next;
    node->next->prev = node->prev;
}

void list_del_init(list_head *node)
{
    list_del(node, NULL);
    list_init(node);
}

void list_splice(list_head *pos, list_head *head)
{
    // An empty source would make first and last the head itself and link that head into the target
    // ring.
    if (list_empty(head))
        return;
    list_head *first = head->next;
    list_head *last = head->prev;
    // Read before pos->next is overwritten; when pos is an empty ring, after is pos itself.
    list_head *after = pos->next;
    first->prev = pos;
    pos->next = first;
    last->next = after;
    after->prev = last;
    list_init(head);
}

/* Reports a broken prev link: fatal with a tag, a NULL result without. */
static list_head *list_corrupt(const char *tag, list_head *node, unsigned pos, list_head *head)
{
    if (!tag)
        return NULL;
    fprintf(stderr, "%s: prev corrupt in node %p (%u) of %p\n", tag, (void *)node, pos, (void *)head);
    fflush(stderr);
    abort();
}

list_head *list_check(list_head *head, const char *tag)
{
    list_head *prev = head;
    unsigned pos = 1;
    for (list_head *n = head->next; n != head; n = n->next, pos++) {
        if (n->prev != prev)
            return list_corrupt(tag, n, pos, head);
        prev = n;
    }
    if (head->prev != prev)
        return list_corrupt(tag, head, 0, head);
    return head;
}

list_head *list_check_head(list_head *head, const char *tag)
{
    return list_check(head, tag) ? head : NULL;
}
