// Helpers for Ostrand's kernel suites (boots with "security=ostrand").
//
// - Profiles: a bare one (make_profile) or the first profile of a stream
//   compiled at build time (unpack_profile, with OSTRAND_KTEST_BLOB and
//   ostrand_ktest_profile() of cmake/ostrand_core_sources.cmake).  Neither
//   is installed in a namespace's tree: a case owns the reference it gets
//   and puts it at its end.
// - confined: the current task runs under a profile for one scope, then
//   gets back the context it had (profile, onexec, previous, token).
// - global_modes: "ostrand.mode" / "ostrand.audit" for one scope.
// - capture: everything logged while it lives (records included: with no
//   audit daemon they reach the kernel log), without the printk rate limit;
//   log_window: the same with the limit's window opened afresh.
// - settle: every deferred free of profiles, namespaces and credentials
//   done, before a case returns.
// - thread_run / run_in_thread: a function in a kernel thread of its own
//   (for cases whose task may be killed, or that need several tasks).
// - looked_up: a path resolved and held for one scope.
// - long_names: a 300-byte file name below a directory of the case's own.
#pragma once

#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/list.h>
#include <tovix/ratelimit.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <uapi/tovix/signal.h>
#include <tovix/string.h>

#include "../../../security/ostrand/include/audit.h"
#include "../../../security/ostrand/include/context.h"
#include "../../../security/ostrand/include/ostrand.h"
#include "../../../security/ostrand/include/params.h"
#include "../../../security/ostrand/include/policy.h"
#include "../../../security/ostrand/include/policy_unpack.h"
#include "../capture.h"
#include "../fs/path_ops.h"

// A stream compiled at build time: ostrand_ktest_profile(NAME n SOURCE f)
// in cmake gives the symbols n_start and n_end; this declares them.
#define OSTRAND_KTEST_BLOB(n)                     \
    extern "C" const unsigned char n##_start[];   \
    extern "C" const unsigned char n##_end[]

// The blob's start and size, for unpack_profile.
#define OSTRAND_KTEST_BLOB_ARGS(n) n##_start, static_cast<size_t>(n##_end - n##_start)

extern struct ratelimit_state printk_ratelimit_state;

// Everything here is local to each suite's object: inline code with
// locked atomics must not be shared between objects (the copies the linker
// drops would leave .smp_locks entries pointing into discarded sections).
namespace ostrand_ktest {
namespace {

// Everything logged while it lives, with the shared printk rate limit
// lifted: records reach the log through it, and a case that writes many
// must see every one.
class capture : public ktest_util::capture {
public:
    capture() : interval_(printk_ratelimit_state.interval) { printk_ratelimit_state.interval = 0; }
    ~capture() { printk_ratelimit_state.interval = interval_; }
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;

private:
    int interval_;
};

// A capture that also opens a fresh window of printk's rate limit: the
// tick reopens a closed one only every few seconds, so each check gets a
// window of its own, whatever was printed before it.
class log_window {
public:
    log_window() : saved_(printk_ratelimit_state)
    {
        printk_ratelimit_state.begin = 0;
        printk_ratelimit_state.printed = 0;
        printk_ratelimit_state.missed = 0;
    }
    ~log_window()
    {
        cap_.finish();
        printk_ratelimit_state = saved_;
    }
    const char *finish() { return cap_.finish(); }
    log_window(const log_window &) = delete;
    log_window &operator=(const log_window &) = delete;

private:
    struct ratelimit_state saved_;
    capture cap_;
};

// A rule-less profile named `hname` in the root namespace, with `mode`;
// a counted reference or NULL.
inline struct ozr_profile *make_profile(const char *hname, long mode = OSTRAND_ENFORCE)
{
    struct ozr_profile *p = ozr_alloc_profile(hname);
    if (!p)
        return nullptr;
    p->ns = ozr_get_namespace(root_ns);
    p->mode = mode;
    return p;
}

// The first profile of a compiled stream, read by the kernel's unpacker
// and placed in the root namespace; the others are freed.  A counted
// reference, or NULL when the stream is refused.
inline struct ozr_profile *unpack_profile(const void *blob, size_t size)
{
    LIST_HEAD(entries);
    const char *ns_name = nullptr;
    if (ozr_unpack(blob, size, &entries, &ns_name, nullptr) != 0)
        return nullptr;
    struct ozr_profile *first = nullptr;
    while (!list_empty(&entries)) {
        auto *ent = list_first_entry(&entries, struct ozr_load_ent, list);
        list_del_init(&ent->list);
        if (!first && ent->new_) {
            first = ent->new_;
            ent->new_ = nullptr;
        }
        ozr_load_ent_free(ent);
    }
    if (first && !first->ns)
        first->ns = ozr_get_namespace(root_ns);
    return first;
}

// The current task confined by `profile` for the scope.  The context's
// other fields are cleared meanwhile and restored at the end.
class confined {
public:
    explicit confined(struct ozr_profile *profile)
    {
        struct ozr_task_cxt *cur = ozr_cred_cxt(current_cred());
        ozr_dup_task_context(&saved_, cur);
        struct cred *c = prepare_creds();
        if (!c)
            return;
        install(ozr_cred_cxt(c), profile, nullptr, nullptr, 0);
        commit_creds(c);
        ok_ = true;
    }
    ~confined()
    {
        struct cred *c = prepare_creds();
        if (c) {
            install(ozr_cred_cxt(c), saved_.profile, saved_.onexec, saved_.previous, saved_.token);
            commit_creds(c);
        }
        ozr_put_profile(saved_.profile);
        ozr_put_profile(saved_.onexec);
        ozr_put_profile(saved_.previous);
    }
    bool ok() const { return ok_; }
    confined(const confined &) = delete;
    confined &operator=(const confined &) = delete;

private:
    static void install(struct ozr_task_cxt *cxt, struct ozr_profile *profile, struct ozr_profile *onexec,
                        struct ozr_profile *previous, u64 token)
    {
        struct ozr_profile *old[3] = {cxt->profile, cxt->onexec, cxt->previous};
        cxt->profile = ozr_get_profile(profile);
        cxt->onexec = ozr_get_profile(onexec);
        cxt->previous = ozr_get_profile(previous);
        cxt->token = token;
        for (struct ozr_profile *p : old)
            ozr_put_profile(p);
    }

    struct ozr_task_cxt saved_ = {};
    bool ok_ = false;
};

// The global profile mode and audit mode for the scope.
class global_modes {
public:
    global_modes(int mode, int audit) : mode_(ostrand_g_profile_mode), audit_(ostrand_g_audit)
    {
        WRITE_ONCE(ostrand_g_profile_mode, mode);
        WRITE_ONCE(ostrand_g_audit, audit);
    }
    ~global_modes()
    {
        WRITE_ONCE(ostrand_g_profile_mode, mode_);
        WRITE_ONCE(ostrand_g_audit, audit_);
    }
    global_modes(const global_modes &) = delete;
    global_modes &operator=(const global_modes &) = delete;

private:
    int mode_;
    int audit_;
};

namespace detail {
struct thread_call {
    int (*fn)(void *);
    void *arg;
    int result;
    struct completion done;
};

inline int thread_body(void *data)
{
    auto *call = static_cast<thread_call *>(data);
    // Kernel threads ignore signals; this one takes SIGKILL as a user
    // task would, so that fn can see a kill arrive (fatal_signal_pending).
    kernel_sigaction(SIGKILL, SIG_DFL);
    call->result = call->fn(call->arg);
    flush_signals(current);
    complete(&call->done);
    return 0;
}
} // namespace detail

// fn(arg) in a new kernel thread (it inherits nothing of the test task's
// confinement unless fn confines itself), started at construction; wait()
// gives fn's result, or a negative error when no thread could be made.
// The thread receives SIGKILL (pending until fn returns, then dropped).
class thread_run {
public:
    thread_run(int (*fn)(void *), void *arg) : call_{fn, arg, 0, {}}
    {
        init_completion(&call_.done);
        struct task_struct *task = kthread_run(detail::thread_body, &call_, "ostrand_ktest");
        if (IS_ERR(task))
            error_ = PTR_ERR(task);
    }
    ~thread_run() { wait(); }
    int wait()
    {
        if (error_)
            return error_;
        if (!waited_) {
            wait_for_completion(&call_.done);
            waited_ = true;
        }
        return call_.result;
    }
    thread_run(const thread_run &) = delete;
    thread_run &operator=(const thread_run &) = delete;

private:
    detail::thread_call call_;
    int error_ = 0;
    bool waited_ = false;
};

// thread_run, waited for at once.
inline int run_in_thread(int (*fn)(void *), void *arg)
{
    thread_run run(fn, arg);
    return run.wait();
}

// Runs every deferred free queued so far and the ones those queue in
// turn (a credential's free puts its profiles, a profile's its parent and
// namespace, a namespace's its parent): a case that ends with settle()
// leaves nothing to land in a later case's counts.
inline void settle()
{
    synchronize_rcu();
    for (int depth = 0; depth < 8; depth++)
        rcu_barrier();
}

// Does `log` hold `needle`?
inline bool logged(const char *log, const char *needle) { return strstr(log, needle) != nullptr; }

// The path `name` resolves to, held for one scope; `ok` says whether it
// resolved.
struct looked_up {
    struct path p = {};
    bool ok;
    explicit looked_up(const char *name) : ok(path_ops::lookup(name, &p) == 0) {}
    ~looked_up()
    {
        if (ok)
            path_put(&p);
    }
    looked_up(const looked_up &) = delete;
    looked_up &operator=(const looked_up &) = delete;
};

// `dir` = `root` + 200 x 'a', `file` = `dir` + "/" + 'b's: a file name of
// exactly 300 bytes (`root` is five bytes, "/ktX/"), over a 256-byte
// limit.  `dir` holds 256 bytes, `file` 320.
inline void long_names(const char *root, char *dir, char *file)
{
    strcpy(dir, root);
    memset(dir + 5, 'a', 200);
    dir[205] = '\0';
    strcpy(file, dir);
    strcat(file, "/");
    memset(file + 206, 'b', 94);
    file[300] = '\0';
}

} // namespace
} // namespace ostrand_ktest
