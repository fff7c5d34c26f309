// Ostrand's domain transitions, in the security=ostrand boots: the
// attachment search over a list of compiled profiles, the exec decision on
// exec records of real files (every transition type and its fallback,
// onexec, complain mode, no_new_privs, an unconfined task), change_hat and
// change_profile.
//
// The exec cases call the exec hook on an exec record of their own and
// throw its credentials away: the test task never runs the program.  The
// policy of domain_ktest_root.prof and domain_ktest_ns.prof is loaded for
// each case and removed at its end.
#include <tovix/binfmts.h>
#include <tovix/compiler.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/ptrace.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include <initializer_list>
#include <uapi/tovix/personality.h>

#include "../../../security/ostrand/include/domain.h"
#include "ostrand_ktest.h"

OSTRAND_KTEST_BLOB(ostrand_dom_root);
OSTRAND_KTEST_BLOB(ostrand_dom_ns);
OSTRAND_KTEST_BLOB(ostrand_dom_attach);

namespace {

using namespace ostrand_ktest;

// Names the row a case is checking, for the failure lines that follow.
#define row_note(fmt, ...) printk(KERN_INFO "ostrand_domain: " fmt "\n", ##__VA_ARGS__)

constexpr u64 kToken = 0x5eed5eed12345678ull;

// The executables the exec cases name; their contents never run.
constexpr const char *kPrograms[] = {
    "/ktd/bin/px",  "/ktd/bin/pxunsafe", "/ktd/bin/pxmiss", "/ktd/bin/pix",   "/ktd/bin/pux",
    "/ktd/bin/puxunsafe", "/ktd/bin/cx", "/ktd/bin/cxmiss", "/ktd/bin/nsx", "/ktd/bin/attach",
    "/ktd/bin/ix",  "/ktd/bin/plain",    "/ktd/bin/onexec", "/ktd/bin/none",
};

// The profiles whose references the cases must leave balanced.
constexpr const char *kWatched[] = {
    "/ktd/parent", "/ktd/parent//kid", "/ktd/parent//h1", "/ktd/parent//h2", "/ktd/target", "/ktd/other",
    "/ktd/bin/attach", "/ktd/complain", "/ktd/nohats", "/ktd/limited", ":ktdns:/ktd/nsprof",
};

int load_stream(const unsigned char *start, const unsigned char *end)
{
    size_t size = static_cast<size_t>(end - start);
    void *copy = kmemdup(start, size, GFP_KERNEL_CTX);
    if (!copy)
        return -ENOMEM;
    ssize_t n = ozr_replace_profiles(copy, size, false);
    kfree(copy);
    return n == static_cast<ssize_t>(size) ? 0 : static_cast<int>(n < 0 ? n : -EIO);
}

void remove_policy(const char *fqname)
{
    char buf[64];
    strlcpy(buf, fqname, sizeof buf);
    (void)ozr_remove_profiles(buf, strlen(buf));
}

// The suite's policy and programs, for one case.
class policy_fixture {
public:
    explicit policy_fixture(ktest *t) : t_(t), active_(ostrand_initialized && root_ns)
    {
        // Without the module there is nothing to load or to confine by.
        KT_EXPECT(t, active_);
        if (!active_)
            return;
        (void)sys_mkdir("/ktd", 0755);
        (void)sys_mkdir("/ktd/bin", 0755);
        for (const char *path : kPrograms) {
            struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
            KT_EXPECT(t, !IS_ERR(f));
            if (!IS_ERR(f))
                fput(f);
        }
        flush_delayed_fput();
        // Opened while unconfined: the profiles under test need not grant
        // the reading of their programs.
        for (size_t i = 0; i < ARRAY_SIZE(kPrograms); i++) {
            files_[i] = filp_open(kPrograms[i], O_RDONLY, 0);
            KT_EXPECT(t, !IS_ERR(files_[i]));
        }
        KT_EXPECT_EQ(t, load_stream(ostrand_dom_root_start, ostrand_dom_root_end), 0);
        KT_EXPECT_EQ(t, load_stream(ostrand_dom_ns_start, ostrand_dom_ns_end), 0);
        for (size_t i = 0; i < ARRAY_SIZE(kWatched); i++)
            counts_[i] = count_of(kWatched[i]);
    }
    ~policy_fixture()
    {
        if (!active_)
            return;
        // Every reference the case took is given back: once the
        // credentials it replaced are freed, each profile is held as often
        // as right after the load (children, null profiles included, hold
        // their parent and are not counted).
        rcu_barrier();
        for (size_t i = 0; i < ARRAY_SIZE(kWatched); i++) {
            if (unwatched_[i])
                continue;
            int now = count_of(kWatched[i]);
            if (now != counts_[i])
                ktest_fail(t_, __FILE__, __LINE__, "%s held %d times, %d after the load", kWatched[i], now,
                           counts_[i]);
        }
        for (struct file *f : files_)
            if (!IS_ERR_OR_NULL(f))
                fput(f);
        flush_delayed_fput();
        for (const char *name : {"/ktd/parent", "/ktd/target", "/ktd/other", "/ktd/bin/attach", "/ktd/complain",
                                 "/ktd/nohats", "/ktd/limited", ":ktdns"})
            remove_policy(name);
        for (const char *path : kPrograms)
            (void)sys_unlink(path);
        (void)sys_rmdir("/ktd/bin");
        (void)sys_rmdir("/ktd");
        // The next case (or suite) starts without this one's frees pending.
        rcu_barrier();
    }
    bool active() const { return active_; }
    // `fqname` may keep references the case cannot account for (the
    // capability record cache of each processor holds the profile it last
    // recorded).
    void unwatch(const char *fqname)
    {
        for (size_t i = 0; i < ARRAY_SIZE(kWatched); i++)
            if (!strcmp(kWatched[i], fqname))
                unwatched_[i] = true;
    }
    // The open program named `path`, or NULL.
    struct file *program(const char *path) const
    {
        for (size_t i = 0; i < ARRAY_SIZE(kPrograms); i++)
            if (!strcmp(kPrograms[i], path) && !IS_ERR_OR_NULL(files_[i]))
                return files_[i];
        return nullptr;
    }
    policy_fixture(const policy_fixture &) = delete;
    policy_fixture &operator=(const policy_fixture &) = delete;

private:
    // The reference count of a loaded profile, -1 when it is missing.
    static int count_of(const char *fqname)
    {
        struct ozr_profile *p = nullptr;
        if (fqname[0] == ':') {
            struct ozr_namespace *ns = ozr_find_namespace(root_ns, "ktdns");
            if (ns)
                p = ozr_lookup_profile(ns, fqname + 7);
            ozr_put_namespace(ns);
        } else {
            p = ozr_lookup_profile(root_ns, fqname);
        }
        if (!p)
            return -1;
        int n = atomic_read(&p->count.refcount) - 1;
        struct ozr_profile *child;
        rcu_read_lock();
        list_for_each_entry_rcu(child, &p->base.profiles, base.list)
            n--;
        rcu_read_unlock();
        ozr_put_profile(p);
        return n;
    }

    ktest *t_;
    bool active_;
    struct file *files_[ARRAY_SIZE(kPrograms)] = {};
    int counts_[ARRAY_SIZE(kWatched)] = {};
    bool unwatched_[ARRAY_SIZE(kWatched)] = {};
};

// A counted reference on a loaded profile of the root namespace.
struct ozr_profile *loaded(const char *hname) { return ozr_lookup_profile(root_ns, hname); }

// The current task's profile, onexec and saved profile, by name ("-" for
// none).
const char *name_of(const struct ozr_profile *p) { return p ? p->base.hname : "-"; }
const char *current_name() { return name_of(ozr_cred_cxt(current_cred())->profile); }
const char *onexec_name() { return name_of(ozr_cred_cxt(current_cred())->onexec); }
const char *previous_name() { return name_of(ozr_cred_cxt(current_cred())->previous); }

// What the exec hook decided for one exec record.
struct exec_outcome {
    int error;
    struct ozr_profile *profile; // counted: the new credentials' profile
    bool onexec_left;            // the new credentials still hold an onexec
    int unsafe;
    unsigned int per_clear;
    int secureexec; // the hook's answer for the record as decided
};

exec_outcome run_exec_hook(ktest *t, const policy_fixture &policy, const char *path, int unsafe)
{
    exec_outcome out = {-EBADF, nullptr, false, 0, 0, 0};
    struct file *f = policy.program(path);
    KT_EXPECT(t, f != nullptr);
    if (!f)
        return out;
    struct tovix_binprm bprm = {};
    bprm.file = f;
    bprm.filename = path;
    bprm.interp = path;
    bprm.unsafe = unsafe;
    bprm.cred = prepare_creds();
    KT_EXPECT(t, bprm.cred != nullptr);
    if (bprm.cred) {
        out.error = ostrand_bprm_set_creds(&bprm);
        const struct ozr_task_cxt *cxt = ozr_cred_cxt(bprm.cred);
        out.profile = ozr_get_profile(cxt->profile);
        out.onexec_left = cxt->onexec != nullptr;
        out.secureexec = ostrand_bprm_secureexec(&bprm);
        abort_creds(bprm.cred);
    }
    out.unsafe = bprm.unsafe;
    out.per_clear = bprm.per_clear;
    return out;
}

// ---------------------------------------------------------------- attachment

// Profiles of domain_ktest_attach.prof as one list, in stream order, the
// last one marked as a null profile.
class attach_list {
public:
    explicit attach_list(ktest *t)
    {
        INIT_LIST_HEAD(&head_);
        LIST_HEAD(entries);
        const char *ns_name = nullptr;
        size_t size = static_cast<size_t>(ostrand_dom_attach_end - ostrand_dom_attach_start);
        KT_EXPECT_EQ(t, ozr_unpack(ostrand_dom_attach_start, size, &entries, &ns_name, nullptr), 0);
        while (!list_empty(&entries)) {
            auto *ent = list_first_entry(&entries, struct ozr_load_ent, list);
            list_del_init(&ent->list);
            if (ent->new_) {
                list_add_tail(&ent->new_->base.list, &head_);
                last_ = ent->new_;
                ent->new_ = nullptr;
            }
            ozr_load_ent_free(ent);
        }
        KT_EXPECT(t, last_ && !strcmp(last_->base.hname, "/kta/nullp"));
        if (last_)
            last_->flags |= PFLAG_NULL;
    }
    ~attach_list()
    {
        while (!list_empty(&head_)) {
            auto *p = list_first_entry(&head_, struct ozr_profile, base.list);
            list_del_init(&p->base.list);
            ozr_put_profile(p);
        }
    }
    struct list_head *head() { return &head_; }
    attach_list(const attach_list &) = delete;
    attach_list &operator=(const attach_list &) = delete;

private:
    struct list_head head_;
    struct ozr_profile *last_ = nullptr;
};

// An automaton of the dead state alone, whose accept word grants exec:
// what a blob could carry past an unverified load.
class one_state_dfa {
public:
    one_state_dfa()
    {
        kref_init(&dfa_.count);
        for (int id : {DFA_TABLE_ACCEPT, DFA_TABLE_BASE, DFA_TABLE_CHECK, DFA_TABLE_DEFAULT, DFA_TABLE_NEXT}) {
            auto *t = static_cast<struct table_header *>(kzalloc(sizeof(struct table_header) + 8, GFP_KERNEL_CTX));
            if (!t)
                return;
            t->td_id = static_cast<u16>(id);
            t->td_flags = 4;
            t->td_lolen = 1;
            if (id == DFA_TABLE_ACCEPT)
                *reinterpret_cast<u32 *>(t->td_data) = PERM_EXEC;
            dfa_.tables[id] = t;
        }
        ok_ = true;
    }
    ~one_state_dfa()
    {
        for (struct table_header *t : dfa_.tables)
            kfree(t);
    }
    bool ok() const { return ok_; }
    struct ozr_dfa *dfa() { return &dfa_; }
    one_state_dfa(const one_state_dfa &) = delete;
    one_state_dfa &operator=(const one_state_dfa &) = delete;

private:
    struct ozr_dfa dfa_ = {};
    bool ok_ = false;
};

// The longest matching attachment wins, the earlier of two equal ones, a
// profile named exactly like the program stops the search, and null
// profiles never attach.
void attachment_search(ktest *t)
{
    attach_list list(t);
    struct row {
        const char *program;
        const char *attached; // nullptr: none
    };
    const row rows[] = {
        {"/kta/bin/other", "wide"},
        {"/kta/bin/prx", "narrow"},
        {"/kta/bin/prog", "/kta/bin/prog"},
        {"/kta/eq/x", "first"},
        // `*` stays within one component.
        {"/kta/bin/sub/x", nullptr},
        {"/kta/none", nullptr},
        {"/kta/nullp", nullptr},
        {"", nullptr},
    };
    for (const row &r : rows) {
        struct ozr_profile *p = find_attach(list.head(), r.program);
        if (r.attached) {
            KT_EXPECT(t, p != nullptr);
            if (p)
                KT_EXPECT_STREQ(t, p->base.hname, r.attached);
        } else {
            KT_EXPECT(t, p == nullptr);
        }
        ozr_put_profile(p);
    }
    // An attachment automaton without a state 1 attaches to nothing, even
    // when its one state (the dead state a match from outside answers)
    // carries the exec bit.
    struct ozr_profile *wide = list_first_entry(list.head(), struct ozr_profile, base.list);
    KT_EXPECT_STREQ(t, wide->base.hname, "wide");
    one_state_dfa lone;
    KT_EXPECT(t, lone.ok());
    struct ozr_dfa *saved = wide->xmatch;
    if (lone.ok())
        wide->xmatch = lone.dfa();
    struct ozr_profile *p = find_attach(list.head(), "/kta/bin/other");
    KT_EXPECT(t, p == nullptr);
    ozr_put_profile(p);
    wide->xmatch = saved;
}

// ---------------------------------------------------------------- exec

// Every exec transition of a confined profile, with the new profile, the
// secure-exec mark and the personality bits it leaves.
void exec_transitions(ktest *t)
{
    policy_fixture policy(t);
    if (!policy.active())
        return;
    struct row {
        const char *program;
        int unsafe;
        int error;
        const char *profile; // the new credentials' profile
        const char *ns;      // its namespace
        bool secure;
    };
    const row rows[] = {
        {"/ktd/bin/px", 0, 0, "/ktd/target", "root", true},
        {"/ktd/bin/pxunsafe", 0, 0, "/ktd/target", "root", false},
        {"/ktd/bin/pxmiss", 0, -ENOENT, "/ktd/parent", "root", false},
        {"/ktd/bin/pix", 0, 0, "/ktd/parent", "root", false},
        {"/ktd/bin/pux", 0, 0, "unconfined", "root", true},
        {"/ktd/bin/puxunsafe", 0, 0, "unconfined", "root", false},
        {"/ktd/bin/cx", 0, 0, "/ktd/parent//kid", "root", true},
        {"/ktd/bin/cxmiss", 0, -ENOENT, "/ktd/parent", "root", false},
        {"/ktd/bin/nsx", 0, 0, "/ktd/nsprof", "ktdns", true},
        {"/ktd/bin/attach", 0, 0, "/ktd/bin/attach", "root", true},
        {"/ktd/bin/ix", 0, 0, "/ktd/parent", "root", false},
        {"/ktd/bin/plain", 0, -EACCES, "/ktd/parent", "root", false},
        {"/ktd/bin/none", 0, -EACCES, "/ktd/parent", "root", false},
        // no_new_privs refuses every change of profile, and only those.
        {"/ktd/bin/px", TSM_UNSAFE_NO_NEW_PRIVS, -EPERM, "/ktd/parent", "root", false},
        {"/ktd/bin/pux", TSM_UNSAFE_NO_NEW_PRIVS, -EPERM, "/ktd/parent", "root", false},
        {"/ktd/bin/ix", TSM_UNSAFE_NO_NEW_PRIVS, 0, "/ktd/parent", "root", false},
        {"/ktd/bin/pix", TSM_UNSAFE_NO_NEW_PRIVS, 0, "/ktd/parent", "root", false},
    };
    struct ozr_profile *parent = loaded("/ktd/parent");
    KT_EXPECT(t, parent != nullptr);
    if (!parent)
        return;
    {
        confined c(parent);
        KT_EXPECT(t, c.ok());
        for (const row &r : rows) {
            exec_outcome out = run_exec_hook(t, policy, r.program, r.unsafe);
            row_note("exec %s unsafe %#x", r.program, r.unsafe);
            KT_EXPECT_EQ(t, out.error, r.error);
            KT_EXPECT(t, out.profile != nullptr);
            if (out.profile) {
                KT_EXPECT_STREQ(t, out.profile->base.hname, r.profile);
                KT_EXPECT_STREQ(t, out.profile->ns->base.name, r.ns);
            }
            KT_EXPECT_EQ(t, (out.unsafe & OZR_SECURE_EXEC_NEEDED) != 0, r.secure);
            // Root keeping its ids: the capability rules see no reason for
            // a secure exec, so the answer is the profile change's alone.
            KT_EXPECT_EQ(t, out.secureexec != 0, r.secure);
            // A change of profile drops the personality bits that weaken
            // the new image.
            bool changed = !r.error && out.profile != parent;
            KT_EXPECT_EQ(t, (out.per_clear & PER_CLEAR_ON_SETID) == PER_CLEAR_ON_SETID, changed);
            ozr_put_profile(out.profile);
        }
        // The exec hook changes nothing but the exec record's credentials.
        KT_EXPECT_STREQ(t, current_name(), "/ktd/parent");

        // An exec index at or past the x-table's end (what a load without
        // verification can leave) names no profile: the fallbacks hold.
        const int size = parent->file.trans.size;
        parent->file.trans.size = 0;
        const struct {
            const char *program;
            int error;
            const char *profile;
        } past_end[] = {
            {"/ktd/bin/px", -ENOENT, "/ktd/parent"},
            {"/ktd/bin/pix", 0, "/ktd/parent"},
            {"/ktd/bin/pux", 0, "unconfined"},
        };
        for (const auto &r : past_end) {
            exec_outcome out = run_exec_hook(t, policy, r.program, 0);
            row_note("exec %s past the x-table", r.program);
            KT_EXPECT_EQ(t, out.error, r.error);
            KT_EXPECT(t, out.profile && !strcmp(out.profile->base.hname, r.profile));
            ozr_put_profile(out.profile);
        }
        parent->file.trans.size = size;
    }
    ozr_put_profile(parent);
}

// A pending onexec is taken only where the exec rule and the
// change-profile rules both grant it; otherwise the exec is refused (it
// never runs without its own permission check), and complain mode lets it
// run under the profile asked for.  no_new_privs holds for onexec too.
void exec_onexec(ktest *t)
{
    policy_fixture policy(t);
    if (!policy.active())
        return;
    struct row {
        const char *self;
        const char *onexec;
        const char *program;
        int unsafe;
        int error;
        const char *profile;
        bool secure;
    };
    const row rows[] = {
        {"/ktd/parent", "/ktd/target", "/ktd/bin/onexec", 0, 0, "/ktd/target", true},
        // The rule for the program names another target.
        {"/ktd/parent", "/ktd/other", "/ktd/bin/onexec", 0, -EACCES, "/ktd/parent", false},
        // A program without an onexec rule, even one the profile may run.
        {"/ktd/parent", "/ktd/target", "/ktd/bin/ix", 0, -EACCES, "/ktd/parent", false},
        {"/ktd/parent", "/ktd/target", "/ktd/bin/px", 0, -EACCES, "/ktd/parent", false},
        {"/ktd/parent", "/ktd/target", "/ktd/bin/onexec", TSM_UNSAFE_NO_NEW_PRIVS, -EPERM, "/ktd/parent", false},
        {"/ktd/complain", "/ktd/target", "/ktd/bin/ix", 0, 0, "/ktd/target", true},
    };
    for (const row &r : rows) {
        struct ozr_profile *self = loaded(r.self);
        struct ozr_profile *onexec = loaded(r.onexec);
        KT_EXPECT(t, self && onexec);
        if (self && onexec) {
            confined c(self);
            KT_EXPECT_EQ(t, ozr_set_current_onexec(onexec), 0);
            capture log;
            exec_outcome out = run_exec_hook(t, policy, r.program, r.unsafe);
            const char *text = log.finish();
            row_note("%s onexec %s exec %s", r.self, r.onexec, r.program);
            KT_EXPECT_EQ(t, out.error, r.error);
            if (out.profile)
                KT_EXPECT_STREQ(t, out.profile->base.hname, r.profile);
            KT_EXPECT_EQ(t, (out.unsafe & OZR_SECURE_EXEC_NEEDED) != 0, r.secure);
            // A refusal keeps the onexec for a later exec; a transition
            // consumes it.
            KT_EXPECT_EQ(t, out.onexec_left, r.error != 0);
            if (r.error == -EACCES) {
                KT_EXPECT(t, logged(text, "ostrand=\"DENIED\" operation=\"exec\" info=\"change_profile onexec\""));
                KT_EXPECT(t, logged(text, "denied_mask=\"x\""));
            }
            if (r.error == -EPERM)
                KT_EXPECT(t, !logged(text, "operation=\"exec\""));
            if (!strcmp(r.self, "/ktd/complain"))
                KT_EXPECT(t, logged(text, "ostrand=\"ALLOWED\" operation=\"exec\" info=\"change_profile onexec\""));
            ozr_put_profile(out.profile);
        }
        ozr_put_profile(self);
        ozr_put_profile(onexec);
    }
}

// A confined exec without an exec rule: refused with a record; in
// complain mode it runs under a new null profile named in the record.
void exec_without_rule(ktest *t)
{
    policy_fixture policy(t);
    if (!policy.active())
        return;
    struct ozr_profile *parent = loaded("/ktd/parent");
    struct ozr_profile *complain = loaded("/ktd/complain");
    KT_EXPECT(t, parent && complain);
    if (parent) {
        confined c(parent);
        capture log;
        exec_outcome out = run_exec_hook(t, policy, "/ktd/bin/plain", 0);
        const char *text = log.finish();
        KT_EXPECT_EQ(t, out.error, -EACCES);
        KT_EXPECT(t, logged(text, "ostrand=\"DENIED\" operation=\"exec\" profile=\"/ktd/parent\""));
        KT_EXPECT(t, logged(text, "name=\"/ktd/bin/plain\""));
        ozr_put_profile(out.profile);
    }
    if (complain) {
        confined c(complain);
        capture log;
        exec_outcome out = run_exec_hook(t, policy, "/ktd/bin/plain", 0);
        const char *text = log.finish();
        KT_EXPECT_EQ(t, out.error, 0);
        KT_EXPECT(t, out.profile != nullptr);
        if (out.profile) {
            KT_EXPECT(t, !strncmp(out.profile->base.hname, "/ktd/complain//null-", 20));
            KT_EXPECT(t, (out.profile->flags & PFLAG_NULL) != 0);
            char want[96];
            snprintf(want, sizeof want, "target=\"%s\"", out.profile->base.hname);
            KT_EXPECT(t, logged(text, want));
        }
        KT_EXPECT(t, logged(text, "ostrand=\"ALLOWED\" operation=\"exec\""));
        // A learnt null profile runs without a secure exec.
        KT_EXPECT_EQ(t, out.unsafe & OZR_SECURE_EXEC_NEEDED, 0);
        ozr_put_profile(out.profile);
    }
    ozr_put_profile(parent);
    ozr_put_profile(complain);
}

// An unconfined task moves only to an attaching profile or its pending
// onexec, silently; anything else leaves it unconfined without a record.
void exec_unconfined(ktest *t)
{
    policy_fixture policy(t);
    if (!policy.active())
        return;
    struct ozr_profile *target = loaded("/ktd/target");
    struct row {
        const char *program;
        bool onexec;
        int unsafe;
        const char *profile;
    };
    const row rows[] = {
        {"/ktd/bin/none", false, 0, "unconfined"},
        {"/ktd/bin/attach", false, 0, "/ktd/bin/attach"},
        // Leaving unconfined is no gain of privilege: no_new_privs allows it.
        {"/ktd/bin/attach", false, TSM_UNSAFE_NO_NEW_PRIVS, "/ktd/bin/attach"},
        {"/ktd/bin/none", true, 0, "/ktd/target"},
    };
    for (const row &r : rows) {
        confined c(root_ns->unconfined);
        if (r.onexec)
            KT_EXPECT_EQ(t, ozr_set_current_onexec(target), 0);
        capture log;
        exec_outcome out = run_exec_hook(t, policy, r.program, r.unsafe);
        const char *text = log.finish();
        KT_EXPECT_EQ(t, out.error, 0);
        if (out.profile)
            KT_EXPECT_STREQ(t, out.profile->base.hname, r.profile);
        KT_EXPECT(t, !logged(text, "operation=\"exec\""));
        ozr_put_profile(out.profile);
    }
    ozr_put_profile(target);
}

// A traced task changes profile only when its tracer is unconfined, is
// confined by the target itself, or may trace across profiles.  The case's
// thread takes the test task as its tracer for the exec and the change.
struct traced_case {
    ktest *t;
    const policy_fixture *policy;
    struct ozr_profile *self;
    struct task_struct *tracer;
    exec_outcome exec;
    int change_rc;
    const char *after_change;
};

int traced_body(void *arg)
{
    auto *tc = static_cast<traced_case *>(arg);
    struct task_struct *me = get_current();
    struct task_struct *parent = me->parent;
    unsigned int ptrace = me->ptrace;
    confined c(tc->self);
    WRITE_ONCE(me->parent, tc->tracer);
    WRITE_ONCE(me->ptrace, ptrace | PTF_PTRACED);
    tc->exec = run_exec_hook(tc->t, *tc->policy, "/ktd/bin/px", TSM_UNSAFE_PTRACE);
    tc->change_rc = ozr_change_profile(nullptr, "/ktd/target", false, false);
    tc->after_change = current_name();
    WRITE_ONCE(me->ptrace, ptrace);
    WRITE_ONCE(me->parent, parent);
    return 0;
}

void traced_changes(ktest *t)
{
    policy_fixture policy(t);
    if (!policy.active())
        return;
    policy.unwatch("/ktd/other");
    struct row {
        const char *tracer;
        int error;
        const char *profile;
    };
    const row rows[] = {
        {"unconfined", 0, "/ktd/target"},
        {"/ktd/target", 0, "/ktd/target"},
        {"/ktd/other", -EPERM, "/ktd/parent"},
    };
    struct ozr_profile *self = loaded("/ktd/parent");
    KT_EXPECT(t, self != nullptr);
    for (const row &r : rows) {
        struct ozr_profile *tracer = loaded(r.tracer);
        KT_EXPECT(t, tracer != nullptr);
        if (!tracer || !self) {
            ozr_put_profile(tracer);
            continue;
        }
        traced_case tc = {t, &policy, self, get_current(), {}, 0, nullptr};
        capture log;
        {
            confined c(tracer);
            KT_EXPECT_EQ(t, run_in_thread(traced_body, &tc), 0);
        }
        const char *text = log.finish();
        row_note("traced by %s", r.tracer);
        // The refusal is the tracer's missing capability, recorded as such.
        KT_EXPECT_EQ(t, logged(text, "operation=\"capable\" profile=\"/ktd/other\""), r.error != 0);
        KT_EXPECT_EQ(t, tc.exec.error, r.error);
        KT_EXPECT(t, tc.exec.profile && !strcmp(tc.exec.profile->base.hname, r.profile));
        KT_EXPECT_EQ(t, tc.change_rc, r.error);
        KT_EXPECT_STREQ(t, tc.after_change, r.profile);
        ozr_put_profile(tc.exec.profile);
        ozr_put_profile(tracer);
    }
    ozr_put_profile(self);
}

// At commit, a change to another confined profile clears the
// parent-death signal and brings the hard limits to the new profile's;
// staying, or going unconfined, touches neither.
struct commit_case {
    struct ozr_profile *from;
    struct ozr_profile *to;
    int pdeath_after;
    unsigned long nofile_max_after;
};

int commit_body(void *arg)
{
    auto *cc = static_cast<commit_case *>(arg);
    struct task_struct *me = get_current();
    confined c(cc->from);
    me->pdeath_signal = SIGUSR1;
    me->signal->rlim[RLIMIT_NOFILE].rlim_max = 1024;
    me->signal->rlim[RLIMIT_NOFILE].rlim_cur = 1024;
    struct tovix_binprm bprm = {};
    bprm.cred = prepare_creds();
    if (!bprm.cred)
        return -ENOMEM;
    struct ozr_task_cxt *cxt = ozr_cred_cxt(bprm.cred);
    ozr_put_profile(cxt->profile);
    cxt->profile = ozr_get_profile(cc->to);
    ostrand_bprm_committing_creds(&bprm);
    ostrand_bprm_committed_creds(&bprm);
    abort_creds(bprm.cred);
    cc->pdeath_after = me->pdeath_signal;
    cc->nofile_max_after = me->signal->rlim[RLIMIT_NOFILE].rlim_max;
    return 0;
}

void exec_commit(ktest *t)
{
    policy_fixture policy(t);
    if (!policy.active())
        return;
    struct row {
        const char *from;
        const char *to;
        int pdeath;
        unsigned long nofile_max;
    };
    const row rows[] = {
        {"/ktd/parent", "/ktd/limited", 0, 64},
        {"/ktd/parent", "/ktd/target", 0, 1024},
        {"/ktd/limited", "/ktd/limited", SIGUSR1, 1024},
        {"/ktd/limited", "unconfined", SIGUSR1, 1024},
    };
    for (const row &r : rows) {
        struct ozr_profile *from = loaded(r.from), *to = loaded(r.to);
        KT_EXPECT(t, from && to);
        if (from && to) {
            commit_case cc = {from, to, -1, 0};
            KT_EXPECT_EQ(t, run_in_thread(commit_body, &cc), 0);
            row_note("commit %s -> %s", r.from, r.to);
            KT_EXPECT_EQ(t, cc.pdeath_after, r.pdeath);
            KT_EXPECT_EQ(t, cc.nofile_max_after, r.nofile_max);
        }
        ozr_put_profile(from);
        ozr_put_profile(to);
    }
}

// ---------------------------------------------------------------- change_hat

// Into a hat, across to its sibling with the same token, back with it;
// the refusals that write no record.
void change_hat_moves(ktest *t)
{
    policy_fixture policy(t);
    if (!policy.active())
        return;
    struct ozr_profile *parent = loaded("/ktd/parent");
    struct ozr_profile *nohats = loaded("/ktd/nohats");
    KT_EXPECT(t, parent && nohats);
    if (!parent || !nohats) {
        ozr_put_profile(parent);
        ozr_put_profile(nohats);
        return;
    }
    struct step {
        const char *names[2];
        int count;
        bool permtest;
        int error;
        const char *now_name;
        const char *previous;
    };
    const step steps[] = {
        // The first name that is a child wins.
        {{"nope", "h1"}, 2, false, 0, "/ktd/parent//h1", "/ktd/parent"},
        {{"h2", "h1"}, 2, false, 0, "/ktd/parent//h2", "/ktd/parent"},
        // From inside a hat, names are its siblings.
        {{"h1"}, 1, true, 0, "/ktd/parent//h2", "/ktd/parent"},
        {{"nope"}, 1, false, -ENOENT, "/ktd/parent//h2", "/ktd/parent"},
        {{}, 0, false, 0, "/ktd/parent", "-"},
        // Nothing saved: nothing to return to.
        {{}, 0, false, 0, "/ktd/parent", "-"},
        {{"h1"}, 1, true, 0, "/ktd/parent", "-"},
        {{"nope"}, 1, false, -ENOENT, "/ktd/parent", "-"},
        {{"kid"}, 1, false, -EPERM, "/ktd/parent", "-"},
    };
    {
        confined c(parent);
        for (const step &s : steps) {
            capture log;
            int rc = ozr_change_hat(s.names, s.count, kToken, s.permtest);
            const char *text = log.finish();
            row_note("change_hat %s count %d", s.count ? s.names[0] : "-", s.count);
            KT_EXPECT_EQ(t, rc, s.error);
            KT_EXPECT_STREQ(t, current_name(), s.now_name);
            KT_EXPECT_STREQ(t, previous_name(), s.previous);
            if (s.error == -ENOENT)
                KT_EXPECT(t, !logged(text, "operation=\"change_hat\""));
            if (s.error == -EPERM)
                KT_EXPECT(t, logged(text, "operation=\"change_hat\" info=\"target not hat\""));
        }
        // Entering a hat drops a pending onexec.
        struct ozr_profile *target = loaded("/ktd/target");
        KT_EXPECT_EQ(t, ozr_set_current_onexec(target), 0);
        const char *h1[] = {"h1"};
        KT_EXPECT_EQ(t, ozr_change_hat(h1, 1, kToken, false), 0);
        KT_EXPECT_STREQ(t, onexec_name(), "-");
        KT_EXPECT_EQ(t, ozr_change_hat(nullptr, 0, kToken, false), 0);
        ozr_put_profile(target);
    }
    {
        // A profile without children: -ECHILD, no record.
        confined c(nohats);
        const char *names[] = {"h1"};
        capture log;
        KT_EXPECT_EQ(t, ozr_change_hat(names, 1, kToken, false), -ECHILD);
        KT_EXPECT(t, !logged(log.finish(), "change_hat"));
        KT_EXPECT_STREQ(t, current_name(), "/ktd/nohats");
    }
    {
        confined c(root_ns->unconfined);
        const char *names[] = {"h1"};
        KT_EXPECT_EQ(t, ozr_change_hat(names, 1, kToken, false), -EPERM);
        KT_EXPECT_STREQ(t, current_name(), "unconfined");
    }
    ozr_put_profile(parent);
    ozr_put_profile(nohats);
}

// A wrong token, on the way back or across to a sibling, refuses the move
// and kills the task; each runs in a thread of its own.
struct token_case {
    struct ozr_profile *parent;
    const char *second[1]; // the move with the wrong token
    int count;
    int rc;
    bool killed;
    bool stayed;
};

int wrong_token_body(void *arg)
{
    auto *tc = static_cast<token_case *>(arg);
    confined c(tc->parent);
    const char *h1[] = {"h1"};
    if (ozr_change_hat(h1, 1, kToken, false))
        return -1;
    capture log;
    tc->rc = ozr_change_hat(tc->second, tc->count, kToken + 1, false);
    tc->killed = logged(log.finish(), "ostrand=\"KILLED\" operation=\"change_hat\"");
    tc->stayed = !strcmp(current_name(), "/ktd/parent//h1") && !strcmp(previous_name(), "/ktd/parent");
    return 0;
}

void change_hat_wrong_token(ktest *t)
{
    policy_fixture policy(t);
    if (!policy.active())
        return;
    struct ozr_profile *parent = loaded("/ktd/parent");
    KT_EXPECT(t, parent != nullptr);
    if (!parent)
        return;
    token_case cases[] = {
        {parent, {nullptr}, 0, 0, false, false},
        {parent, {"h2"}, 1, 0, false, false},
    };
    for (token_case &tc : cases) {
        KT_EXPECT_EQ(t, run_in_thread(wrong_token_body, &tc), 0);
        KT_EXPECT_EQ(t, tc.rc, -EACCES);
        KT_EXPECT(t, tc.killed);
        KT_EXPECT(t, tc.stayed);
    }
    ozr_put_profile(parent);
}

// no_new_privs: change_hat and a confined change_profile refuse without
// a record; an unconfined task may still change profile.
struct nnp_case {
    struct ozr_profile *profile;
    int hat_rc;
    int profile_rc;
    bool recorded;
    const char *after;
};

int nnp_body(void *arg)
{
    auto *nc = static_cast<nnp_case *>(arg);
    get_current()->no_new_privs = 1;
    confined c(nc->profile);
    const char *h1[] = {"h1"};
    capture log;
    nc->hat_rc = ozr_change_hat(h1, 1, kToken, false);
    nc->profile_rc = ozr_change_profile(nullptr, "/ktd/target", false, false);
    nc->recorded = logged(log.finish(), "operation=\"change_");
    nc->after = current_name();
    return 0;
}

void no_new_privs_changes(ktest *t)
{
    policy_fixture policy(t);
    if (!policy.active())
        return;
    struct ozr_profile *parent = loaded("/ktd/parent");
    KT_EXPECT(t, parent != nullptr);
    if (!parent)
        return;
    nnp_case confined_case = {parent, 0, 0, false, nullptr};
    KT_EXPECT_EQ(t, run_in_thread(nnp_body, &confined_case), 0);
    KT_EXPECT_EQ(t, confined_case.hat_rc, -EPERM);
    KT_EXPECT_EQ(t, confined_case.profile_rc, -EPERM);
    KT_EXPECT(t, !confined_case.recorded);

    nnp_case free_case = {root_ns->unconfined, 0, 0, false, nullptr};
    KT_EXPECT_EQ(t, run_in_thread(nnp_body, &free_case), 0);
    KT_EXPECT_EQ(t, free_case.hat_rc, -EPERM);
    KT_EXPECT_EQ(t, free_case.profile_rc, 0);
    ozr_put_profile(parent);
}

// ---------------------------------------------------------------- change_profile

void change_profile_cases(ktest *t)
{
    policy_fixture policy(t);
    if (!policy.active())
        return;
    struct row {
        const char *self;
        const char *ns;
        const char *name;
        bool onexec;
        bool permtest;
        int error;
        const char *now_name; // afterwards
        const char *current_ns;
        const char *onexec_after;
    };
    const row rows[] = {
        {"/ktd/parent", nullptr, nullptr, false, false, -EINVAL, "/ktd/parent", "root", "-"},
        {"/ktd/parent", nullptr, "/ktd/target", false, false, 0, "/ktd/target", "root", "-"},
        {"/ktd/parent", nullptr, "/ktd/target", false, true, 0, "/ktd/parent", "root", "-"},
        // Its own name, under a rule that grants it.
        {"/ktd/parent", nullptr, "/ktd/parent", false, false, 0, "/ktd/parent", "root", "-"},
        // Granted for the next exec only.
        {"/ktd/parent", nullptr, "/ktd/other", false, false, -EACCES, "/ktd/parent", "root", "-"},
        {"/ktd/parent", nullptr, "/ktd/other", true, false, 0, "/ktd/parent", "root", "/ktd/other"},
        {"/ktd/parent", nullptr, "/ktd/nohats", true, false, -EACCES, "/ktd/parent", "root", "-"},
        {"/ktd/parent", "ktdns", "/ktd/nsprof", false, false, 0, "/ktd/nsprof", "ktdns", "-"},
        {"/ktd/parent", "nons", "/ktd/nsprof", false, false, -ENOENT, "/ktd/parent", "root", "-"},
        {"/ktd/parent", nullptr, "/ktd/missing", false, false, -ENOENT, "/ktd/parent", "root", "-"},
        // Only a namespace, from an unconfined task: its "unconfined".
        {"unconfined", "ktdns", nullptr, false, false, 0, "unconfined", "ktdns", "-"},
        {"unconfined", nullptr, "/ktd/target", false, false, 0, "/ktd/target", "root", "-"},
    };
    for (const row &r : rows) {
        struct ozr_profile *self = loaded(r.self);
        KT_EXPECT(t, self != nullptr);
        if (!self)
            continue;
        {
            confined c(self);
            int rc = ozr_change_profile(r.ns, r.name, r.onexec, r.permtest);
            row_note("%s change_profile %s:%s onexec %d", r.self, r.ns ? r.ns : "", r.name ? r.name : "",
                       r.onexec);
            KT_EXPECT_EQ(t, rc, r.error);
            const struct ozr_profile *now = ozr_cred_cxt(current_cred())->profile;
            KT_EXPECT_STREQ(t, now->base.hname, r.now_name);
            KT_EXPECT_STREQ(t, now->ns->base.name, r.current_ns);
            KT_EXPECT_STREQ(t, onexec_name(), r.onexec_after);
        }
        ozr_put_profile(self);
    }
    // Complain mode learns a missing target as a null profile.
    struct ozr_profile *complain = loaded("/ktd/complain");
    if (complain) {
        confined c(complain);
        KT_EXPECT_EQ(t, ozr_change_profile(nullptr, "/ktd/missing", false, false), 0);
        KT_EXPECT(t, !strncmp(current_name(), "/ktd/complain//null-", 20));
    }
    ozr_put_profile(complain);
}

} // namespace

KTEST_SUITE(ostrand_domain, KTEST_CASE(attachment_search), KTEST_CASE(exec_transitions), KTEST_CASE(exec_onexec),
            KTEST_CASE(exec_without_rule), KTEST_CASE(exec_unconfined), KTEST_CASE(traced_changes), KTEST_CASE(exec_commit), KTEST_CASE(change_hat_moves),
            KTEST_CASE(change_hat_wrong_token), KTEST_CASE(no_new_privs_changes), KTEST_CASE(change_profile_cases));
