// Intrusive doubly linked lists and single-pointer-head hash lists.
//
// A list is circular with a head record as sentinel: an empty list (or a
// node removed with re-initialisation) points to itself in both links, and
// insertion at the tail puts the node just before the head.  A hash list
// head is one pointer; each node keeps the address of the pointer that
// points at it, and an unhashed node has pprev NULL.
//
// None of this locks: the owner of a list serialises its changes.
#pragma once

#include <tovix/types.h>

struct list_head {
    struct list_head *next, *prev;
};

struct hlist_head {
    struct hlist_node *first;
};

struct hlist_node {
    struct hlist_node *next, **pprev;
};

// Links of a deleted entry point here, so a use after list_del faults
// instead of walking a list the entry no longer belongs to.
#define LIST_POISON1 ((struct list_head *)0x00100100)
#define LIST_POISON2 ((struct list_head *)0x00200200)
#define HLIST_POISON1 ((struct hlist_node *)0x00100100)
#define HLIST_POISON2 ((struct hlist_node **)0x00200200)

#define LIST_HEAD_INIT(name) { &(name), &(name) }
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
    WRITE_ONCE(list->next, list);
    list->prev = list;
}

// Links new_ between two known consecutive entries.
static inline void __list_add(struct list_head *new_, struct list_head *prev,
                              struct list_head *next)
{
    next->prev = new_;
    new_->next = next;
    new_->prev = prev;
    WRITE_ONCE(prev->next, new_);
}

// Inserts new_ right after head (stack order).
static inline void list_add(struct list_head *new_, struct list_head *head)
{
    __list_add(new_, head, head->next);
}

// Inserts new_ right before head, i.e. at the tail (queue order).
static inline void list_add_tail(struct list_head *new_, struct list_head *head)
{
    __list_add(new_, head->prev, head);
}

// Joins prev and next, dropping whatever lay between them.
static inline void __list_del(struct list_head *prev, struct list_head *next)
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}

static inline void __list_del_entry(struct list_head *entry)
{
    __list_del(entry->prev, entry->next);
}

// Unlinks entry; its links are poisoned, so list_empty on it is not valid
// afterwards (use list_del_init for that).
static inline void list_del(struct list_head *entry)
{
    __list_del_entry(entry);
    entry->next = LIST_POISON1;
    entry->prev = LIST_POISON2;
}

static inline void list_del_init(struct list_head *entry)
{
    __list_del_entry(entry);
    INIT_LIST_HEAD(entry);
}

// Puts new_ where old was; old's links are left stale.
static inline void list_replace(struct list_head *old, struct list_head *new_)
{
    new_->next = old->next;
    new_->next->prev = new_;
    new_->prev = old->prev;
    new_->prev->next = new_;
}

static inline void list_replace_init(struct list_head *old, struct list_head *new_)
{
    list_replace(old, new_);
    INIT_LIST_HEAD(old);
}

// Unlinks list from wherever it is and inserts it after head.
static inline void list_move(struct list_head *list, struct list_head *head)
{
    __list_del_entry(list);
    list_add(list, head);
}

// Unlinks list from wherever it is and inserts it at the tail of head.
static inline void list_move_tail(struct list_head *list, struct list_head *head)
{
    __list_del_entry(list);
    list_add_tail(list, head);
}

static inline bool list_is_last(const struct list_head *list, const struct list_head *head)
{
    return list->next == head;
}

static inline bool list_empty(const struct list_head *head)
{
    return READ_ONCE(head->next) == head;
}

// Empty in both directions: guards against another CPU that is half-way
// through a list_del_init of the only entry.  Still needs the owner's
// locking for anything beyond that one test.
static inline bool list_empty_careful(const struct list_head *head)
{
    struct list_head *next = head->next;
    return next == head && next == head->prev;
}

// Moves the first entry to the tail.
static inline void list_rotate_left(struct list_head *head)
{
    if (!list_empty(head))
        list_move_tail(head->next, head);
}

static inline bool list_is_singular(const struct list_head *head)
{
    return !list_empty(head) && head->next == head->prev;
}

static inline void __list_cut_position(struct list_head *list, struct list_head *head,
                                       struct list_head *entry)
{
    struct list_head *new_first = entry->next;
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry;
    entry->next = list;
    head->next = new_first;
    new_first->prev = head;
}

// Moves the entries of head up to and including entry to the (empty or
// disposable) list `list`; entry must be head itself or lie on head.
static inline void list_cut_position(struct list_head *list, struct list_head *head,
                                     struct list_head *entry)
{
    if (list_empty(head))
        return;
    if (list_is_singular(head) && head->next != entry && head != entry)
        return;
    if (entry == head)
        INIT_LIST_HEAD(list);
    else
        __list_cut_position(list, head, entry);
}

static inline void __list_splice(const struct list_head *list, struct list_head *prev,
                                 struct list_head *next)
{
    struct list_head *first = list->next;
    struct list_head *last = list->prev;

    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

// Inserts the entries of list after head (list itself is left stale).
static inline void list_splice(const struct list_head *list, struct list_head *head)
{
    if (!list_empty(list))
        __list_splice(list, head, head->next);
}

// Inserts the entries of list before head, i.e. at its tail.
static inline void list_splice_tail(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list))
        __list_splice(list, head->prev, head);
}

static inline void list_splice_init(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head)
{
    if (!list_empty(list)) {
        __list_splice(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

// ---------------------------------------------------------------- entries

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
    (!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)
#define list_next_entry(pos, member) \
    list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) \
    list_entry((pos)->member.prev, __typeof__(*(pos)), member)

// ---------------------------------------------------------------- iteration
// The _safe forms keep the next position in n, so the loop body may remove
// (or free) the current entry.

#define list_for_each(pos, head) \
    for (pos = (head)->next; pos != (head); pos = pos->next)

#define list_for_each_prev(pos, head) \
    for (pos = (head)->prev; pos != (head); pos = pos->prev)

#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

#define list_for_each_prev_safe(pos, n, head) \
    for (pos = (head)->prev, n = pos->prev; pos != (head); pos = n, n = pos->prev)

#define list_for_each_entry(pos, head, member)                          \
    for (pos = list_first_entry(head, __typeof__(*pos), member);        \
         &pos->member != (head);                                        \
         pos = list_next_entry(pos, member))

#define list_for_each_entry_reverse(pos, head, member)                  \
    for (pos = list_last_entry(head, __typeof__(*pos), member);         \
         &pos->member != (head);                                        \
         pos = list_prev_entry(pos, member))

// A starting point for list_for_each_entry_continue: pos itself, or the
// head (as an entry) when pos is NULL, so the walk starts at the beginning.
// The head is no entry: the empty asm keeps the compiler from reasoning
// about the size of an object that is not there (a head on the stack would
// otherwise trip the object-size check of the host's sanitizer).
#define list_prepare_entry(pos, head, member)                                   \
    ((pos) ? : ({ struct list_head *__h = (head);                               \
                  __asm__("" : "+r"(__h));                                      \
                  list_entry(__h, __typeof__(*pos), member); }))

// Continues after pos.
#define list_for_each_entry_continue(pos, head, member)                 \
    for (pos = list_next_entry(pos, member);                            \
         &pos->member != (head);                                        \
         pos = list_next_entry(pos, member))

#define list_for_each_entry_continue_reverse(pos, head, member)         \
    for (pos = list_prev_entry(pos, member);                            \
         &pos->member != (head);                                        \
         pos = list_prev_entry(pos, member))

// Continues from pos itself.
#define list_for_each_entry_from(pos, head, member) \
    for (; &pos->member != (head); pos = list_next_entry(pos, member))

#define list_for_each_entry_safe(pos, n, head, member)                  \
    for (pos = list_first_entry(head, __typeof__(*pos), member),        \
         n = list_next_entry(pos, member);                              \
         &pos->member != (head);                                        \
         pos = n, n = list_next_entry(n, member))

#define list_for_each_entry_safe_continue(pos, n, head, member)         \
    for (pos = list_next_entry(pos, member),                            \
         n = list_next_entry(pos, member);                              \
         &pos->member != (head);                                        \
         pos = n, n = list_next_entry(n, member))

#define list_for_each_entry_safe_from(pos, n, head, member)             \
    for (n = list_next_entry(pos, member);                              \
         &pos->member != (head);                                        \
         pos = n, n = list_next_entry(n, member))

#define list_for_each_entry_safe_reverse(pos, n, head, member)          \
    for (pos = list_last_entry(head, __typeof__(*pos), member),         \
         n = list_prev_entry(pos, member);                              \
         &pos->member != (head);                                        \
         pos = n, n = list_prev_entry(n, member))

// After the body of a _safe walk dropped the lock, n may be stale; this
// re-reads it from pos (which the caller knows is still on the list).
#define list_safe_reset_next(pos, n, member) n = list_next_entry(pos, member)

// ---------------------------------------------------------------- hash lists

#define HLIST_HEAD_INIT { nullptr }
#define HLIST_HEAD(name) struct hlist_head name = { nullptr }
#define INIT_HLIST_HEAD(ptr) ((ptr)->first = nullptr)

static inline void INIT_HLIST_NODE(struct hlist_node *h)
{
    h->next = nullptr;
    h->pprev = nullptr;
}

static inline bool hlist_unhashed(const struct hlist_node *h)
{
    return !h->pprev;
}

static inline bool hlist_empty(const struct hlist_head *h)
{
    return !READ_ONCE(h->first);
}

static inline void __hlist_del(struct hlist_node *n)
{
    struct hlist_node *next = n->next;
    struct hlist_node **pprev = n->pprev;

    *(struct hlist_node *volatile *)pprev = next;
    if (next)
        next->pprev = pprev;
}

// Unlinks n and poisons it (n must be hashed).
static inline void hlist_del(struct hlist_node *n)
{
    __hlist_del(n);
    n->next = HLIST_POISON1;
    n->pprev = HLIST_POISON2;
}

// Unlinks n if it is hashed and leaves it unhashed.
static inline void hlist_del_init(struct hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}

static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &h->first;
    WRITE_ONCE(h->first, n);
}

// Inserts n before next, which must be hashed.
static inline void hlist_add_before(struct hlist_node *n, struct hlist_node *next)
{
    n->pprev = next->pprev;
    n->next = next;
    next->pprev = &n->next;
    *(struct hlist_node *volatile *)n->pprev = n;
}

// Inserts n after prev, which must be hashed.
static inline void hlist_add_behind(struct hlist_node *n, struct hlist_node *prev)
{
    n->next = prev->next;
    prev->next = n;
    n->pprev = &prev->next;
    if (n->next)
        n->next->pprev = &n->next;
}

// Makes n look hashed without being on any list, so hlist_del_init on it
// later is harmless.
static inline void hlist_add_fake(struct hlist_node *n)
{
    n->pprev = &n->next;
}

// Moves every node of old to new_ (new_'s previous contents are dropped).
static inline void hlist_move_list(struct hlist_head *old, struct hlist_head *new_)
{
    new_->first = old->first;
    if (new_->first)
        new_->first->pprev = &new_->first;
    old->first = nullptr;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)

#define hlist_entry_safe(ptr, type, member)                                     \
    ({ __typeof__(ptr) ____ptr = (ptr);                                         \
       ____ptr ? hlist_entry(____ptr, type, member) : nullptr; })

#define hlist_for_each(pos, head) \
    for (pos = (head)->first; pos; pos = pos->next)

#define hlist_for_each_safe(pos, n, head) \
    for (pos = (head)->first; pos && ({ n = pos->next; true; }); pos = n)

#define hlist_for_each_entry(pos, head, member)                                 \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member);     \
         pos;                                                                   \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))

// Continues after pos.
#define hlist_for_each_entry_continue(pos, member)                              \
    for (pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member); \
         pos;                                                                   \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))

// Continues from pos itself.
#define hlist_for_each_entry_from(pos, member) \
    for (; pos; pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))

// n is a struct hlist_node * holding the next position.
#define hlist_for_each_entry_safe(pos, n, head, member)                         \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);       \
         pos && ({ n = pos->member.next; true; });                              \
         pos = hlist_entry_safe(n, __typeof__(*pos), member))

// ---------------------------------------------------------------- C++ ranges
// For C++ callers, a range over the entries of a list_head list:
//
//     for (foo &f : list_entries(&head, foo, node)) ...
//
// The iterator reads the next link before it yields an entry, so the body
// may unlink (or free) the entry it was given, as with the _safe loops;
// entries inserted right after the current one are not visited.

namespace tovix {

template <typename T, size_t Offset>
class list_range {
public:
    class iterator {
    public:
        iterator(list_head *pos) : pos_(pos), next_(pos->next) {}
        T &operator*() const { return *reinterpret_cast<T *>(reinterpret_cast<char *>(pos_) - Offset); }
        T *operator->() const { return &**this; }
        iterator &operator++()
        {
            pos_ = next_;
            next_ = pos_->next;
            return *this;
        }
        bool operator==(const iterator &o) const { return pos_ == o.pos_; }
        bool operator!=(const iterator &o) const { return pos_ != o.pos_; }

    private:
        list_head *pos_, *next_;
    };

    explicit list_range(list_head *head) : head_(head) {}
    iterator begin() const { return iterator(head_->next); }
    iterator end() const { return iterator(head_); }

private:
    list_head *head_;
};

} // namespace tovix

#define list_entries(head, type, member) \
    (::tovix::list_range<type, offsetof(type, member)>(head))
