/* list.h - intrusive circular doubly linked lists.
 *
 * A list_head is embedded in the caller's structure. A list is a head node
 * in a ring: an empty list's head points to itself both ways. The lists
 * take no lock; their owner locks. The tag arguments name the call site
 * (LIST_TAG gives "file:line") and serve diagnostics only.
 */
#ifndef LIBPAL_BASIC_LIST_H
#define LIBPAL_BASIC_LIST_H

#include <stddef.h>

typedef struct list_head {
    struct list_head *next;
    struct list_head *prev;
} list_head;

#define LIST_TAG_STR2(x) #x
#define LIST_TAG_STR(x) LIST_TAG_STR2(x)
/* The call site as "file:line", for the tag arguments. */
#define LIST_TAG __FILE__ ":" LIST_TAG_STR(__LINE__)

/* The structure of type type whose member member is the node ptr. */
#define list_entry(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

/* Makes head an empty ring. */
void list_init(list_head *head);

/* 1 when the list at head holds no node. */
static inline int list_empty(const list_head *head)
{
    return head->next == head;
}

/* Links node before head, at the end of the list. */
void list_add_tail(list_head *head, list_head *node, const char *tag);

/* Unlinks node from its neighbours; the node's own links are left as they
 * were. */
void list_del(list_head *node, const char *tag);

/* Unlinks node and makes it an empty ring. */
void list_del_init(list_head *node);

/* Moves every node of the list at head to just after pos (the front, when
 * pos is a list head) and leaves head empty. */
void list_splice(list_head *pos, list_head *head);

/* Walks the ring and checks that every node's prev is the node before it,
 * the head's own prev included. Returns head when consistent. On a mismatch
 * with a tag, prints "<tag>: prev corrupt in node <node> (<position>) of
 * <head>" to standard error (position from 1; 0 for the head's own link)
 * and aborts the process; without a tag returns NULL. */
list_head *list_check(list_head *head, const char *tag);

/* head when list_check succeeds, else NULL. */
list_head *list_check_head(list_head *head, const char *tag);

#endif
