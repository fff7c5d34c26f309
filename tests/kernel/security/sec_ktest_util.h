// Fixtures of the credential and Kesh suites.  The suites run in PID 1,
// which must keep root: identity changes happen in agents (kernel threads,
// children of PID 1, that run the case's steps in their own context) or,
// for the subjective credentials alone, under override_creds.
#pragma once

#include "../capture.h"
#include "../sched/ktask.h"
#include "../../../security/kesh/kesh.h"

#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/completion.h>
#include <tovix/console.h>
#include <tovix/cred.h>
#include <tovix/ktest.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/x86/page.h>

namespace sectest {

// A child of the runner that runs steps in its own context: run(f) hands
// it f, waits until f has returned there and answers what f returned.
// The destructor ends and reaps it.
class agent {
public:
    explicit agent(const char *name)
    {
        init_completion(&go_);
        init_completion(&done_);
        task_ = ktask_start(main, this, name);
    }
    ~agent()
    {
        fn_ = nullptr;
        complete(&go_);
        ktask_wait_dead(task_);
    }
    agent(const agent &) = delete;
    agent &operator=(const agent &) = delete;

    template <typename F> long run(F f)
    {
        fn_ = [](void *ctx) -> long { return (*static_cast<F *>(ctx))(); };
        ctx_ = &f;
        complete(&go_);
        wait_for_completion(&done_);
        return result_;
    }

    struct task_struct *task() const { return task_; }
    int pid() const { return task_->pid; }

private:
    static int main(void *arg)
    {
        auto *a = static_cast<agent *>(arg);
        // Steps hand kernel buffers to the system calls.
        set_fs(KERNEL_DS);
        for (;;) {
            wait_for_completion(&a->go_);
            if (!a->fn_)
                break;
            a->result_ = a->fn_(a->ctx_);
            complete(&a->done_);
        }
        // What the framework's task-free wrapper does at the task's end;
        // calling it early keeps no declaration naming a dead agent.
        kesh_task_free(current);
        return 0;
    }

    struct task_struct *task_;
    struct completion go_, done_;
    long (*fn_)(void *) = nullptr;
    void *ctx_ = nullptr;
    long result_ = 0;
};

// Kernel buffers through the user-copy routines for the scope.
class kernel_ds {
public:
    kernel_ds() : old_(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds() { set_fs(old_); }
    kernel_ds(const kernel_ds &) = delete;
    kernel_ds &operator=(const kernel_ds &) = delete;

private:
    mm_segment_t old_;
};

// Below the kernel, mapped by nothing: every access faults.
template <typename T> T *unmapped() { return reinterpret_cast<T *>(PAGE_OFFSET - 4 * PAGE_SIZE); }

// The runner acts with a copy of its credentials that `edit` changed,
// for the scope; its objective credentials stay as they are.
class acting_as {
public:
    template <typename Edit> explicit acting_as(Edit edit)
    {
        struct cred *c = prepare_creds();
        BUG_ON(!c);
        edit(c);
        old_ = override_creds(c);
        put_cred(c); // the override holds its own reference
    }
    ~acting_as() { revert_creds(old_); }
    acting_as(const acting_as &) = delete;
    acting_as &operator=(const acting_as &) = delete;

private:
    const struct cred *old_;
};

// Installs a copy of the current credentials that `edit` changed (in an
// agent: this is for good).
template <typename Edit> long commit_edited(Edit edit)
{
    struct cred *c = prepare_creds();
    BUG_ON(!c);
    edit(c);
    return commit_creds(c);
}

using ktest_util::capture;

// A process number nobody uses.
inline int unused_pid()
{
    for (int nr = 32767; nr > 1; nr--) {
        rcu_read_lock();
        bool used = find_task_by_vpid(nr) != nullptr;
        rcu_read_unlock();
        if (!used)
            return nr;
    }
    BUG();
}

inline int count_of(const char *text, const char *what)
{
    int n = 0;
    for (const char *p = strstr(text, what); p; p = strstr(p + 1, what))
        n++;
    return n;
}

} // namespace sectest
