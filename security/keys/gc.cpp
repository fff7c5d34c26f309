// The key collector: one work item on the system queue that frees
// unreferenced keys, removes links to dead, invalidated and aged keys from
// keyrings, re-arms a timer for the next expiry, and kills the keys of an
// unregistered type in three runs (marked dead, unlinked, destroyed).
//
// Only the collector takes keys out of the serial tree, so its cursor
// stays valid while it drops the serial lock around keyring collection
// and key destruction.
#include "internal.h"

#include <tovix/jiffies.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/wait.h>

namespace {

enum : int {
    KEY_GC_KEY_EXPIRED = 0,       // a key expired: links need reaping
    KEY_GC_REAP_KEYTYPE = 1,      // a key type is to be reaped
    KEY_GC_REAPING_KEYTYPE = 2,   // reaping of a key type is in progress
};

// Collector state kept between runs.
enum : unsigned char {
    KEY_GC_REAP_AGAIN = 0x01,
    KEY_GC_REAPING_LINKS = 0x02,
    KEY_GC_SET_TIMER = 0x04,
    KEY_GC_REAPING_DEAD_1 = 0x10,
    KEY_GC_REAPING_DEAD_2 = 0x20,
    KEY_GC_REAPING_DEAD_3 = 0x40,
    KEY_GC_FOUND_DEAD_KEY = 0x80,
};

unsigned long key_gc_flags;
struct key_type *key_gc_dead_keytype;
unsigned char gc_state;
struct timer_list key_gc_timer;
bool key_gc_timer_ready;
DEFINE_SPINLOCK(key_gc_timer_lock);

volatile bitmap_word *gc_flags() { return (volatile bitmap_word *)&key_gc_flags; }

void key_gc_timer_func(unsigned long)
{
    key_gc_next_run = KEY_TIME_MAX;
    key_schedule_gc_links();
}

int key_gc_wait_bit(void *) { schedule(); return 0; }

// Frees the keys taken out of the tree in this run; a grace period has
// passed since.
void key_gc_unused_keys(struct list_head *keys)
{
    while (!list_empty(keys)) {
        struct key *key = list_entry(keys->next, struct key, graveyard_link);
        list_del(&key->graveyard_link);

        security_key_free(key);
        if (key_flag(key, KEY_FLAG_IN_QUOTA)) {
            spin_lock(&key->user->lock);
            key->user->qnkeys--;
            key->user->qnbytes -= key->quotalen;
            spin_unlock(&key->user->lock);
        }
        atomic_dec(&key->user->nkeys);
        if (key_flag(key, KEY_FLAG_INSTANTIATED))
            atomic_dec(&key->user->nikeys);
        key_user_put(key->user);
        if (key->type->destroy)
            key->type->destroy(key);
        key_free_record(key);
    }
}

void key_garbage_collector(struct work_struct *)
{
    LIST_HEAD(graveyard);
    __kernel_time_t now = key_now();
    __kernel_time_t limit = now > (__kernel_time_t)key_gc_delay ? now - (__kernel_time_t)key_gc_delay
                                                                  : (__kernel_time_t)key_gc_delay;
    __kernel_time_t new_timer = KEY_TIME_MAX;

    unsigned char new_state = (unsigned char)((gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) << 1);
    if (test_and_clear_bit(KEY_GC_KEY_EXPIRED, gc_flags()))
        new_state |= KEY_GC_REAPING_LINKS | KEY_GC_SET_TIMER;
    if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, gc_flags()))
        new_state |= KEY_GC_REAPING_DEAD_1;
    gc_state = new_state;

    struct rb_node *cursor;
    spin_lock(&key_serial_lock);
    cursor = rb_first(&key_serial_tree);

continue_scanning:
    while (cursor) {
        struct key *key = rb_entry(cursor, struct key, serial_node);
        cursor = rb_next(cursor);

        if (atomic_read(&key->usage) == 0) {
            rb_erase(&key->serial_node, &key_serial_tree);
            list_add_tail(&key->graveyard_link, &graveyard);
            gc_state |= KEY_GC_REAP_AGAIN;
            goto maybe_resched;
        }

        if ((gc_state & KEY_GC_REAPING_DEAD_1) && key->type == key_gc_dead_keytype) {
            gc_state |= KEY_GC_FOUND_DEAD_KEY;
            set_bit(KEY_FLAG_DEAD, key_flags(key));
            key->perm = 0;
            goto skip_dead_key;
        }

        if ((gc_state & KEY_GC_SET_TIMER) && key->expiry > limit && key->expiry < new_timer)
            new_timer = key->expiry;

        if ((gc_state & KEY_GC_REAPING_DEAD_2) && key->type == key_gc_dead_keytype)
            gc_state |= KEY_GC_FOUND_DEAD_KEY;

        if (((gc_state & KEY_GC_REAPING_LINKS) || (gc_state & KEY_GC_REAPING_DEAD_2)) &&
            key->type == &key_type_keyring) {
            // The key cannot go meanwhile: only this work frees, and the
            // keyring is not at usage 0.
            spin_unlock(&key_serial_lock);
            keyring_gc(key, limit);
            _cond_resched();
            spin_lock(&key_serial_lock);
            continue;
        }

        if ((gc_state & KEY_GC_REAPING_DEAD_3) && key->type == key_gc_dead_keytype) {
            struct key_type *dying = key_gc_dead_keytype;
            spin_unlock(&key_serial_lock);
            down_write(&key->sem);
            key->type = &key_type_dead;
            if (dying->destroy)
                dying->destroy(key);
            memset(&key->payload, 0xbd, sizeof(key->payload));
            up_write(&key->sem);
            _cond_resched();
            spin_lock(&key_serial_lock);
            continue;
        }

    skip_dead_key:
    maybe_resched:
        if (spin_is_contended(&key_serial_lock) || test_tsk_need_resched(get_current())) {
            spin_unlock(&key_serial_lock);
            _cond_resched();
            spin_lock(&key_serial_lock);
            goto continue_scanning;
        }
    }
    spin_unlock(&key_serial_lock);

    if ((gc_state & KEY_GC_SET_TIMER) && new_timer != KEY_TIME_MAX)
        key_schedule_gc(key_time_add(new_timer, key_gc_delay));

    if ((gc_state & KEY_GC_REAPING_DEAD_2) || !list_empty(&graveyard))
        synchronize_rcu();

    key_gc_unused_keys(&graveyard);

    if (gc_state & (KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2)) {
        if (!(gc_state & KEY_GC_FOUND_DEAD_KEY)) {
            // Nothing of the type is left to unlink: straight to the end.
            gc_state &= (unsigned char)~(KEY_GC_REAPING_DEAD_1 | KEY_GC_REAPING_DEAD_2);
            gc_state |= KEY_GC_REAPING_DEAD_3;
        } else {
            gc_state |= KEY_GC_REAP_AGAIN;
        }
    }
    gc_state &= (unsigned char)~KEY_GC_FOUND_DEAD_KEY;

    if (gc_state & KEY_GC_REAPING_DEAD_3) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        clear_bit(KEY_GC_REAPING_KEYTYPE, gc_flags());
        wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
        gc_state &= (unsigned char)~KEY_GC_REAPING_DEAD_3;
    }

    if (gc_state & KEY_GC_REAP_AGAIN)
        schedule_work(&key_gc_work);
}

} // namespace

extern "C" {

unsigned key_gc_delay = 5 * 60;
DECLARE_WORK(key_gc_work, key_garbage_collector);
__kernel_time_t key_gc_next_run = KEY_TIME_MAX;

void key_schedule_gc(__kernel_time_t gc_at)
{
    __kernel_time_t now = key_now();
    if (gc_at <= now || test_bit(KEY_GC_REAPING_KEYTYPE, gc_flags())) {
        schedule_work(&key_gc_work);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&key_gc_timer_lock, flags);
    if (gc_at < key_gc_next_run) {
        if (!key_gc_timer_ready) {
            setup_timer(&key_gc_timer, key_gc_timer_func, 0);
            key_gc_timer_ready = true;
        }
        key_gc_next_run = gc_at;
        // A wait beyond what a tick count can say fires early; the run
        // then arms the timer again for what is left.
        unsigned long delay = (unsigned long)(gc_at - now);
        constexpr unsigned long max_delay = 0x3fffffffUL / HZ;
        if (delay > max_delay)
            delay = max_delay;
        mod_timer(&key_gc_timer, jiffies + delay * HZ);
    }
    spin_unlock_irqrestore(&key_gc_timer_lock, flags);
}

void key_schedule_gc_links(void)
{
    set_bit(KEY_GC_KEY_EXPIRED, gc_flags());
    schedule_work(&key_gc_work);
}

void key_gc_keytype(struct key_type *ktype)
{
    key_gc_dead_keytype = ktype;
    set_bit(KEY_GC_REAPING_KEYTYPE, gc_flags());
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    set_bit(KEY_GC_REAP_KEYTYPE, gc_flags());
    schedule_work(&key_gc_work);
    out_of_line_wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, key_gc_wait_bit, TASK_UNINTERRUPTIBLE);
    key_gc_dead_keytype = nullptr;
}

} // extern "C"
