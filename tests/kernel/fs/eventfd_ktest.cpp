// Event counters from the kernel's side, as asynchronous I/O uses them:
// signalling saturates at all-ones (an error to pollers, no room for
// writers), the counter outlives its file while a kernel user holds it,
// and a poller leaving takes what it saw in the same step.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/eventfd.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/pipe_fs_i.h>
#include <tovix/poll.h>
#include <uapi/tovix/fcntl.h>

namespace {

constexpr u64 kAllOnes = ~0ULL;

unsigned int events_of(struct file *file) { return file->f_op->poll(file, nullptr); }

ssize_t write64(struct file *file, u64 v)
{
    loff_t pos = 0;
    return vfs_write(file, reinterpret_cast<const char *>(&v), sizeof(v), &pos);
}

void signal_saturates(ktest *t)
{
    struct file *file = eventfd_file_create(5, EFD_NONBLOCK);
    KT_EXPECT(t, !IS_ERR(file));
    if (IS_ERR(file))
        return;
    struct eventfd_ctx *ctx = eventfd_ctx_fileget(file);
    KT_EXPECT(t, !IS_ERR(ctx));
    KT_EXPECT_EQ(t, events_of(file), (unsigned)(POLLIN | POLLOUT));
    // Clamped to what is left below all-ones, then nothing more.
    KT_EXPECT(t, eventfd_signal(ctx, kAllOnes) == kAllOnes - 5);
    KT_EXPECT(t, eventfd_signal(ctx, 1) == 0);
    KT_EXPECT_EQ(t, events_of(file), (unsigned)(POLLIN | POLLERR));
    KT_EXPECT_EQ(t, write64(file, 1), -EAGAIN);
    u64 cnt = 0;
    KT_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), 0);
    KT_EXPECT(t, cnt == kAllOnes);
    KT_EXPECT_EQ(t, events_of(file), (unsigned)POLLOUT);
    KT_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), -EAGAIN);

    // The counter outlives the file while a kernel user holds it.
    fput(file);
    KT_EXPECT(t, eventfd_signal(ctx, 3) == 3);
    KT_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), 0);
    KT_EXPECT(t, cnt == 3);
    eventfd_ctx_put(ctx);
}

wait_queue_t g_entry;

void hook(struct file *, wait_queue_head_t *whead, poll_table *) { add_wait_queue(whead, &g_entry); }

int no_wake(wait_queue_t *, unsigned, int, void *) { return 0; }

void semaphore_and_leaving_poller(ktest *t)
{
    struct file *file = eventfd_file_create(2, EFD_SEMAPHORE);
    KT_EXPECT(t, !IS_ERR(file));
    if (IS_ERR(file))
        return;
    struct eventfd_ctx *ctx = eventfd_ctx_fileget(file);
    g_entry = {};
    g_entry.func = no_wake;
    INIT_LIST_HEAD(&g_entry.task_list);
    poll_table pt;
    init_poll_funcptr(&pt, hook);
    KT_EXPECT_EQ(t, file->f_op->poll(file, &pt), (unsigned)(POLLIN | POLLOUT));
    KT_EXPECT(t, !list_empty(&g_entry.task_list));

    u64 cnt = 0;
    KT_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &cnt), 0);
    KT_EXPECT(t, cnt == 1);
    // Leaving: one taken (semaphore mode) and the entry unlinked at once;
    // with nothing left, nothing taken.
    KT_EXPECT_EQ(t, eventfd_ctx_remove_wait_queue(ctx, &g_entry, &cnt), 0);
    KT_EXPECT(t, cnt == 1);
    KT_EXPECT(t, list_empty(&g_entry.task_list));
    KT_EXPECT_EQ(t, file->f_op->poll(file, &pt), (unsigned)POLLOUT);
    KT_EXPECT_EQ(t, eventfd_ctx_remove_wait_queue(ctx, &g_entry, &cnt), -EAGAIN);
    KT_EXPECT(t, cnt == 0 && list_empty(&g_entry.task_list));
    eventfd_ctx_put(ctx);
    fput(file);
}

void descriptor_lookups(ktest *t)
{
    KT_EXPECT_EQ(t, PTR_ERR(eventfd_fget(-1)), -EBADF);
    KT_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fdget(4000)), -EBADF);
    struct file *pipe[2];
    KT_EXPECT_EQ(t, create_pipe_files(pipe, 0), 0);
    KT_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fileget(pipe[0])), -EINVAL);
    fput(pipe[0]);
    fput(pipe[1]);
    KT_EXPECT_EQ(t, PTR_ERR(eventfd_file_create(0, 0x40)), -EINVAL);
}

} // namespace

KTEST_SUITE(eventfd, KTEST_CASE(signal_saturates), KTEST_CASE(semaphore_and_leaving_poller),
            KTEST_CASE(descriptor_lookups));
