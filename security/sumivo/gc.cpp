// Sumivo garbage collector: unlinks deleted and unreferenced policy,
// waits until no reader can still see it, and frees it unless an open
// control file's cursor or a credential still points at it.  Also frees
// the I/O buffers of closed control files.
#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

#include "common.h"

LIST_HEAD(sumivo_io_buffer_list);
DEFINE_SPINLOCK(sumivo_io_buffer_list_lock);

namespace {

void free_io_buffer(struct sumivo_io_buffer *head)
{
    kfree(head->read_buf);
    kfree(head->write_buf);
    kfree(head);
}

} // namespace

int sumivo_gc_thread(void *)
{
    // SCAFFOLD: the collection pass follows with the other lists' owners.
    return 0;
}

void sumivo_notify_gc(struct sumivo_io_buffer *head, const bool is_register)
{
    bool is_write = false;
    spin_lock(&sumivo_io_buffer_list_lock);
    if (is_register) {
        head->users = 1;
        list_add(&head->list, &sumivo_io_buffer_list);
    } else {
        is_write = head->write_buf != nullptr;
        if (!--head->users) {
            list_del(&head->list);
            spin_unlock(&sumivo_io_buffer_list_lock);
            free_io_buffer(head);
            goto started;
        }
    }
    spin_unlock(&sumivo_io_buffer_list_lock);
started:
    if (is_write) {
        struct task_struct *task = kthread_create(sumivo_gc_thread, nullptr, "GC for Sumivo");
        if (!IS_ERR(task))
            wake_up_process(task);
    }
}
