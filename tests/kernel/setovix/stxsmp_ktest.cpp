// A new SID asked for while a reload copies the SID table: the table is
// shut to new entries then, so an asker that may sleep waits for the copy
// to end and gets its SID, and one that may not (packet paths) keeps the
// -ENOMEM refusal.  The copy window is held open here by hand, as the
// reload does, so each asker meets it for certain.
#include "stx_ktest.h"

#include "../../../security/setovix/include/security.h"
#include "../../../security/setovix/ss/services.h"

#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// Contexts nothing else asks for (domain types on objects), so each
// question needs a new SID.
const char *const kSleeper = "system_u:object_r:stress_child_t";
const char *const kAtomic = "system_u:object_r:stress_t";

struct asker {
    const char *context;
    int rc;
    u32 sid;
    struct completion done;
};

int ask(void *arg)
{
    auto *a = static_cast<asker *>(arg);
    a->rc = security_context_to_sid(a->context, strlen(a->context), &a->sid, GFP_KERNEL_CTX);
    complete(&a->done);
    return 0;
}

void open_window()
{
    ss_sidtab_copy_begin();
    sidtab_shutdown(&sidtab);
}

void close_window()
{
    sidtab_reopen(&sidtab);
    ss_sidtab_copy_end();
}

void new_sid_during_copy(ktest *t)
{
    int rc = stx_ktest_policy();
    if (rc == -ENOENT) {
        pr_info("setovix_stxsmp: the image carries no test policy\n");
        return;
    }
    KT_EXPECT_EQ(t, rc, 0);
    if (rc)
        return;

    static asker sleeper;
    sleeper = asker{kSleeper, 1, 0, {}};
    init_completion(&sleeper.done);
    open_window();
    struct task_struct *k = kthread_run(ask, &sleeper, "kt-stx-copy");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k)) {
        close_window();
        return;
    }
    // Off the CPU until the asker sleeps on the window or has its answer
    // (while this thread runs, the asker would spin on the window's lock).
    while (!completion_done(&sleeper.done) && READ_ONCE(k->state) != TASK_UNINTERRUPTIBLE)
        schedule_timeout_interruptible(1);
    bool waited = !completion_done(&sleeper.done);
    close_window();
    wait_for_completion(&sleeper.done);
    KT_EXPECT(t, waited);
    KT_EXPECT_EQ(t, sleeper.rc, 0);
    KT_EXPECT(t, stx_sid_is(sleeper.sid, kSleeper));

    // An asker that cannot sleep is refused inside the window, served after.
    u32 sid = 0;
    open_window();
    preempt_disable();
    rc = security_context_to_sid(kAtomic, strlen(kAtomic), &sid, GFP_ATOMIC_CTX);
    preempt_enable();
    close_window();
    KT_EXPECT_EQ(t, rc, -ENOMEM);
    KT_EXPECT_EQ(t, security_context_to_sid(kAtomic, strlen(kAtomic), &sid, GFP_KERNEL_CTX), 0);
    KT_EXPECT(t, stx_sid_is(sid, kAtomic));
}

} // namespace

KTEST_SUITE(setovix_stxsmp, KTEST_CASE(new_sid_during_copy));
