// The policy tree as the task that manages it sees it: the record each
// load, replacement, removal and refusal writes, and a task confined by a
// profile reaching its successor (or unconfined) at its next refreshing
// reading.  Needs the module's audit records and task contexts.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/ratelimit.h>
#include <tovix/string.h>

#include "../../../security/ostrand/include/audit.h"
#include "../../../security/ostrand/include/context.h"
#include "../../../security/ostrand/include/ostrand.h"
#include "../../../security/ostrand/include/params.h"
#include "../../../security/ostrand/include/policy.h"
#include "ostrand_ktest.h"
#include "policy_ktest.h"

extern struct ratelimit_state printk_ratelimit_state;

namespace {

using namespace ostrand_policy_ktest;
using ostrand_ktest::log_window;
using ostrand_ktest::confined;
using ostrand_ktest::logged;

// A refusal of the current task's policy management without CAP_MAC_ADMIN.
bool manage_without_mac_admin(int op)
{
    struct cred *weak = prepare_creds();
    if (!weak)
        return true;
    cap_lower(weak->cap_effective, CAP_MAC_ADMIN);
    const struct cred *old = override_creds(weak);
    bool allowed = ozr_may_manage_policy(op);
    revert_creds(old);
    put_cred(weak);
    return allowed;
}

// Each way a load, removal or management check fails, with the record it
// writes.
void refusal_records(ktest *t)
{
    {
        stream s("t_rec", {{"/p", 0, false, nullptr}});
        KT_EXPECT_EQ(t, load(s, true), s.size());
    }
    enum action { LOCKED, NOT_ADMIN, LOAD, REPLACE, REMOVE };
    struct {
        action what;
        const char *arg;        // profile name or removal text
        ssize_t error;          // 0 for the management checks' refusal
        const char *fields;     // prefix fields in their order
        const char *name;       // " name=" field, or NULL
    } const cases[] = {
        {LOCKED, nullptr, 0,
         "ostrand=\"STATUS\" operation=\"profile_load\" info=\"policy_locked\" error=-13", nullptr},
        {NOT_ADMIN, nullptr, 0,
         "ostrand=\"STATUS\" operation=\"profile_load\" info=\"not policy admin\" error=-13", nullptr},
        {LOAD, "/p", -EEXIST,
         "ostrand=\"STATUS\" operation=\"profile_replace\" info=\"profile can not be replaced\" error=-17",
         " name=\"/p\""},
        {REPLACE, "unconfined", -EPERM,
         "operation=\"profile_replace\" info=\"profile can not be replaced\" error=-1", " name=\"unconfined\""},
        {LOAD, "/r//c", -ENOENT, "operation=\"profile_replace\" info=\"parent does not exist\" error=-2",
         " name=\"/r//c\""},
        {REMOVE, ":none:/x", -ENOENT,
         "operation=\"profile_remove\" info=\"namespace does not exist\" error=-2", " name=\"/x\""},
        {REMOVE, ":t_rec:/none", -ENOENT,
         "operation=\"profile_remove\" info=\"profile does not exist\" error=-2", " name=\"/none\""},
        {REMOVE, "", -ENOENT, "operation=\"profile_remove\" info=\"no profile specified\" error=-2", nullptr},
    };
    for (const auto &c : cases) {
        log_window cap;
        ssize_t got = 0;
        switch (c.what) {
        case LOCKED:
            ostrand_lock_policy = true;
            got = ozr_may_manage_policy(OP_PROF_LOAD) ? 1 : 0;
            ostrand_lock_policy = false;
            break;
        case NOT_ADMIN:
            got = manage_without_mac_admin(OP_PROF_LOAD) ? 1 : 0;
            break;
        case LOAD:
        case REPLACE: {
            stream s("t_rec", {{c.arg, 1, false, nullptr}});
            got = load(s, c.what == LOAD);
            break;
        }
        case REMOVE:
            got = remove_text(c.arg);
            break;
        }
        const char *log = cap.finish();
        KT_EXPECT_EQ(t, got, c.error);
        if (!logged(log, c.fields))
            ktest_fail(t, __FILE__, __LINE__, "no \"%s\" in: %s", c.fields, log);
        if (c.name && !logged(log, c.name))
            ktest_fail(t, __FILE__, __LINE__, "no \"%s\" in: %s", c.name, log);
    }
    KT_EXPECT(t, removed(":t_rec"));
}

// What a successful load, replacement and removal record: the new
// profile's own name, and the removed one's full name.
void change_records(ktest *t)
{
    struct {
        const char *text; // a load when it starts with '/', else a removal
        bool replace;
        const char *record;
    } const steps[] = {
        {"/p", false, "operation=\"profile_load\" name=\"/p\""},
        {"/p//h", false, "operation=\"profile_load\" name=\"h\""},
        {"/p", true, "operation=\"profile_replace\" name=\"/p\""},
        {":t_chg:/p//h", false, "operation=\"profile_remove\" name=\"/p//h\""},
        {":t_chg", false, "operation=\"profile_remove\" pid="},
    };
    for (const auto &step : steps) {
        log_window cap;
        if (step.text[0] == '/') {
            stream s("t_chg", {{step.text, 0, false, nullptr}});
            KT_EXPECT_EQ(t, load(s, !step.replace), s.size());
        } else {
            KT_EXPECT(t, removed(step.text));
        }
        const char *log = cap.finish();
        if (!logged(log, step.record))
            ktest_fail(t, __FILE__, __LINE__, "no \"%s\" in: %s", step.record, log);
        KT_EXPECT(t, logged(log, "ostrand=\"STATUS\""));
        KT_EXPECT(t, !logged(log, " info="));
    }
}

// A stream the unpacker refuses writes its record through the loader:
// the profile it was reading and where it stopped.
void unpack_refusal_record(ktest *t)
{
    stream s(nullptr, {{"/cut", 0, false, nullptr}});
    log_window cap;
    // Without its final STRUCTEND.
    KT_EXPECT_EQ(t, ozr_replace_profiles(s.data(), s.size() - 1, true), -EPROTO);
    const char *log = cap.finish();
    KT_EXPECT(t, logged(log, "info=\"failed to unpack profile\" error=-71"));
    KT_EXPECT(t, logged(log, " name=\"/cut\" offset="));
    prof_ref cut(root_ns, "/cut");
    KT_EXPECT(t, !cut.p);
}

int remove_in_thread(void *text) { return static_cast<int>(remove_text(static_cast<const char *>(text))); }

// A confined task keeps its profile until its next refreshing reading,
// which moves it to the replacement, to the namespace's unconfined profile
// after a removal, and to the parent namespace's once its namespace goes.
void holders_follow_at_refresh(ktest *t)
{
    settle();
    int before = freed();
    {
        stream s("t_hold", {{"/p", 0, false, nullptr}});
        KT_EXPECT_EQ(t, load(s, true), s.size());
    }
    {
        ns_ref ns("t_hold");
        prof_ref p(ns.ns, "/p");
        KT_EXPECT(t, p.p);
        if (!p.p)
            return;
        {
            confined c(p.p);
            KT_EXPECT(t, c.ok());
            KT_EXPECT(t, ozr_current_profile() == p.p);
            // The task's namespace is now t_hold: a stream naming none
            // goes there.
            stream r(nullptr, {{"/p", 1, false, nullptr}});
            KT_EXPECT_EQ(t, load(r, false), r.size());
            KT_EXPECT(t, __ozr_current_profile() == p.p);
            struct ozr_profile *now = ozr_current_profile();
            KT_EXPECT(t, now != p.p);
            KT_EXPECT_EQ(t, now->mode, OSTRAND_COMPLAIN);
            KT_EXPECT(t, now->ns == ns.ns);

            KT_EXPECT(t, removed("/p"));
            KT_EXPECT(t, ozr_current_profile() == ns.ns->unconfined);
        }
        {
            confined c(ns.ns->unconfined);
            KT_EXPECT(t, c.ok());
            // Removed from the root namespace, by a task standing there.
            char text[] = ":t_hold";
            KT_EXPECT_EQ(t, ostrand_ktest::run_in_thread(remove_in_thread, text), 7);
            KT_EXPECT(t, ozr_current_profile() == root_ns->unconfined);
        }
        KT_EXPECT(t, ozr_current_profile() == root_ns->unconfined);
    }
    settle();
    // The namespace's unconfined profile and both versions of /p.
    KT_EXPECT_EQ(t, freed() - before, 3);
}

} // namespace

KTEST_SUITE(ostrand_policy_records, KTEST_CASE(refusal_records), KTEST_CASE(change_records),
            KTEST_CASE(unpack_refusal_record), KTEST_CASE(holders_follow_at_refresh));
