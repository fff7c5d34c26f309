// Flip buffers: the chain of chunks that carries received characters from a
// driver to the line discipline.
//
// The producer (one per port, usually an interrupt handler) appends at
// `tail` without locks and never sleeps; it only allocates without
// sleeping.  The consumer is the port's work item, which feeds committed
// characters to the discipline under `buf.lock` while holding a discipline
// reference, so a discipline switch waits for it.  They share `commit`,
// `next` and the free list: `commit` is published before a new chunk is
// linked, and the consumer reads `next` before `commit`.
#include <tovix/tty.h>

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>

#include "tty_internal.h"

namespace {

constexpr int MIN_TTYB_SIZE = 256;
constexpr int TTYB_ALIGN_MASK = 255;
// The largest chunk whose characters, flags and header fit one page.
constexpr int TTY_BUFFER_PAGE_SIZE = TTY_BUFFER_PAGE;
static_assert(sizeof(struct tty_buffer) + 2 * TTY_BUFFER_PAGE_SIZE <= 4096);

inline void smp_wmb_() { __atomic_thread_fence(__ATOMIC_RELEASE); }
inline void smp_rmb_() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }

void tty_buffer_reset(struct tty_buffer *p, size_t size)
{
    p->used = 0;
    p->size = (int)size;
    p->next = nullptr;
    p->commit = 0;
    p->read = 0;
    p->flags = 0;
}

// A chunk for size characters, from the free list when small enough;
// null when memory or the port's limit ran out.  Never sleeps.
struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
    struct tty_buffer *p;
    size = (size + TTYB_ALIGN_MASK) & ~(size_t)TTYB_ALIGN_MASK;
    if (size <= MIN_TTYB_SIZE) {
        struct llist_node *free = llist_del_first(&port->buf.free);
        if (free) {
            p = container_of(free, struct tty_buffer, free);
            goto found;
        }
    }
    // The test lets one chunk take mem_used past the limit: a flooding line
    // is cut off at the next request, not in the middle of this one.
    if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
        return nullptr;
    p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size, GFP_ATOMIC_CTX | GFP_QUIET);
    if (p == nullptr)
        return nullptr;
found:
    tty_buffer_reset(p, size);
    atomic_add_return((int)size, &port->buf.mem_used);
    return p;
}

void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
    struct tty_bufhead *buf = &port->buf;
    WARN_ON(atomic_sub_return(b->size, &buf->mem_used) < 0);
    if (b->size > MIN_TTYB_SIZE)
        kfree(b);
    else if (b->size > 0)
        llist_add(&b->free, &buf->free);
}

int __tty_buffer_request_room(struct tty_port *port, size_t size, int flags)
{
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *b = buf->tail, *n;
    int left, change;

    if (b->flags & TTYB_NORMAL)
        left = 2 * b->size - b->used;
    else
        left = b->size - b->used;

    change = (b->flags & TTYB_NORMAL) && (~flags & TTYB_NORMAL);
    if (change || left < (int)size) {
        n = tty_buffer_alloc(port, size);
        if (n != nullptr) {
            n->flags = flags;
            buf->tail = n;
            b->commit = b->used;
            // The consumer must see the final commit of b before it can
            // see the chunk that follows.
            smp_wmb_();
            __atomic_store_n(&b->next, n, __ATOMIC_RELEASE);
        } else if (change) {
            size = 0;
        } else {
            size = left;
        }
    }
    return (int)size;
}

// Feeds count characters to the discipline: the number it took.
int receive_buf(struct tty_struct *tty, struct tty_buffer *head, int count)
{
    struct tty_ldisc *disc = tty->ldisc;
    unsigned char *p = char_buf_ptr(head, head->read);
    char *f = nullptr;

    if (~head->flags & TTYB_NORMAL)
        f = flag_buf_ptr(head, head->read);

    if (disc->ops->receive_buf2)
        return disc->ops->receive_buf2(tty, p, f, count);
    if (count > (int)tty->receive_room)
        count = (int)tty->receive_room;
    if (count && disc->ops->receive_buf)
        disc->ops->receive_buf(tty, p, f, count);
    return count;
}

void flush_to_ldisc(struct work_struct *work)
{
    struct tty_port *port = container_of(work, struct tty_port, buf.work);
    struct tty_bufhead *buf = &port->buf;
    struct tty_struct *tty = __atomic_load_n(&port->itty, __ATOMIC_ACQUIRE);
    if (tty == nullptr)
        return;

    // A switch or the final close holds the discipline: it queues this
    // work again once the new discipline is in place.
    struct tty_ldisc *disc = tty_ldisc_ref(tty);
    if (disc == nullptr) {
        // A terminal left without a discipline by a failed hangup or
        // switch drops its input until an open installs N_TTY again.
        if (__atomic_load_n(&tty->ldisc, __ATOMIC_ACQUIRE) == nullptr &&
            test_bit(TTY_IO_ERROR, &tty->flags) && !test_bit(TTY_LDISC_HALTED, &tty->flags))
            tty_buffer_flush(tty);
        return;
    }

    mutex_lock(&buf->lock);
    while (true) {
        // A flush or an exclusive user is waiting for the lock.
        if (atomic_read(&buf->priority))
            break;

        struct tty_buffer *head = buf->head;
        struct tty_buffer *next = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE);
        // Read next before commit: a chunk that has a successor has its
        // final commit.
        smp_rmb_();
        int count = __atomic_load_n(&head->commit, __ATOMIC_ACQUIRE) - head->read;
        if (!count) {
            if (next == nullptr)
                break;
            buf->head = next;
            tty_buffer_free(port, head);
            continue;
        }

        count = receive_buf(tty, head, count);
        if (!count)
            break;
        head->read += count;
    }
    mutex_unlock(&buf->lock);
    tty_ldisc_deref(disc);
}

} // namespace

extern "C" {

void tty_buffer_init(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    mutex_init(&buf->lock);
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    init_llist_head(&buf->free);
    atomic_set(&buf->mem_used, 0);
    atomic_set(&buf->priority, 0);
    INIT_WORK(&buf->work, flush_to_ldisc);
    buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

void tty_buffer_free_all(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *p;
    struct llist_node *llist;

    while ((p = buf->head) != nullptr) {
        buf->head = p->next;
        if (p->size > 0)
            kfree(p);
    }
    llist = llist_del_all(&buf->free);
    while (llist) {
        p = container_of(llist, struct tty_buffer, free);
        llist = llist->next;
        kfree(p);
    }
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    atomic_set(&buf->mem_used, 0);
}

int tty_buffer_space_avail(struct tty_port *port)
{
    int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
    return space > 0 ? space : 0;
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
    if (limit < MIN_TTYB_SIZE)
        return -EINVAL;
    port->buf.mem_limit = limit;
    return 0;
}

int tty_buffer_request_room(struct tty_port *port, size_t size)
{
    return __tty_buffer_request_room(port, size, 0);
}

int tty_insert_flip_string_fixed_flag(struct tty_port *port, const unsigned char *chars, char flag,
                                      size_t size)
{
    int copied = 0;
    do {
        int goal = (int)(size - copied < (size_t)TTY_BUFFER_PAGE_SIZE ? size - copied : TTY_BUFFER_PAGE_SIZE);
        int flags = (flag == TTY_NORMAL) ? TTYB_NORMAL : 0;
        int space = __tty_buffer_request_room(port, goal, flags);
        struct tty_buffer *tb = port->buf.tail;
        if (!space)
            break;
        memcpy(char_buf_ptr(tb, tb->used), chars, space);
        if (~tb->flags & TTYB_NORMAL)
            memset(flag_buf_ptr(tb, tb->used), flag, space);
        tb->used += space;
        copied += space;
        chars += space;
        // A short answer means memory or the limit ran out: the next
        // request gets 0 and the rest is dropped.
    } while (size > (size_t)copied);
    return copied;
}

int tty_insert_flip_string_flags(struct tty_port *port, const unsigned char *chars, const char *flags,
                                 size_t size)
{
    int copied = 0;
    do {
        int goal = (int)(size - copied < (size_t)TTY_BUFFER_PAGE_SIZE ? size - copied : TTY_BUFFER_PAGE_SIZE);
        int space = __tty_buffer_request_room(port, goal, 0);
        struct tty_buffer *tb = port->buf.tail;
        if (!space)
            break;
        memcpy(char_buf_ptr(tb, tb->used), chars, space);
        memcpy(flag_buf_ptr(tb, tb->used), flags, space);
        tb->used += space;
        copied += space;
        chars += space;
        flags += space;
    } while (size > (size_t)copied);
    return copied;
}

int tty_prepare_flip_string(struct tty_port *port, unsigned char **chars, size_t size)
{
    int space = __tty_buffer_request_room(port, size, TTYB_NORMAL);
    if (likely(space)) {
        struct tty_buffer *tb = port->buf.tail;
        *chars = char_buf_ptr(tb, tb->used);
        if (~tb->flags & TTYB_NORMAL)
            memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
        tb->used += space;
    }
    return space;
}

void tty_schedule_flip(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    __atomic_store_n(&buf->tail->commit, buf->tail->used, __ATOMIC_RELEASE);
    queue_work(system_unbound_wq, &buf->work);
}

void tty_flip_buffer_push(struct tty_port *port) { tty_schedule_flip(port); }

void tty_buffer_flush(struct tty_struct *tty)
{
    struct tty_port *port = tty->port;
    struct tty_bufhead *buf = &port->buf;
    struct tty_buffer *next;

    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
    while ((next = buf->head->next) != nullptr) {
        tty_buffer_free(port, buf->head);
        buf->head = next;
    }
    // Characters of the chunk the producer is still filling stay.
    buf->head->read = buf->head->commit;
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
}

void tty_buffer_lock_exclusive(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    atomic_inc(&buf->priority);
    mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port)
{
    struct tty_bufhead *buf = &port->buf;
    int restart = buf->head->commit != buf->head->read;
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
    if (restart)
        queue_work(system_unbound_wq, &buf->work);
}

void tty_flush_to_ldisc(struct tty_struct *tty) { flush_work(&tty->port->buf.work); }

// Waits for a queued or running consumer and keeps it from running again
// until the next push.
void tty_buffer_cancel_work(struct tty_port *port) { cancel_work_sync(&port->buf.work); }

} // extern "C"
