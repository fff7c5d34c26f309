// Open-file records: a kernel thread's last reference releases the file
// from the workqueue about a tick later, flush_delayed_fput releases at
// once; the file-max limit refuses unprivileged openers (reported once per
// new peak) and not privileged ones; the allocated-file count returns to
// where it started; closing a file already released is reported.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/percpu_counter.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/timer.h>

#include "../capture.h"
#include "file_fixture.h"
#include "scoped_creds.h"

namespace {

// Another open file of the fixture's inode, with the fixture's operations:
// its release is counted in the fixture.
struct file *second_file(struct file_fixture *f)
{
    struct file *file = get_empty_filp();
    if (IS_ERR(file))
        return nullptr;
    file->f_inode = f->inode;
    file->f_mapping = f->inode->i_mapping;
    file->f_op = &f->fops;
    file->f_mode = FM_READ | FM_NONOTIFY;
    file->private_data = f;
    return file;
}

long files_now() { return (long)percpu_counter_sum(&nr_files); }

void last_fput_is_deferred(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    long start = files_now();
    struct file *file = second_file(&f);
    KT_EXPECT(t, file != nullptr);
    if (file) {
        KT_EXPECT_EQ(t, files_now(), start + 1);
        // The thread is a kernel thread: the release waits for the worker,
        // which may not run here before the count is read.
        preempt_disable();
        fput(file);
        int released_at_once = atomic_read(&f.releases);
        preempt_enable();
        KT_EXPECT_EQ(t, released_at_once, 0);
        for (int i = 0; i < 50 && !atomic_read(&f.releases); i++)
            schedule_timeout_uninterruptible(1);
        KT_EXPECT_EQ(t, atomic_read(&f.releases), 1);
    }
    // flush_delayed_fput releases in the caller, at once.
    file = second_file(&f);
    if (file) {
        fput(file);
        flush_delayed_fput();
        KT_EXPECT_EQ(t, atomic_read(&f.releases), 2);
    }
    // The records go after a grace period; then the count is back.
    rcu_barrier();
    KT_EXPECT_EQ(t, files_now(), start);
    file_fixture_end(t, &f);
}

void fput_sync_and_unopened(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    long start = files_now();
    struct file *file = second_file(&f);
    if (file) {
        get_file(file);
        __fput_sync(file); // not the last
        KT_EXPECT_EQ(t, atomic_read(&f.releases), 0);
        __fput_sync(file);
        KT_EXPECT_EQ(t, atomic_read(&f.releases), 1);
    }
    // A file that was never opened goes without its release.
    file = second_file(&f);
    if (file)
        put_filp(file);
    KT_EXPECT_EQ(t, atomic_read(&f.releases), 1);
    rcu_barrier();
    KT_EXPECT_EQ(t, files_now(), start);
    file_fixture_end(t, &f);
}

// The caller without CAP_SYS_ADMIN for a scope.
struct unprivileged : scoped_creds {
    unprivileged() : scoped_creds([](struct cred *c) { cap_lower(c->cap_effective, CAP_SYS_ADMIN); }) {}
};

int count_reports(const char *text)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, "VFS: file-max limit")); p++)
        n++;
    return n;
}

void file_max_limit(ktest *t)
{
    constexpr int N = 96; // three per-CPU batches: the rough count moves
    static struct file *held[N + 64];
    unsigned long saved_max = files_stat.max_files;
    long start = files_now();
    int n = 0;

    // Everything already counts as over the limit.
    files_stat.max_files = 0;
    {
        unprivileged u;
        KT_EXPECT(t, u.ok());
        KT_EXPECT(t, !capable(CAP_SYS_ADMIN));
        struct file *f = get_empty_filp();
        KT_EXPECT_EQ(t, PTR_ERR(f), -ENFILE);
    }
    // Privileged callers are never limited: raise the count to a new peak.
    while (n < N) {
        struct file *f = get_empty_filp();
        if (IS_ERR(f))
            break;
        held[n++] = f;
    }
    KT_EXPECT_EQ(t, n, N);
    {
        unprivileged u;
        ktest_util::capture cap;
        struct file *f = get_empty_filp();
        KT_EXPECT_EQ(t, PTR_ERR(f), -ENFILE);
        f = get_empty_filp();
        KT_EXPECT_EQ(t, PTR_ERR(f), -ENFILE);
        const char *text = cap.finish();
        // Reported once for this peak, with the limit.
        KT_EXPECT_EQ(t, count_reports(text), 1);
        KT_EXPECT(t, strstr(text, "VFS: file-max limit 0 reached") != nullptr);
    }
    while (n < N + 64) {
        struct file *f = get_empty_filp();
        if (IS_ERR(f))
            break;
        held[n++] = f;
    }
    {
        unprivileged u;
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, PTR_ERR(get_empty_filp()), -ENFILE);
        KT_EXPECT_EQ(t, count_reports(cap.finish()), 1);
    }
    // Below the limit again, an unprivileged caller is served.
    files_stat.max_files = saved_max;
    {
        unprivileged u;
        struct file *f = get_empty_filp();
        KT_EXPECT(t, !IS_ERR(f));
        if (!IS_ERR(f))
            put_filp(f);
    }
    while (n > 0)
        put_filp(held[--n]);
    rcu_barrier();
    KT_EXPECT_EQ(t, files_now(), start);
}

void close_of_a_released_file(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    // A count already at zero is reported and nothing is done.
    atomic_long_set(&f.file->f_count, 0);
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, filp_close(f.file, nullptr), 0);
    KT_EXPECT(t, strstr(cap.finish(), "VFS: Close: file count is 0") != nullptr);
    KT_EXPECT_EQ(t, atomic_read(&f.flushes), 0);
    atomic_long_set(&f.file->f_count, 1);
    file_fixture_end(t, &f);
}

KTEST_SUITE(file_table, KTEST_CASE(last_fput_is_deferred), KTEST_CASE(fput_sync_and_unopened),
            KTEST_CASE(file_max_limit), KTEST_CASE(close_of_a_released_file));

} // namespace
