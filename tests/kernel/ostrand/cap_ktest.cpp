// Ostrand's capability, resource-limit and ptrace mediation, in the boots
// with "security=ostrand".  Profiles are built in the case itself (records
// from ozr_alloc_profile with their sets and limits filled in); tasks whose
// profile a case chooses are small fixtures holding only the credential
// the checks read.  Records are read back from the kernel log, which they
// reach because no audit daemon runs.
#include <tovix/atomic.h>
#include <tovix/cpumask.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/ratelimit.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/sys.h>
#include <tovix/vsprintf.h>

#include <initializer_list>
#include <new>

#include "../../../security/ostrand/include/capability.h"
#include "../../../security/ostrand/include/context.h"
#include "../../../security/ostrand/include/ipc.h"
#include "../../../security/ostrand/include/policy.h"
#include "../../../security/ostrand/include/resource.h"
#include "ostrand_ktest.h"

extern struct ratelimit_state printk_ratelimit_state;

namespace {

// Records of one stretch of a case.  The shared printk rate limit would
// drop records of a busy case; it is lifted meanwhile.
class records {
public:
    records() : saved_(printk_ratelimit_state) { printk_ratelimit_state.interval = 0; }
    ~records() { printk_ratelimit_state = saved_; }
    const char *text() { return cap_.finish(); }
    // How often `what` occurs in the text.
    int count(const char *what)
    {
        int n = 0;
        for (const char *p = strstr(text(), what); p; p = strstr(p + 1, what))
            n++;
        return n;
    }
    bool has(const char *what) { return count(what) > 0; }

private:
    struct ratelimit_state saved_;
    ktest_util::capture cap_;
};

int refs(struct ozr_profile *p) { return atomic_read(&p->count.refcount); }

// A profile of the root namespace, released at the end of the case.
struct test_profile {
    struct ozr_profile *p;
    explicit test_profile(const char *name, long mode = OSTRAND_ENFORCE)
        : p(ostrand_ktest::make_profile(name, mode))
    {
    }
    ~test_profile() { ozr_put_profile(p); }
    test_profile(const test_profile &) = delete;
    test_profile &operator=(const test_profile &) = delete;
    struct ozr_profile *operator->() const { return p; }
};

// A credential like the runner's, confined by `profile`: the checks read
// only its capability sets, its namespace and its task context.  Never
// committed, never put.
struct test_cred {
    alignas(struct cred) unsigned char storage[sizeof(struct cred)];
    struct ozr_task_cxt cxt = {};
    explicit test_cred(struct ozr_profile *profile)
    {
        memcpy(storage, current_cred(), sizeof(struct cred));
        cxt.profile = profile;
        get()->security = &cxt;
    }
    struct cred *get() { return reinterpret_cast<struct cred *>(storage); }
};

// A task as the checks see another task: its real credential, nothing more.
// Off the stack: a task record is a sixth of the kernel stack.
class test_task {
public:
    explicit test_task(struct ozr_profile *profile)
        : block_(static_cast<struct block *>(kzalloc(sizeof(struct block), GFP_KERNEL_CTX)))
    {
        if (!block_)
            return;
        new (&block_->cred) test_cred(profile);
        get()->real_cred = block_->cred.get();
        get()->cred = block_->cred.get();
    }
    ~test_task() { kfree(block_); }
    test_task(const test_task &) = delete;
    test_task &operator=(const test_task &) = delete;
    bool ok() const { return block_ != nullptr; }
    struct task_struct *get() { return reinterpret_cast<struct task_struct *>(block_->task); }
    struct cred *cred() { return block_->cred.get(); }

private:
    struct block {
        alignas(struct task_struct) unsigned char task[sizeof(struct task_struct)];
        test_cred cred;
    };
    struct block *block_;
};

kernel_cap_t caps_of(std::initializer_list<int> caps)
{
    kernel_cap_t set = CAP_EMPTY_SET;
    for (int c : caps)
        cap_raise(set, c);
    return set;
}

bool same_caps(const kernel_cap_t &a, const kernel_cap_t &b)
{
    return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}

bool module_active() { return strcmp(security_ops->name, "ostrand") == 0; }

void module_in_force(ktest *t)
{
    KT_EXPECT(t, module_active());
    KT_EXPECT(t, root_ns != nullptr);
    KT_EXPECT_STREQ(t, ozr_capability_names[CAP_NET_ADMIN], "net_admin");
    KT_EXPECT_STREQ(t, ozr_capability_names[CAP_LAST_CAP], "audit_read");
    KT_EXPECT_STREQ(t, rlim_names[RLIMIT_NOFILE], "nofile");
    KT_EXPECT_STREQ(t, rlim_names[RLIM_NLIMITS - 1], "rttime");
    for (int i = 0; i < RLIM_NLIMITS; i++)
        KT_EXPECT_EQ(t, ozr_map_resource(i), i);
}

// The capability decision for every mode and set that bears on it.  A
// fresh profile per case: each starts with nothing recorded.
void capable_decisions(ktest *t)
{
    enum set { NONE = 0, ALLOW = 1, AUDIT = 2, QUIET = 4 };
    constexpr int ENF = OSTRAND_ENFORCE, NORM = AUDIT_NORMAL;
    struct {
        int global_mode, global_audit;
        const char *what;
        long mode;
        int audit_mode;
        int sets; // the sets CAP_NET_ADMIN is in
        int audit;
        int error;
        const char *type; // of the one record; null: none
    } const cases[] = {
        {ENF, NORM, "allowed", OSTRAND_ENFORCE, AUDIT_NORMAL, ALLOW, 1, 0, nullptr},
        {ENF, NORM, "denied", OSTRAND_ENFORCE, AUDIT_NORMAL, NONE, 1, -EPERM, "DENIED"},
        {ENF, NORM, "denied unaudited", OSTRAND_ENFORCE, AUDIT_NORMAL, NONE, 0, -EPERM, nullptr},
        {ENF, NORM, "complain", OSTRAND_COMPLAIN, AUDIT_NORMAL, NONE, 1, 0, "ALLOWED"},
        {ENF, NORM, "complain unaudited", OSTRAND_COMPLAIN, AUDIT_NORMAL, NONE, 0, 0, nullptr},
        {ENF, NORM, "quiet", OSTRAND_ENFORCE, AUDIT_NORMAL, QUIET, 1, -EPERM, nullptr},
        {ENF, NORM, "quiet noquiet", OSTRAND_ENFORCE, AUDIT_NOQUIET, QUIET, 1, -EPERM, "DENIED"},
        {ENF, NORM, "quiet all", OSTRAND_ENFORCE, AUDIT_ALL, QUIET, 1, -EPERM, "DENIED"},
        {ENF, NORM, "quiet allowed", OSTRAND_ENFORCE, AUDIT_NORMAL, ALLOW | QUIET, 1, 0, nullptr},
        {ENF, NORM, "audit set", OSTRAND_ENFORCE, AUDIT_NORMAL, ALLOW | AUDIT, 1, 0, "AUDIT"},
        {ENF, NORM, "audit set unaudited", OSTRAND_ENFORCE, AUDIT_NORMAL, ALLOW | AUDIT, 0, 0, nullptr},
        {ENF, NORM, "audit all", OSTRAND_ENFORCE, AUDIT_ALL, ALLOW, 1, 0, "AUDIT"},
        {ENF, NORM, "audit mode quiet", OSTRAND_ENFORCE, AUDIT_QUIET, NONE, 1, -EPERM, nullptr},
        // The global mode and audit mode over the profile's own.
        {OSTRAND_COMPLAIN, AUDIT_NORMAL, "global complain", OSTRAND_ENFORCE, AUDIT_NORMAL, NONE, 1, 0, "ALLOWED"},
        {OSTRAND_UNCONFINED, AUDIT_NORMAL, "global unconfined", OSTRAND_ENFORCE, AUDIT_NORMAL, NONE, 1, -EPERM,
         "DENIED"},
        {OSTRAND_ENFORCE, AUDIT_ALL, "global all", OSTRAND_ENFORCE, AUDIT_NORMAL, ALLOW, 1, 0, "AUDIT"},
        {OSTRAND_ENFORCE, AUDIT_NOQUIET, "global noquiet", OSTRAND_ENFORCE, AUDIT_NORMAL, QUIET, 1, -EPERM, "DENIED"},
        {OSTRAND_ENFORCE, AUDIT_QUIET, "global quiet", OSTRAND_ENFORCE, AUDIT_ALL, NONE, 1, -EPERM, nullptr},
    };
    for (const auto &c : cases) {
        test_profile prof("/oscap/decide");
        KT_EXPECT(t, prof.p != nullptr);
        if (!prof.p)
            return;
        prof->mode = c.mode;
        prof->audit = static_cast<enum audit_mode>(c.audit_mode);
        if (c.sets & ALLOW)
            prof->caps.allow = caps_of({CAP_NET_ADMIN, CAP_CHOWN});
        else
            prof->caps.allow = caps_of({CAP_CHOWN, CAP_AUDIT_READ});
        if (c.sets & AUDIT)
            prof->caps.audit = caps_of({CAP_NET_ADMIN});
        if (c.sets & QUIET)
            prof->caps.quiet = caps_of({CAP_NET_ADMIN});
        ostrand_ktest::global_modes globally(c.global_mode, c.global_audit);
        records log;
        const int error = ozr_capable(prof.p, CAP_NET_ADMIN, c.audit);
        if (error != c.error)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", c.what, error, c.error);
        const int n = log.count("operation=\"capable\"");
        if (n != (c.type ? 1 : 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d records", c.what, n);
        if (c.type) {
            char expect[96];
            snprintf(expect, sizeof(expect), "ostrand=\"%s\" operation=\"capable\" profile=\"/oscap/decide\"",
                     c.type);
            if (!log.has(expect))
                ktest_fail(t, __FILE__, __LINE__, "%s: no %s in %s", c.what, expect, log.text());
            if (!log.has(" capability=12  capname=\"net_admin\""))
                ktest_fail(t, __FILE__, __LINE__, "%s: capability fields: %s", c.what, log.text());
        }
        // A repeat on this processor: the same answer, no second record.
        {
            records again;
            const int repeat = ozr_capable(prof.p, CAP_NET_ADMIN, c.audit);
            if (repeat != c.error || again.count("operation=\"capable\"") != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s repeated: %d, %s", c.what, repeat, again.text());
        }
        // The neighbours in the set answer as their own bits say.
        KT_EXPECT_EQ(t, ozr_capable(prof.p, CAP_CHOWN, 0), 0);
        const bool complain = c.mode == OSTRAND_COMPLAIN || c.global_mode == OSTRAND_COMPLAIN;
        KT_EXPECT_EQ(t, ozr_capable(prof.p, CAP_AUDIT_READ, 0), (c.sets & ALLOW) && !complain ? -EPERM : 0);
    }
}

// Kill mode, by the profile's mode or by the capability's `kill` bit:
// "KILLED" and SIGKILL for the task that asked.  Asked from a thread of
// its own that takes SIGKILL like a user task would.
struct kill_run {
    struct ozr_profile *profile;
    int cap;
    int error;
    bool killed;
};

int kill_thread(void *arg)
{
    auto *run = static_cast<kill_run *>(arg);
    run->error = ozr_capable(run->profile, run->cap, 1);
    run->killed = fatal_signal_pending(current);
    return 0;
}

void capable_kill(ktest *t)
{
    struct {
        long mode;
        bool kill_bit;
        int cap;
        bool killed;
    } const cases[] = {
        {OSTRAND_KILL, false, CAP_NET_ADMIN, true},
        {OSTRAND_ENFORCE, true, CAP_NET_ADMIN, true},
        {OSTRAND_ENFORCE, true, CAP_NET_RAW, false}, // the bit is net_admin's alone
        {OSTRAND_KILL, false, CAP_CHOWN, false},     // allowed
    };
    for (const auto &c : cases) {
        test_profile prof("/oscap/kill", c.mode);
        if (!prof.p)
            return;
        prof->caps.allow = caps_of({CAP_CHOWN});
        if (c.kill_bit)
            prof->caps.kill = caps_of({CAP_NET_ADMIN});
        kill_run run = {prof.p, c.cap, 1, false};
        records log;
        KT_EXPECT_EQ(t, ostrand_ktest::run_in_thread(kill_thread, &run), 0);
        KT_EXPECT_EQ(t, run.error, c.cap == CAP_CHOWN ? 0 : -EPERM);
        KT_EXPECT_EQ(t, run.killed, c.killed);
        KT_EXPECT_EQ(t, log.count("ostrand=\"KILLED\" operation=\"capable\" profile=\"/oscap/kill\""),
                     c.killed ? 1 : 0);
        KT_EXPECT_EQ(t, log.count("ostrand=\"DENIED\""), c.cap == CAP_NET_RAW ? 1 : 0);
    }
}

// One record per processor and profile: a repeat on the same processor is
// silent (and still refused), another processor records its own first
// refusal, another capability is recorded, and a profile whose record was
// displaced by another profile's is recorded afresh.
void capable_once_per_cpu(ktest *t)
{
    test_profile a("/oscap/once_a"), b("/oscap/once_b");
    test_profile soft("/oscap/once_complain", OSTRAND_COMPLAIN);
    if (!a.p || !b.p || !soft.p)
        return;
    int cpus = 0;
    records log;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(cpu)), 0);
        KT_EXPECT_EQ(t, raw_smp_processor_id(), cpu);
        cpus++;
        for (int i = 0; i < 3; i++) {
            KT_EXPECT_EQ(t, ozr_capable(a.p, CAP_NET_ADMIN, 1), -EPERM);
            KT_EXPECT_EQ(t, ozr_capable(soft.p, CAP_NET_ADMIN, 1), 0);
        }
    }
    set_cpus_allowed_ptr(current, cpumask_of(0));
    // The two profiles took turns, so every call displaced the other's
    // cache: each call wrote its record.
    KT_EXPECT_EQ(t, log.count("profile=\"/oscap/once_a\""), 3 * cpus);
    KT_EXPECT_EQ(t, log.count("ostrand=\"ALLOWED\" operation=\"capable\" profile=\"/oscap/once_complain\""),
                 3 * cpus);

    records again;
    for_each_online_cpu(cpu) {
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(cpu)), 0);
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, ozr_capable(a.p, CAP_NET_ADMIN, 1), -EPERM);
        KT_EXPECT_EQ(t, ozr_capable(a.p, CAP_SYS_ADMIN, 1), -EPERM);
        KT_EXPECT_EQ(t, ozr_capable(a.p, CAP_SYS_ADMIN, 1), -EPERM);
        KT_EXPECT_EQ(t, ozr_capable(a.p, CAP_NET_ADMIN, 1), -EPERM);
    }
    set_cpus_allowed_ptr(current, cpumask_of(0));
    // The first round ended with the complain profile's record on every
    // processor: net_admin is recorded once more per processor, sys_admin
    // once, the repeats never.
    KT_EXPECT_EQ(t, again.count("capname=\"net_admin\""), cpus);
    KT_EXPECT_EQ(t, again.count("capname=\"sys_admin\""), cpus);

    records after_b;
    KT_EXPECT_EQ(t, ozr_capable(b.p, CAP_SYS_ADMIN, 1), -EPERM);
    KT_EXPECT_EQ(t, ozr_capable(a.p, CAP_SYS_ADMIN, 1), -EPERM);
    KT_EXPECT_EQ(t, ozr_capable(a.p, CAP_NET_ADMIN, 1), -EPERM);
    KT_EXPECT_EQ(t, ozr_capable(a.p, CAP_NET_ADMIN, 1), -EPERM);
    KT_EXPECT_EQ(t, after_b.count("profile=\"/oscap/once_b\""), 1);
    KT_EXPECT_EQ(t, after_b.count("profile=\"/oscap/once_a\""), 2);

    // Each processor's cache holds one reference, on its last profile: a
    // everywhere; b and the complain profile were displaced.
    KT_EXPECT_EQ(t, refs(a.p), 1 + cpus);
    KT_EXPECT_EQ(t, refs(b.p), 1);
    KT_EXPECT_EQ(t, refs(soft.p), 1);
}

// The `capable` hook: the capability rules decide first, then a confined
// profile.
void capable_hook(ktest *t)
{
    test_profile conf("/oscap/hook"), free_p("unconfined", OSTRAND_UNCONFINED);
    if (!conf.p || !free_p.p)
        return;
    conf->caps.allow = caps_of({CAP_CHOWN});
    struct {
        struct ozr_profile *profile;
        bool holds; // the credential's effective set has the capability
        int cap;
        int error;
        int records;
    } const cases[] = {
        {conf.p, true, CAP_CHOWN, 0, 0},
        {conf.p, true, CAP_NET_ADMIN, -EPERM, 1},
        {conf.p, false, CAP_CHOWN, -EPERM, 0}, // refused before the profile is asked
        {free_p.p, true, CAP_NET_ADMIN, 0, 0},
        {free_p.p, false, CAP_NET_ADMIN, -EPERM, 0},
    };
    for (const auto &c : cases) {
        test_cred cred(c.profile);
        if (c.holds)
            cap_raise(cred.get()->cap_effective, c.cap);
        else
            cap_lower(cred.get()->cap_effective, c.cap);
        records log;
        KT_EXPECT_EQ(t, ostrand_capable(cred.get(), cred.get()->user_ns, c.cap, SECURITY_CAP_AUDIT), c.error);
        KT_EXPECT_EQ(t, log.count("operation=\"capable\""), c.records);
        // Unaudited: the same answer, never a record.
        records quiet;
        KT_EXPECT_EQ(t, ostrand_capable(cred.get(), cred.get()->user_ns, c.cap, SECURITY_CAP_NOAUDIT),
                     c.error);
        KT_EXPECT_EQ(t, quiet.count("operation=\"capable\""), 0);
    }

    // The runner confined: the kernel's own capability questions reach the
    // profile, and capget of the runner shows the profile's view.
    if (!module_active())
        return;
    test_profile runner("/oscap/runner");
    if (!runner.p)
        return;
    runner->caps.allow = caps_of({CAP_CHOWN, CAP_SYS_RESOURCE});
    kernel_cap_t e, i, p;
    {
        ostrand_ktest::confined as_runner(runner.p);
        KT_EXPECT(t, as_runner.ok());
        records log;
        KT_EXPECT(t, capable(CAP_CHOWN));
        KT_EXPECT(t, !capable(CAP_NET_ADMIN));
        KT_EXPECT(t, !capable(CAP_NET_ADMIN));
        KT_EXPECT_EQ(t, log.count("ostrand=\"DENIED\" operation=\"capable\" profile=\"/oscap/runner\""), 1);
        KT_EXPECT_EQ(t, security_capget(current, &e, &i, &p), 0);
        KT_EXPECT(t, same_caps(e, runner->caps.allow));
        KT_EXPECT(t, same_caps(p, runner->caps.allow));
    }
    KT_EXPECT(t, capable(CAP_NET_ADMIN));
    KT_EXPECT_EQ(t, security_capget(current, &e, &i, &p), 0);
    KT_EXPECT(t, same_caps(e, current_cred()->cap_effective));
}

// capget narrows effective and permitted to the profile's `allow` set
// unless the profile is unconfined or in complain mode; inheritable is
// never touched.
void capget_filtered(ktest *t)
{
    const kernel_cap_t allow = caps_of({CAP_CHOWN, CAP_NET_BIND_SERVICE, CAP_AUDIT_READ});
    const kernel_cap_t eff = caps_of({CAP_CHOWN, CAP_KILL, CAP_NET_ADMIN, CAP_AUDIT_READ});
    const kernel_cap_t perm = caps_of({CAP_CHOWN, CAP_KILL, CAP_NET_ADMIN, CAP_AUDIT_READ, CAP_NET_BIND_SERVICE});
    const kernel_cap_t inh = caps_of({CAP_KILL, CAP_SYSLOG});
    struct {
        long mode;
        bool filtered;
    } const cases[] = {
        {OSTRAND_ENFORCE, true},
        {OSTRAND_KILL, true},
        {OSTRAND_COMPLAIN, false},
        {OSTRAND_UNCONFINED, false},
    };
    for (const auto &c : cases) {
        test_profile prof("/oscap/capget", c.mode);
        if (!prof.p)
            return;
        prof->caps.allow = allow;
        test_task task(prof.p);
        if (!task.ok())
            return;
        task.cred()->cap_effective = eff;
        task.cred()->cap_permitted = perm;
        task.cred()->cap_inheritable = inh;
        kernel_cap_t e, i, p;
        KT_EXPECT_EQ(t, ostrand_capget(task.get(), &e, &i, &p), 0);
        KT_EXPECT(t, same_caps(i, inh));
        if (c.filtered) {
            KT_EXPECT(t, same_caps(e, caps_of({CAP_CHOWN, CAP_AUDIT_READ})));
            KT_EXPECT(t, same_caps(p, caps_of({CAP_CHOWN, CAP_AUDIT_READ, CAP_NET_BIND_SERVICE})));
        } else {
            KT_EXPECT(t, same_caps(e, eff));
            KT_EXPECT(t, same_caps(p, perm));
        }
    }
}


// The hard limits a profile caps: raising above its value is refused and
// recorded with the resource and the asked value; lowering, keeping, and
// resources it does not cap are free; a task under another profile may
// not be changed at all.
void setrlimit_refusals(ktest *t)
{
    test_profile mine("/oscap/rlim"), other("/oscap/rlim_other");
    test_profile soft("/oscap/rlim_complain", OSTRAND_COMPLAIN);
    if (!mine.p || !other.p || !soft.p)
        return;
    for (struct ozr_profile *p : {mine.p, soft.p}) {
        p->rlimits.mask = 1u << RLIMIT_NOFILE | 1u << RLIMIT_RTTIME;
        p->rlimits.limits[RLIMIT_NOFILE].rlim_max = 64;
        p->rlimits.limits[RLIMIT_RTTIME].rlim_max = 1000;
    }
    test_task self(mine.p), stranger(other.p), soft_self(soft.p);
    if (!self.ok() || !stranger.ok() || !soft_self.ok())
        return;
    struct {
        struct ozr_profile *profile;
        struct task_struct *task;
        unsigned int resource;
        unsigned long max;
        int error;
        const char *record; // null: none
    } const cases[] = {
        {mine.p, self.get(), RLIMIT_NOFILE, 100, -EACCES,
         "ostrand=\"DENIED\" operation=\"setrlimit\" profile=\"/oscap/rlim\""},
        {mine.p, self.get(), RLIMIT_NOFILE, RLIM_INFINITY, -EACCES, "rlimit=nofile value=4294967295"},
        {mine.p, self.get(), RLIMIT_NOFILE, 64, 0, nullptr},
        {mine.p, self.get(), RLIMIT_NOFILE, 10, 0, nullptr},
        {mine.p, self.get(), RLIMIT_RTTIME, 1001, -EACCES, "rlimit=rttime value=1001"},
        {mine.p, self.get(), RLIMIT_STACK, RLIM_INFINITY, 0, nullptr},
        {mine.p, stranger.get(), RLIMIT_STACK, 10, -EACCES, "rlimit=stack value=10"},
        {mine.p, stranger.get(), RLIMIT_NOFILE, 10, -EACCES, "rlimit=nofile value=10"},
        {soft.p, soft_self.get(), RLIMIT_NOFILE, 100, 0,
         "ostrand=\"ALLOWED\" operation=\"setrlimit\" profile=\"/oscap/rlim_complain\""},
    };
    for (const auto &c : cases) {
        struct rlimit r = {c.max, c.max};
        records log;
        const int error = ozr_task_setrlimit(c.profile, c.task, c.resource, &r);
        if (error != c.error)
            ktest_fail(t, __FILE__, __LINE__, "%s %lu: %d, not %d", rlim_names[c.resource], c.max, error,
                       c.error);
        KT_EXPECT_EQ(t, log.count("operation=\"setrlimit\""), c.record ? 1 : 0);
        if (c.record && !log.has(c.record))
            ktest_fail(t, __FILE__, __LINE__, "no %s in %s", c.record, log.text());
    }
    KT_EXPECT_EQ(t, refs(mine.p), 1); // the target's profile was put again

    // The hook asks nothing of an unconfined caller, and the caller's
    // profile of a confined one.
    test_profile free_p("unconfined", OSTRAND_UNCONFINED);
    if (!free_p.p)
        return;
    struct {
        struct ozr_profile *caller;
        int error;
    } const hooks[] = {{free_p.p, 0}, {mine.p, -EACCES}};
    for (const auto &h : hooks) {
        test_cred caller(h.caller);
        struct rlimit r = {100, 100};
        const struct cred *old = override_creds(caller.get());
        const int error = ostrand_task_setrlimit(self.get(), RLIMIT_NOFILE, &r);
        revert_creds(old);
        KT_EXPECT_EQ(t, error, h.error);
    }

    // Through the system's own limit setting, the runner confined by the
    // profile: raising nofile past 64 is refused, lowering it is not.
    if (!module_active())
        return;
    struct rlimit saved;
    KT_EXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, nullptr, &saved), 0);
    {
        ostrand_ktest::confined as_mine(mine.p);
        KT_EXPECT(t, as_mine.ok());
        struct rlimit low = {32, 64}, high = {32, 65};
        records log;
        KT_EXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, &high, nullptr), -EACCES);
        KT_EXPECT(t, log.has("operation=\"setrlimit\" profile=\"/oscap/rlim\""));
        KT_EXPECT(t, log.has("rlimit=nofile value=65"));
        KT_EXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, &low, nullptr), 0);
        struct rlimit now;
        KT_EXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, nullptr, &now), 0);
        KT_EXPECT_EQ(t, now.rlim_max, 64u);
    }
    // Raising it again needs CAP_SYS_RESOURCE, which the runner has.
    KT_EXPECT_EQ(t, do_prlimit(current, RLIMIT_NOFILE, &saved, nullptr), 0);
}

// Exec into a profile capping nofile at 64 brings the hard limit down to
// it and the soft limit with it; leaving that profile gives the soft limit
// back as far as the hard limit allows; resources neither profile caps
// keep their values.
void rlimits_at_transition(ktest *t)
{
    test_profile capped("/oscap/limits");
    if (!capped.p)
        return;
    capped->rlimits.mask = 1u << RLIMIT_NOFILE;
    capped->rlimits.limits[RLIMIT_NOFILE].rlim_max = 64;
    capped->rlimits.limits[RLIMIT_STACK].rlim_max = 1; // not in the mask: no effect

    struct rlimit *rlim = current->signal->rlim;
    struct rlimit saved[RLIM_NLIMITS];
    memcpy(saved, rlim, sizeof(saved));
    const unsigned long init_soft = init_task.signal->rlim[RLIMIT_NOFILE].rlim_cur;
    struct {
        struct rlimit before;
        struct rlimit inside;
        unsigned long soft_after_leaving;
    } const cases[] = {
        {{1024, 4096}, {64, 64}, 64 < init_soft ? 64 : init_soft},
        {{32, 4096}, {32, 64}, 64 < init_soft ? 64 : init_soft},
        {{20, 50}, {20, 50}, 50 < init_soft ? 50 : init_soft},
        {{RLIM_INFINITY, RLIM_INFINITY}, {64, 64}, 64 < init_soft ? 64 : init_soft},
    };
    for (const auto &c : cases) {
        task_lock(current->group_leader);
        rlim[RLIMIT_NOFILE] = c.before;
        task_unlock(current->group_leader);
        const struct rlimit stack = rlim[RLIMIT_STACK];
        __ozr_transition_rlimits(nullptr, capped.p);
        KT_EXPECT_EQ(t, rlim[RLIMIT_NOFILE].rlim_cur, c.inside.rlim_cur);
        KT_EXPECT_EQ(t, rlim[RLIMIT_NOFILE].rlim_max, c.inside.rlim_max);
        KT_EXPECT_EQ(t, rlim[RLIMIT_STACK].rlim_max, stack.rlim_max);
        // Capped again by the same profile: nothing changes.
        __ozr_transition_rlimits(capped.p, capped.p);
        KT_EXPECT_EQ(t, rlim[RLIMIT_NOFILE].rlim_max, c.inside.rlim_max);
        KT_EXPECT(t, rlim[RLIMIT_NOFILE].rlim_cur <= rlim[RLIMIT_NOFILE].rlim_max);
        __ozr_transition_rlimits(capped.p, root_ns ? root_ns->unconfined : nullptr);
        KT_EXPECT_EQ(t, rlim[RLIMIT_NOFILE].rlim_cur, c.soft_after_leaving);
        KT_EXPECT_EQ(t, rlim[RLIMIT_NOFILE].rlim_max, c.inside.rlim_max);
        KT_EXPECT_EQ(t, rlim[RLIMIT_STACK].rlim_cur, stack.rlim_cur);
    }
    task_lock(current->group_leader);
    memcpy(rlim, saved, sizeof(saved));
    task_unlock(current->group_leader);
}

// A CPU limit brought down at exec reaches the process's CPU timer, as
// one set through setrlimit does.  In a thread of its own: the runner's
// timer stays as it was.
int cpu_limit_thread(void *arg)
{
    auto *profile = static_cast<struct ozr_profile *>(arg);
    task_lock(current->group_leader);
    current->signal->rlim[RLIMIT_CPU] = {RLIM_INFINITY, RLIM_INFINITY};
    task_unlock(current->group_leader);
    if (current->signal->cputime_expires.stime != 0)
        return -1;
    __ozr_transition_rlimits(nullptr, profile);
    if (current->signal->rlim[RLIMIT_CPU].rlim_max != 5 || current->signal->rlim[RLIMIT_CPU].rlim_cur != 5)
        return -2;
    return current->signal->cputime_expires.stime == 5 * HZ ? 0 : -3;
}

void cpu_limit_at_transition(ktest *t)
{
    test_profile capped("/oscap/cpu");
    if (!capped.p)
        return;
    capped->rlimits.mask = 1u << RLIMIT_CPU;
    capped->rlimits.limits[RLIMIT_CPU].rlim_max = 5;
    KT_EXPECT_EQ(t, ostrand_ktest::run_in_thread(cpu_limit_thread, capped.p), 0);
}

// Tracing across profiles: free for an unconfined tracer and within one
// profile; otherwise the tracer's profile must grant CAP_SYS_PTRACE, and
// the decision is recorded with the tracee's profile as target.
void ptrace_between_profiles(ktest *t)
{
    test_profile a("/oscap/tracer"), b("/oscap/tracee"), able("/oscap/tracer_cap");
    test_profile soft("/oscap/tracer_complain", OSTRAND_COMPLAIN), free_p("unconfined", OSTRAND_UNCONFINED);
    test_profile flush("/oscap/flush");
    if (!a.p || !b.p || !able.p || !soft.p || !free_p.p || !flush.p)
        return;
    able->caps.allow = caps_of({CAP_SYS_PTRACE});
    test_task ta(a.p), ta2(a.p), tb(b.p), tcap(able.p), tsoft(soft.p), tfree(free_p.p);
    for (test_task *task : {&ta, &ta2, &tb, &tcap, &tsoft, &tfree})
        if (!task->ok())
            return;
    struct {
        const char *what;
        struct task_struct *tracer, *tracee;
        int error;
        const char *ptrace_record; // null: none
        const char *capable_record;
    } const cases[] = {
        {"same profile", ta.get(), ta2.get(), 0, nullptr, nullptr},
        {"unconfined tracer", tfree.get(), ta.get(), 0, nullptr, nullptr},
        {"other profile", ta.get(), tb.get(), -EPERM,
         "ostrand=\"DENIED\" operation=\"ptrace\" profile=\"/oscap/tracer\"",
         "ostrand=\"DENIED\" operation=\"capable\" profile=\"/oscap/tracer\""},
        {"unconfined tracee", ta.get(), tfree.get(), -EPERM, "target=\"unconfined\"", "capname=\"sys_ptrace\""},
        {"with sys_ptrace", tcap.get(), tb.get(), 0, nullptr, nullptr},
        {"complain", tsoft.get(), tb.get(), 0, nullptr,
         "ostrand=\"ALLOWED\" operation=\"capable\" profile=\"/oscap/tracer_complain\""},
    };
    for (const auto &c : cases) {
        // Each case starts with nothing cached for its tracer.
        records log;
        const int error = ozr_ptrace(c.tracer, c.tracee);
        if (error != c.error)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", c.what, error, c.error);
        const int n = log.count("operation=\"ptrace\"");
        if (n != (c.ptrace_record ? 1 : 0) || (c.ptrace_record && !log.has(c.ptrace_record)))
            ktest_fail(t, __FILE__, __LINE__, "%s: %s", c.what, log.text());
        if (c.ptrace_record && !log.has("target=\"/oscap/tracee\"") && !log.has("target=\"unconfined\""))
            ktest_fail(t, __FILE__, __LINE__, "%s: no target in %s", c.what, log.text());
        if (c.capable_record && !log.has(c.capable_record))
            ktest_fail(t, __FILE__, __LINE__, "%s: no %s in %s", c.what, c.capable_record, log.text());
        // Another profile's record: the next case's tracer records afresh.
        ozr_capable(flush.p, CAP_SYS_PTRACE, 1);
    }
    for (struct ozr_profile *p : {a.p, b.p, free_p.p})
        KT_EXPECT_EQ(t, refs(p), 1); // no decision kept a reference
    KT_EXPECT_EQ(t, ozr_may_ptrace(a.p, a.p), 0);
    KT_EXPECT_EQ(t, ozr_may_ptrace(free_p.p, b.p), 0);
    KT_EXPECT_EQ(t, ozr_may_ptrace(able.p, b.p), 0);
    KT_EXPECT_EQ(t, ozr_may_ptrace(a.p, b.p), -EPERM);

    // The hooks: the runner (unconfined) may trace a confined task; a
    // confined parent may not trace the runner.
    if (!module_active())
        return;
    records log;
    KT_EXPECT_EQ(t, ostrand_ptrace_access_check(tb.get(), 0), 0);
    KT_EXPECT_EQ(t, ostrand_ptrace_traceme(tb.get()), -EPERM);
    KT_EXPECT(t, log.has("operation=\"ptrace\" profile=\"/oscap/tracee\""));
    KT_EXPECT_EQ(t, ostrand_ptrace_traceme(tcap.get()), 0);

    // The runner under a profile of its own: the framework's check asks the
    // module, which refuses a tracee of another profile.
    ostrand_ktest::confined as_a(a.p);
    KT_EXPECT(t, as_a.ok());
    records confined_log;
    KT_EXPECT_EQ(t, security_ptrace_access_check(tb.get(), 0), -EPERM);
    KT_EXPECT_EQ(t, security_ptrace_access_check(ta.get(), 0), 0);
    KT_EXPECT_EQ(t, confined_log.count("operation=\"ptrace\" profile=\"/oscap/tracer\""), 1);
}

} // namespace

KTEST_SUITE(ostrand_cap, KTEST_CASE(module_in_force), KTEST_CASE(capable_decisions), KTEST_CASE(capable_kill),
            KTEST_CASE(capable_once_per_cpu), KTEST_CASE(capable_hook), KTEST_CASE(capget_filtered),
            KTEST_CASE(setrlimit_refusals), KTEST_CASE(rlimits_at_transition),
            KTEST_CASE(cpu_limit_at_transition), KTEST_CASE(ptrace_between_profiles));
