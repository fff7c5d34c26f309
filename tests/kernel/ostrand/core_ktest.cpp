// Ostrand's core in the boots with "security=ostrand": start-up state, the
// credential hooks' references, the task-context changes and the two
// readings of the current profile, the audit decision and its record
// prefix, and the module parameters.  Profiles here are built by hand and
// never installed in a namespace's tree; every case puts what it took and
// leaves the test task's credentials as it found them.
#include <initializer_list>

#include <tovix/audit.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/moduleparam.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "ostrand_ktest.h"

OSTRAND_KTEST_BLOB(ostrand_core_blob);

namespace {

using namespace ostrand_ktest;

int count_of(struct ozr_profile *p) { return atomic_read(&p->count.refcount); }

// A namespace below the root, built as the policy layer builds one: its
// count is its unconfined profile's.
struct ozr_namespace *make_namespace(const char *name)
{
    auto *ns = static_cast<struct ozr_namespace *>(kzalloc(sizeof(struct ozr_namespace), GFP_KERNEL_CTX));
    if (!ns)
        return nullptr;
    ns->base.hname = kstrdup(name, GFP_KERNEL_CTX);
    ns->base.name = ns->base.hname;
    INIT_LIST_HEAD(&ns->base.list);
    INIT_LIST_HEAD(&ns->base.profiles);
    INIT_LIST_HEAD(&ns->sub_ns);
    mutex_init(&ns->lock);
    ns->parent = ozr_get_namespace(root_ns);
    ns->unconfined = ozr_alloc_profile("unconfined");
    if (!ns->base.hname || !ns->unconfined) {
        ozr_put_namespace(ns->parent);
        ozr_free_profile(ns->unconfined);
        kfree(ns->base.hname);
        kfree(ns);
        return nullptr;
    }
    ns->unconfined->mode = OSTRAND_UNCONFINED;
    ns->unconfined->flags = PFLAG_NS_COUNT;
    ns->unconfined->ns = ns;
    return ns;
}

struct ozr_profile *profile_in(struct ozr_namespace *ns, const char *hname)
{
    struct ozr_profile *p = ozr_alloc_profile(hname);
    if (p)
        p->ns = ozr_get_namespace(ns);
    return p;
}

// The profile the next refreshing reading moves a holder of `old` to.
void mark_replaced(struct ozr_profile *old, struct ozr_profile *by)
{
    struct ozr_profile *prev = rcu_dereference_raw(old->replacedby->profile);
    rcu_assign_pointer(old->replacedby->profile, ozr_get_profile(by));
    ozr_put_profile(prev);
    WRITE_ONCE(old->flags, old->flags | PFLAG_INVALID);
}

// Hat state set by hand, as a change_hat would leave it.
void set_previous(struct ozr_profile *previous, u64 token)
{
    struct cred *c = prepare_creds();
    if (!c)
        return;
    struct ozr_task_cxt *cxt = ozr_cred_cxt(c);
    ozr_put_profile(cxt->previous);
    cxt->previous = ozr_get_profile(previous);
    cxt->token = token;
    commit_creds(c);
}

struct ozr_task_cxt *current_cxt() { return ozr_cred_cxt(current_cred()); }

// ---------------------------------------------------------------- start-up

void start_up_confines_init_unconfined(ktest *t)
{
    KT_EXPECT(t, ostrand_enabled);
    KT_EXPECT(t, ostrand_initialized);
    KT_EXPECT(t, security_ops == &ostrand_ops);
    KT_EXPECT_STREQ(t, security_ops->name, "ostrand");
    KT_EXPECT(t, security_ops->mmap_addr == cap_mmap_addr);
    KT_EXPECT(t, security_ops->cred_prepare == ostrand_cred_prepare);
    KT_EXPECT(t, root_ns != nullptr);
    if (!root_ns)
        return;
    KT_EXPECT_STREQ(t, root_ns->base.hname, "root");
    KT_EXPECT(t, unconfined(root_ns->unconfined));
    // Every credential descends from the start-up one: all are unconfined.
    KT_EXPECT(t, ozr_cred_profile(&init_cred) == root_ns->unconfined);
    KT_EXPECT(t, __ozr_current_profile() == root_ns->unconfined);
    KT_EXPECT(t, current_cxt()->onexec == nullptr && current_cxt()->previous == nullptr);
}

// ---------------------------------------------------------------- credentials

void cred_hooks_balance_references(ktest *t)
{
    struct ozr_profile *p = make_profile("/t/p");
    struct ozr_profile *x = make_profile("/t/x");
    struct ozr_profile *h = make_profile("/t/h");
    KT_EXPECT(t, p && x && h);
    if (!p || !x || !h)
        goto out;
    {
        struct cred a = {}, b = {}, c = {};
        KT_EXPECT_EQ(t, ostrand_cred_alloc_blank(&a, GFP_KERNEL_CTX), 0);
        struct ozr_task_cxt *ca = ozr_cred_cxt(&a);
        KT_EXPECT(t, ca && !ca->profile && !ca->onexec && !ca->previous && ca->token == 0);
        if (!ca)
            goto out;
        ca->profile = ozr_get_profile(p);
        ca->onexec = ozr_get_profile(x);
        ca->previous = ozr_get_profile(h);
        ca->token = 0x1234567890ULL;

        KT_EXPECT_EQ(t, ostrand_cred_prepare(&b, &a, GFP_KERNEL_CTX), 0);
        struct ozr_task_cxt *cb = ozr_cred_cxt(&b);
        KT_EXPECT(t, cb != ca);
        KT_EXPECT(t, cb->profile == p && cb->onexec == x && cb->previous == h);
        KT_EXPECT(t, cb->token == 0x1234567890ULL);
        KT_EXPECT_EQ(t, count_of(p), 3);
        KT_EXPECT_EQ(t, count_of(x), 3);
        KT_EXPECT_EQ(t, count_of(h), 3);

        // Transfer fills the blank context of a credential made for it.
        KT_EXPECT_EQ(t, ostrand_cred_alloc_blank(&c, GFP_KERNEL_CTX), 0);
        ostrand_cred_transfer(&c, &b);
        KT_EXPECT(t, ozr_cred_cxt(&c)->profile == p && ozr_cred_cxt(&c)->token == 0x1234567890ULL);
        KT_EXPECT_EQ(t, count_of(p), 4);
        KT_EXPECT_EQ(t, count_of(h), 4);

        for (struct cred *cr : {&a, &b, &c}) {
            ostrand_cred_free(cr);
            KT_EXPECT(t, cr->security == nullptr);
        }
        KT_EXPECT_EQ(t, count_of(p), 1);
        KT_EXPECT_EQ(t, count_of(x), 1);
        KT_EXPECT_EQ(t, count_of(h), 1);
        ozr_free_task_context(nullptr);
    }
out:
    ozr_put_profile(p);
    ozr_put_profile(x);
    ozr_put_profile(h);
}

// A real credential's life: a prepared copy takes its references, an
// aborted one gives them back.
void prepared_credentials_hold_the_profile(ktest *t)
{
    struct ozr_profile *p = make_profile("/t/p");
    if (!p) {
        KT_EXPECT(t, p != nullptr);
        return;
    }
    {
        confined c(p);
        KT_EXPECT(t, c.ok());
        int before = count_of(p);
        struct cred *copy = prepare_creds();
        KT_EXPECT(t, copy != nullptr);
        if (copy) {
            KT_EXPECT(t, ozr_cred_profile(copy) == p);
            KT_EXPECT(t, ozr_cred_cxt(copy) != current_cxt());
            KT_EXPECT_EQ(t, count_of(p), before + 1);
            abort_creds(copy);
        }
        struct ozr_profile *got = ozr_get_task_profile(current);
        KT_EXPECT(t, got == p);
        ozr_put_profile(got);
    }
    synchronize_rcu();
    rcu_barrier();
    KT_EXPECT_EQ(t, count_of(p), 1);
    ozr_put_profile(p);
}

// ---------------------------------------------------------------- task context

void replacing_the_current_profile(ktest *t)
{
    struct ozr_namespace *other = make_namespace("other");
    struct ozr_profile *p = make_profile("/t/p");
    struct ozr_profile *sibling = make_profile("/t/sibling");
    struct ozr_profile *onexec = make_profile("/t/next");
    struct ozr_profile *hat_parent = make_profile("/t/parent");
    struct ozr_profile *foreign = other ? profile_in(other, "/t/p") : nullptr;
    KT_EXPECT(t, other && p && sibling && onexec && hat_parent && foreign);
    if (other && p && sibling && onexec && hat_parent && foreign) {
        confined c(p);
        // The same profile: nothing to commit.
        const struct cred *before = current_cred();
        KT_EXPECT_EQ(t, ozr_replace_current_profile(p), 0);
        KT_EXPECT(t, current_cred() == before);

        struct {
            const char *what;
            struct ozr_profile *to;
            bool keeps_transition;
        } cases[] = {
            {"a profile of the same namespace", sibling, true},
            {"a profile of another namespace", foreign, false},
            {"the namespace's unconfined profile", root_ns->unconfined, false},
        };
        for (auto &cs : cases) {
            KT_EXPECT_EQ(t, ozr_replace_current_profile(p), 0);
            KT_EXPECT_EQ(t, ozr_set_current_onexec(onexec), 0);
            set_previous(hat_parent, 77);
            KT_EXPECT(t, current_cxt()->onexec == onexec);

            KT_EXPECT_EQ(t, ozr_replace_current_profile(cs.to), 0);
            struct ozr_task_cxt *cxt = current_cxt();
            if (cxt->profile != cs.to)
                ktest_fail(t, __FILE__, __LINE__, "%s: not installed", cs.what);
            bool kept = cxt->onexec == onexec && cxt->previous == hat_parent && cxt->token == 77;
            bool cleared = !cxt->onexec && !cxt->previous && cxt->token == 0;
            if (cs.keeps_transition ? !kept : !cleared)
                ktest_fail(t, __FILE__, __LINE__, "%s: transitional state %s", cs.what,
                           cs.keeps_transition ? "lost" : "kept");
        }
        KT_EXPECT_EQ(t, ozr_set_current_onexec(onexec), 0);
        KT_EXPECT_EQ(t, ozr_set_current_onexec(nullptr), 0);
        KT_EXPECT(t, current_cxt()->onexec == nullptr);
    }
    ozr_put_profile(foreign);
    ozr_put_profile(p);
    ozr_put_profile(sibling);
    ozr_put_profile(onexec);
    ozr_put_profile(hat_parent);
    ozr_put_namespace(other);
}

// A replaced profile stays in the credential until a refreshing reading,
// which installs the replacement; a removed one leads to unconfined.
void refreshing_reading_moves_to_the_newest(ktest *t)
{
    struct ozr_profile *old = make_profile("/t/p");
    struct ozr_profile *replacement = make_profile("/t/p");
    KT_EXPECT(t, old && replacement);
    if (old && replacement) {
        confined c(old);
        KT_EXPECT(t, ozr_current_profile() == old); // still valid: no change
        mark_replaced(old, replacement);

        struct ozr_profile *newest = ozr_newest_profile(old);
        KT_EXPECT(t, newest == replacement);
        ozr_put_profile(newest);

        KT_EXPECT(t, __ozr_current_profile() == old); // the plain reading moves nothing
        // Borrowed credentials cannot be replaced: read as they are.
        struct cred *borrowed = prepare_creds();
        KT_EXPECT(t, borrowed != nullptr);
        if (borrowed) {
            const struct cred *own = override_creds(borrowed);
            KT_EXPECT(t, ozr_current_profile() == old);
            revert_creds(own);
            put_cred(borrowed);
        }
        KT_EXPECT(t, ozr_current_profile() == replacement);
        KT_EXPECT(t, __ozr_current_profile() == replacement);

        // Removal: the successor is the namespace's unconfined profile,
        // and the pending exec change goes with the old confinement.
        struct ozr_profile *next = make_profile("/t/next");
        KT_EXPECT_EQ(t, ozr_set_current_onexec(next), 0);
        mark_replaced(replacement, root_ns->unconfined);
        KT_EXPECT(t, ozr_current_profile() == root_ns->unconfined);
        KT_EXPECT(t, current_cxt()->onexec == nullptr);
        ozr_put_profile(next);
    }
    ozr_put_profile(old);
    ozr_put_profile(replacement);
}

// Replacements while other tasks keep taking refreshing readings: the
// versions share one replacedby record, as the policy layer's do.  A
// reader never moves back to an older version, reaches the newest at its
// first reading after the last replacement, and no reading keeps a
// reference once the readers are gone.
constexpr int VERSIONS = 40;
constexpr int READERS = 3;

struct refresh_run {
    struct ozr_profile *versions[VERSIONS];
    bool done;
    bool backwards[READERS];
    bool newest_at_end[READERS];
    atomic_t next_reader;
};

int version_of(const refresh_run *r, const struct ozr_profile *p)
{
    for (int i = 0; i < VERSIONS; i++)
        if (r->versions[i] == p)
            return i;
    return -1;
}

int refresh_reader(void *arg)
{
    auto *r = static_cast<refresh_run *>(arg);
    int me = atomic_add_return(1, &r->next_reader) - 1;
    if (ozr_replace_current_profile(r->versions[0]))
        return -ENOMEM;
    int last = 0;
    while (!READ_ONCE(r->done)) {
        int v = version_of(r, ozr_current_profile());
        if (v < last)
            r->backwards[me] = true;
        last = v;
        schedule();
    }
    r->newest_at_end[me] = ozr_current_profile() == r->versions[VERSIONS - 1];
    ozr_replace_current_profile(root_ns->unconfined);
    return 0;
}

void replacements_under_concurrent_readings(ktest *t)
{
    static refresh_run r;
    memset(&r, 0, sizeof(r));
    for (int i = 0; i < VERSIONS; i++) {
        r.versions[i] = make_profile("/t/versioned");
        if (!r.versions[i]) {
            KT_EXPECT(t, r.versions[i] != nullptr);
            for (int j = 0; j < i; j++)
                ozr_put_profile(r.versions[j]);
            return;
        }
    }
    struct ozr_replacedby *shared = r.versions[0]->replacedby;
    rcu_assign_pointer(shared->profile, ozr_get_profile(r.versions[0]));
    for (int i = 1; i < VERSIONS; i++) {
        ozr_put_replacedby(r.versions[i]->replacedby);
        kref_get(&shared->count);
        r.versions[i]->replacedby = shared;
    }
    {
        thread_run a(refresh_reader, &r), b(refresh_reader, &r), c(refresh_reader, &r);
        for (int i = 1; i < VERSIONS; i++) {
            struct ozr_profile *prev = rcu_dereference_raw(shared->profile);
            rcu_assign_pointer(shared->profile, ozr_get_profile(r.versions[i]));
            WRITE_ONCE(prev->flags, prev->flags | PFLAG_INVALID);
            ozr_put_profile(prev);
            schedule();
        }
        WRITE_ONCE(r.done, true);
        KT_EXPECT_EQ(t, a.wait(), 0);
        KT_EXPECT_EQ(t, b.wait(), 0);
        KT_EXPECT_EQ(t, c.wait(), 0);
    }
    for (int i = 0; i < READERS; i++) {
        if (r.backwards[i])
            ktest_fail(t, __FILE__, __LINE__, "reader %d moved to an older version", i);
        if (!r.newest_at_end[i])
            ktest_fail(t, __FILE__, __LINE__, "reader %d missed the newest version", i);
    }
    // The readers' old credentials go after a grace period.
    synchronize_rcu();
    rcu_barrier();
    struct ozr_profile *last = rcu_dereference_raw(shared->profile);
    rcu_assign_pointer(shared->profile, nullptr); // the newest's own record points back at it
    ozr_put_profile(last);
    for (int i = 0; i < VERSIONS; i++) {
        if (count_of(r.versions[i]) != 1)
            ktest_fail(t, __FILE__, __LINE__, "version %d: %d references left", i, count_of(r.versions[i]));
        ozr_put_profile(r.versions[i]);
    }
}

// ---------------------------------------------------------------- audit

struct decision_case {
    const char *what;
    long profile_mode;
    int global_mode;
    enum audit_mode profile_audit;
    int global_audit;
    int type;
    int error;
    int result;
    const char *record; // the type field expected, or NULL for none
    bool killed;
};

const decision_case decisions[] = {
    {"silent success", OSTRAND_ENFORCE, OSTRAND_ENFORCE, AUDIT_NORMAL, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, 0, 0, nullptr, false},
    {"forced audit by the profile", OSTRAND_ENFORCE, OSTRAND_ENFORCE, AUDIT_ALL, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, 0, 0, "AUDIT", false},
    {"forced audit by the global mode", OSTRAND_ENFORCE, OSTRAND_ENFORCE, AUDIT_NORMAL, AUDIT_ALL,
     AUDIT_OSTRAND_AUTO, 0, 0, "AUDIT", false},
    {"denial", OSTRAND_ENFORCE, OSTRAND_ENFORCE, AUDIT_NORMAL, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, -EACCES, -EACCES, "DENIED", false},
    {"complain profile, -EACCES", OSTRAND_COMPLAIN, OSTRAND_ENFORCE, AUDIT_NORMAL, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, -EACCES, 0, "ALLOWED", false},
    {"global complain, -EPERM", OSTRAND_ENFORCE, OSTRAND_COMPLAIN, AUDIT_NORMAL, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, -EPERM, 0, "ALLOWED", false},
    {"complain keeps -ENOENT", OSTRAND_COMPLAIN, OSTRAND_ENFORCE, AUDIT_NORMAL, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, -ENOENT, -ENOENT, "ALLOWED", false},
    {"global \"unconfined\" leaves the profile's mode", OSTRAND_ENFORCE, OSTRAND_UNCONFINED, AUDIT_NORMAL,
     AUDIT_NORMAL, AUDIT_OSTRAND_AUTO, -EACCES, -EACCES, "DENIED", false},
    {"quiet profile", OSTRAND_ENFORCE, OSTRAND_ENFORCE, AUDIT_QUIET, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, -EACCES, -EACCES, nullptr, false},
    {"global quiet silences forced records", OSTRAND_ENFORCE, OSTRAND_ENFORCE, AUDIT_NORMAL, AUDIT_QUIET,
     AUDIT_OSTRAND_AUDIT, 0, 0, nullptr, false},
    {"global quiet, complain", OSTRAND_COMPLAIN, OSTRAND_ENFORCE, AUDIT_NORMAL, AUDIT_QUIET,
     AUDIT_OSTRAND_AUTO, -EACCES, -EACCES, nullptr, false},
    {"quiet_denied drops a denial's record", OSTRAND_ENFORCE, OSTRAND_ENFORCE, AUDIT_QUIET_DENIED,
     AUDIT_NORMAL, AUDIT_OSTRAND_AUTO, -EACCES, -EACCES, nullptr, false},
    {"quiet_denied keeps complain records", OSTRAND_COMPLAIN, OSTRAND_ENFORCE, AUDIT_QUIET_DENIED,
     AUDIT_NORMAL, AUDIT_OSTRAND_AUTO, -EACCES, 0, "ALLOWED", false},
    {"quiet_denied keeps forced audits", OSTRAND_ENFORCE, OSTRAND_ENFORCE, AUDIT_QUIET_DENIED,
     AUDIT_NORMAL, AUDIT_OSTRAND_AUDIT, 0, 0, "AUDIT", false},
    {"quiet_denied keeps status records", OSTRAND_ENFORCE, OSTRAND_ENFORCE, AUDIT_QUIET_DENIED,
     AUDIT_NORMAL, AUDIT_OSTRAND_STATUS, -EINVAL, -EINVAL, "STATUS", false},
    {"global noquiet outranks a quiet profile", OSTRAND_ENFORCE, OSTRAND_ENFORCE, AUDIT_QUIET,
     AUDIT_NOQUIET, AUDIT_OSTRAND_AUTO, -EACCES, -EACCES, "DENIED", false},
    {"kill profile", OSTRAND_KILL, OSTRAND_ENFORCE, AUDIT_NORMAL, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, -EACCES, -EACCES, "KILLED", true},
    {"global kill", OSTRAND_ENFORCE, OSTRAND_KILL, AUDIT_NORMAL, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, -EPERM, -EPERM, "KILLED", true},
    {"kill, explicit denial", OSTRAND_KILL, OSTRAND_ENFORCE, AUDIT_NORMAL, AUDIT_NORMAL,
     AUDIT_OSTRAND_DENIED, -EACCES, -EACCES, "KILLED", true},
    {"kill spares successes", OSTRAND_KILL, OSTRAND_ENFORCE, AUDIT_ALL, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, 0, 0, "AUDIT", false},
    {"complain wins over kill", OSTRAND_KILL, OSTRAND_COMPLAIN, AUDIT_NORMAL, AUDIT_NORMAL,
     AUDIT_OSTRAND_AUTO, -EACCES, 0, "ALLOWED", false},
};

// In a thread of its own: a kill lands there, not on the test task.
struct typed_run {
    struct ozr_profile *profile;
    int type;
    int error;
    int result;
    bool killed;
};

int decide_typed_in_thread(void *arg)
{
    auto *run = static_cast<typed_run *>(arg);
    OZR_DEFINE_AUDIT_DATA(sa, ad, OP_OPEN);
    ad.error = run->error;
    ad.name = "/secret";
    run->result = ozr_audit(run->type, run->profile, &sa, nullptr);
    run->killed = fatal_signal_pending(current);
    return 0;
}

void audit_decision_table(ktest *t)
{
    for (const decision_case &dc : decisions) {
        struct ozr_profile *p = make_profile("/t/decided", dc.profile_mode);
        if (!p) {
            KT_EXPECT(t, p != nullptr);
            return;
        }
        p->audit = dc.profile_audit;
        typed_run run = {p, dc.type, dc.error, 0, false};
        const char *log;
        {
            global_modes g(dc.global_mode, dc.global_audit);
            capture cap;
            int started = run_in_thread(decide_typed_in_thread, &run);
            log = cap.finish();
            if (started < 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: no thread (%d)", dc.what, started);
        }
        if (run.result != dc.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: returned %d, not %d", dc.what, run.result, dc.result);
        if (run.killed != dc.killed)
            ktest_fail(t, __FILE__, __LINE__, "%s: SIGKILL %s", dc.what, run.killed ? "sent" : "not sent");
        if (dc.record) {
            char want[64];
            snprintf(want, sizeof(want), "ostrand=\"%s\" operation=\"open\"", dc.record);
            if (!logged(log, want) || !logged(log, " profile=\"/t/decided\" name=\"/secret\""))
                ktest_fail(t, __FILE__, __LINE__, "%s: no record %s in: %s", dc.what, want, log);
        } else if (logged(log, "ostrand=")) {
            ktest_fail(t, __FILE__, __LINE__, "%s: unexpected record: %s", dc.what, log);
        }
        ozr_put_profile(p);
    }
}

// The prefix's fields in their order, each shown only when set; names of
// profiles and objects are untrusted text (hexadecimal when they hold a
// space); the namespace shows only outside the root.
void record_prefix(ktest *t)
{
    struct ozr_namespace *other = make_namespace("other");
    struct ozr_profile *plain = make_profile("/t/p");
    struct ozr_profile *spaced = make_profile("/bin/x y");
    struct ozr_profile *foreign = other ? profile_in(other, "/t/q") : nullptr;
    struct ozr_profile *free_ = root_ns->unconfined;
    KT_EXPECT(t, other && plain && spaced && foreign);
    if (other && plain && spaced && foreign) {
        struct {
            const char *what;
            struct ozr_profile *profile;
            int op;
            const char *info;
            int error;
            const char *name;
            bool header;
            const char *want;
        } cases[] = {
            {"every field", plain, OP_CHMOD, "why", -EACCES, "/secret", true,
             "ostrand=\"DENIED\" operation=\"chmod\" info=\"why\" error=-13 profile=\"/t/p\" name=\"/secret\" pid="},
            {"info without error", plain, OP_OPEN, "why", 0, nullptr, true,
             "ostrand=\"DENIED\" operation=\"open\" info=\"why\" profile=\"/t/p\" pid="},
            {"no operation, no info", plain, OP_NULL, nullptr, -EACCES, "/a", true,
             "ostrand=\"DENIED\" profile=\"/t/p\" name=\"/a\" pid="},
            {"untrusted names in hex", spaced, OP_EXEC, nullptr, -EACCES, "/a b", true,
             "ostrand=\"DENIED\" operation=\"exec\" profile=2F62696E2F782079 name=2F612062 pid="},
            {"namespace outside the root", foreign, OP_OPEN, nullptr, -EACCES, nullptr, true,
             "ostrand=\"DENIED\" operation=\"open\" namespace=\"other\" profile=\"/t/q\" pid="},
            {"an unconfined profile is not named", free_, OP_PROF_LOAD, "loaded", 0, "/t/p", true,
             "ostrand=\"DENIED\" operation=\"profile_load\" info=\"loaded\" name=\"/t/p\" pid="},
            {"without the header", plain, OP_MKDIR, nullptr, -EACCES, "/d", false,
             " operation=\"mkdir\" profile=\"/t/p\" name=\"/d\" pid="},
        };
        bool header = ostrand_audit_header;
        for (auto &cs : cases) {
            OZR_DEFINE_AUDIT_DATA(sa, ad, cs.op);
            ad.info = cs.info;
            ad.error = cs.error;
            ad.name = cs.name;
            WRITE_ONCE(ostrand_audit_header, cs.header);
            capture cap;
            int ret = ozr_audit(AUDIT_OSTRAND_DENIED, cs.profile, &sa, nullptr);
            const char *log = cap.finish();
            WRITE_ONCE(ostrand_audit_header, header);
            if (ret != cs.error)
                ktest_fail(t, __FILE__, __LINE__, "%s: returned %d", cs.what, ret);
            if (!logged(log, cs.want))
                ktest_fail(t, __FILE__, __LINE__, "%s: want %s in: %s", cs.what, cs.want, log);
            if (!cs.header && logged(log, "ostrand="))
                ktest_fail(t, __FILE__, __LINE__, "%s: header written: %s", cs.what, log);
        }
    }
    ozr_put_profile(plain);
    ozr_put_profile(spaced);
    ozr_put_profile(foreign);
    ozr_put_namespace(other);
}

// Always the log line; the "STATUS" record only while auditing is on.
void info_message_logs_and_records(ktest *t)
{
    u32 enabled = audit_enabled;
    for (u32 on : {0u, 1u}) {
        WRITE_ONCE(audit_enabled, on);
        capture cap;
        ozr_info_message("core test note");
        const char *log = cap.finish();
        if (!logged(log, "Ostrand: core test note\n"))
            ktest_fail(t, __FILE__, __LINE__, "audit %u: no log line in: %s", on, log);
        bool record = logged(log, "ostrand=\"STATUS\" info=\"core test note\" pid=");
        if (record != (on != 0))
            ktest_fail(t, __FILE__, __LINE__, "audit %u: record %s in: %s", on, record ? "written" : "missing", log);
    }
    WRITE_ONCE(audit_enabled, enabled);
}

// ---------------------------------------------------------------- parameters

const struct kernel_param *find_param(const char *name)
{
    for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
        if (!strcmp(kp->name, name))
            return kp;
    return nullptr;
}

// The test task without CAP_MAC_ADMIN for the scope.
class without_mac_admin {
public:
    without_mac_admin()
    {
        struct cred *c = prepare_creds();
        if (c) {
            cap_lower(c->cap_effective, CAP_MAC_ADMIN);
            commit_creds(c);
        }
    }
    ~without_mac_admin()
    {
        struct cred *c = prepare_creds();
        if (c) {
            cap_raise(c->cap_effective, CAP_MAC_ADMIN);
            commit_creds(c);
        }
    }
};

char page[4096];

int param_set(const char *name, const char *val)
{
    const struct kernel_param *kp = find_param(name);
    return kp ? kp->ops->set(val, kp) : -ESRCH;
}

const char *param_get(const char *name, int *ret)
{
    const struct kernel_param *kp = find_param(name);
    memset(page, 0, sizeof(page));
    *ret = kp ? kp->ops->get(page, kp) : -ESRCH;
    return page;
}

const char *const admin_params[] = {
    "ostrand.paranoid_load", "ostrand.path_max", "ostrand.logsyscall", "ostrand.lock_policy",
    "ostrand.audit_header", "ostrand.audit", "ostrand.debug", "ostrand.mode",
};

void parameters_need_mac_admin(ktest *t)
{
    for (const char *name : admin_params) {
        const struct kernel_param *kp = find_param(name);
        if (!kp) {
            ktest_fail(t, __FILE__, __LINE__, "%s missing", name);
            continue;
        }
        if (kp->perm != 0600)
            ktest_fail(t, __FILE__, __LINE__, "%s: mode %o", name, kp->perm);
        int ret;
        param_get(name, &ret);
        if (ret <= 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: read as admin gives %d", name, ret);
        without_mac_admin drop;
        param_get(name, &ret);
        if (ret != -EPERM)
            ktest_fail(t, __FILE__, __LINE__, "%s: read gives %d", name, ret);
        if ((ret = kp->ops->set("1", kp)) != -EPERM)
            ktest_fail(t, __FILE__, __LINE__, "%s: write gives %d", name, ret);
    }
    // The switch itself is plain and readable by all.
    const struct kernel_param *enabled = find_param("ostrand.enabled");
    KT_EXPECT(t, enabled && enabled->perm == 0444);
    if (enabled) {
        without_mac_admin drop;
        KT_EXPECT_EQ(t, enabled->ops->get(page, enabled), 1);
        KT_EXPECT_EQ(t, page[0], 'Y');
    }
}

void named_parameter_values(ktest *t)
{
    int mode = ostrand_g_profile_mode, audit = ostrand_g_audit;
    struct {
        const char *param;
        const char *value;
        int ret;
        int *var;
        int stored; // when ret is 0
    } cases[] = {
        {"ostrand.mode", "complain", 0, &ostrand_g_profile_mode, OSTRAND_COMPLAIN},
        {"ostrand.mode", "kill", 0, &ostrand_g_profile_mode, OSTRAND_KILL},
        {"ostrand.mode", "unconfined", 0, &ostrand_g_profile_mode, OSTRAND_UNCONFINED},
        {"ostrand.mode", "enforce", 0, &ostrand_g_profile_mode, OSTRAND_ENFORCE},
        {"ostrand.mode", "Enforce", -EINVAL, &ostrand_g_profile_mode, 0},
        {"ostrand.mode", "enforce\n", -EINVAL, &ostrand_g_profile_mode, 0},
        {"ostrand.mode", "", -EINVAL, &ostrand_g_profile_mode, 0},
        {"ostrand.mode", nullptr, -EINVAL, &ostrand_g_profile_mode, 0},
        {"ostrand.audit", "quiet_denied", 0, &ostrand_g_audit, AUDIT_QUIET_DENIED},
        {"ostrand.audit", "noquiet", 0, &ostrand_g_audit, AUDIT_NOQUIET},
        {"ostrand.audit", "all", 0, &ostrand_g_audit, AUDIT_ALL},
        {"ostrand.audit", "quiet", 0, &ostrand_g_audit, AUDIT_QUIET},
        {"ostrand.audit", "normal", 0, &ostrand_g_audit, AUDIT_NORMAL},
        {"ostrand.audit", "complain", -EINVAL, &ostrand_g_audit, 0},
        {"ostrand.audit", "ALL", -EINVAL, &ostrand_g_audit, 0},
    };
    for (auto &cs : cases) {
        int before = *cs.var;
        int ret = param_set(cs.param, cs.value);
        if (ret != cs.ret)
            ktest_fail(t, __FILE__, __LINE__, "%s=%s: %d", cs.param, cs.value ? cs.value : "(none)", ret);
        int want = cs.ret == 0 ? cs.stored : before;
        if (*cs.var != want)
            ktest_fail(t, __FILE__, __LINE__, "%s=%s: stored %d", cs.param, cs.value ? cs.value : "(none)",
                       *cs.var);
        if (cs.ret == 0) {
            int got;
            const char *text = param_get(cs.param, &got);
            if (strcmp(text, cs.value) != 0 || got != static_cast<int>(strlen(cs.value)))
                ktest_fail(t, __FILE__, __LINE__, "%s reads \"%s\" (%d)", cs.param, text, got);
        }
    }
    ostrand_g_profile_mode = mode;
    ostrand_g_audit = audit;
}

void plain_parameters(ktest *t)
{
    unsigned int path_max = ostrand_path_max;
    bool debug = ostrand_debug;
    KT_EXPECT_EQ(t, param_set("ostrand.path_max", "0x1000"), 0);
    KT_EXPECT_EQ(t, ostrand_path_max, 4096u);
    KT_EXPECT(t, param_set("ostrand.path_max", "lots") < 0);
    KT_EXPECT_EQ(t, ostrand_path_max, 4096u);
    int ret;
    KT_EXPECT_STREQ(t, param_get("ostrand.path_max", &ret), "4096");
    KT_EXPECT_EQ(t, param_set("ostrand.debug", "y"), 0);
    KT_EXPECT(t, ostrand_debug);
    KT_EXPECT_STREQ(t, param_get("ostrand.debug", &ret), "Y");
    KT_EXPECT(t, param_set("ostrand.debug", "maybe") < 0);
    KT_EXPECT(t, ostrand_debug);
    ostrand_path_max = path_max;
    ostrand_debug = debug;
}

// Once set, the lock stays: clearing it, or setting it again, is refused.
void lock_policy_cannot_be_cleared(ktest *t)
{
    KT_EXPECT(t, !ostrand_lock_policy);
    KT_EXPECT_EQ(t, param_set("ostrand.lock_policy", "0"), 0);
    KT_EXPECT_EQ(t, param_set("ostrand.lock_policy", "1"), 0);
    KT_EXPECT(t, ostrand_lock_policy);
    KT_EXPECT_EQ(t, param_set("ostrand.lock_policy", "0"), -EACCES);
    KT_EXPECT_EQ(t, param_set("ostrand.lock_policy", "1"), -EACCES);
    KT_EXPECT(t, ostrand_lock_policy);
    int ret;
    KT_EXPECT_STREQ(t, param_get("ostrand.lock_policy", &ret), "Y");
    // Only a test may undo it: later suites load policy.
    ostrand_lock_policy = false;
}

// A profile compiled at build time, unpacked by the kernel and confining
// the test task: its own mode decides.
void compiled_profile_confines(ktest *t)
{
    struct ozr_profile *p = unpack_profile(OSTRAND_KTEST_BLOB_ARGS(ostrand_core_blob));
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    KT_EXPECT_STREQ(t, p->base.hname, "/t/blob");
    KT_EXPECT_EQ(t, p->mode, OSTRAND_COMPLAIN);
    KT_EXPECT(t, p->file.dfa != nullptr);
    KT_EXPECT(t, p->ns == root_ns);
    {
        confined c(p);
        KT_EXPECT(t, __ozr_current_profile() == p);
        OZR_DEFINE_AUDIT_DATA(sa, ad, OP_OPEN);
        ad.error = -EACCES;
        capture cap;
        KT_EXPECT_EQ(t, ozr_audit(AUDIT_OSTRAND_AUTO, __ozr_current_profile(), &sa, nullptr), 0);
        KT_EXPECT(t, logged(cap.finish(), "ostrand=\"ALLOWED\" operation=\"open\" profile=\"/t/blob\""));
    }
    KT_EXPECT(t, __ozr_current_profile() == root_ns->unconfined);
    ozr_put_profile(p);
}

void sids_count_from_one(ktest *t)
{
    u32 a = ozr_alloc_sid(), b = ozr_alloc_sid();
    KT_EXPECT(t, a >= 1);
    KT_EXPECT_EQ(t, b, a + 1);
    ozr_free_sid(a);
    KT_EXPECT_EQ(t, ozr_alloc_sid(), b + 1); // freed numbers are not reused
}

// Every case leaves no deferred free behind for the suites after it.
#define SETTLED(fn)                      \
    void fn##_settled(ktest *t)          \
    {                                    \
        fn(t);                           \
        settle();                        \
    }
SETTLED(cred_hooks_balance_references)
SETTLED(prepared_credentials_hold_the_profile)
SETTLED(replacing_the_current_profile)
SETTLED(refreshing_reading_moves_to_the_newest)
SETTLED(replacements_under_concurrent_readings)
SETTLED(audit_decision_table)
SETTLED(record_prefix)
SETTLED(parameters_need_mac_admin)
SETTLED(compiled_profile_confines)
#undef SETTLED

} // namespace

// Named as the cases they run.
#define SETTLED_CASE(fn) ktest_case{#fn, fn##_settled}

KTEST_SUITE(ostrand_core, KTEST_CASE(start_up_confines_init_unconfined),
            SETTLED_CASE(cred_hooks_balance_references), SETTLED_CASE(prepared_credentials_hold_the_profile),
            SETTLED_CASE(replacing_the_current_profile), SETTLED_CASE(refreshing_reading_moves_to_the_newest),
            SETTLED_CASE(replacements_under_concurrent_readings), SETTLED_CASE(audit_decision_table),
            SETTLED_CASE(record_prefix), KTEST_CASE(info_message_logs_and_records),
            SETTLED_CASE(parameters_need_mac_admin), KTEST_CASE(named_parameter_values),
            KTEST_CASE(plain_parameters), KTEST_CASE(lock_policy_cannot_be_cleared),
            SETTLED_CASE(compiled_profile_confines), KTEST_CASE(sids_count_from_one));
