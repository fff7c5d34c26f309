// Ostrand's process attributes, in the boots with "security=ostrand": the
// texts read from "current", "prev" and "exec" as readers in different
// namespaces see them, and the write side's parser, its refusals and the
// commands it hands to change_hat and change_profile.
//
// Every case runs in the test task under a context of its own (profile,
// previous, onexec, token) and gives back the one it had.  The namespaces
// and profiles are built here and hang off the root namespace only by
// their parent pointers, except where a lookup must find them: then they
// are listed for the case and taken off again.
#include <initializer_list>

#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/ratelimit.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../../../security/ostrand/include/procattr.h"
#include "ostrand_ktest.h"

extern struct ratelimit_state printk_ratelimit_state;

namespace {

using ostrand_ktest::log_window;
using ostrand_ktest::logged;
using ostrand_ktest::make_profile;

// The current task's context replaced whole for a scope.
class with_context {
public:
    with_context(struct ozr_profile *profile, struct ozr_profile *previous = nullptr,
                 struct ozr_profile *onexec = nullptr, u64 token = 0)
    {
        ozr_dup_task_context(&saved_, ozr_cred_cxt(current_cred()));
        ok_ = install({profile, onexec, previous, token});
    }
    ~with_context()
    {
        install(saved_);
        ozr_put_profile(saved_.profile);
        ozr_put_profile(saved_.onexec);
        ozr_put_profile(saved_.previous);
    }
    bool ok() const { return ok_; }
    with_context(const with_context &) = delete;
    with_context &operator=(const with_context &) = delete;

private:
    static bool install(const struct ozr_task_cxt &want)
    {
        struct cred *c = prepare_creds();
        if (!c)
            return false;
        struct ozr_task_cxt *cxt = ozr_cred_cxt(c);
        struct ozr_profile *old[3] = {cxt->profile, cxt->onexec, cxt->previous};
        cxt->profile = ozr_get_profile(want.profile);
        cxt->onexec = ozr_get_profile(want.onexec);
        cxt->previous = ozr_get_profile(want.previous);
        cxt->token = want.token;
        for (struct ozr_profile *p : old)
            ozr_put_profile(p);
        commit_creds(c);
        return true;
    }

    struct ozr_task_cxt saved_ = {};
    bool ok_ = false;
};

// Declared first in a case, so that it goes last: waits until every
// profile the case let go of is freed.  A put from a credential's release
// runs an RCU grace period later and frees the profile one more period
// after that; later suites that count frees see none of this case's.
struct drained {
    ~drained()
    {
        rcu_barrier();
        rcu_barrier();
    }
};

// A namespace `name` below `parent`, with its parent reference; the
// caller's reference is the one returned.
struct ozr_namespace *make_ns(struct ozr_namespace *parent, const char *name)
{
    struct ozr_namespace *ns = alloc_namespace(parent->base.hname, name);
    if (ns)
        ns->parent = ozr_get_namespace(parent);
    return ns;
}

// A rule-less profile `hname` in `ns`.
struct ozr_profile *make_profile_in(struct ozr_namespace *ns, const char *hname, long mode)
{
    struct ozr_profile *p = ozr_alloc_profile(hname);
    if (p) {
        p->ns = ozr_get_namespace(ns);
        p->mode = mode;
    }
    return p;
}

// root, root//attr_kid, root//attr_kid//grand and root//attr_sib, with an
// enforcing, a complaining and a killing profile among them.
struct ns_fixture {
    struct ozr_namespace *kid = make_ns(root_ns, "attr_kid");
    struct ozr_namespace *sib = make_ns(root_ns, "attr_sib");
    struct ozr_namespace *grand = kid ? make_ns(kid, "grand") : nullptr;
    struct ozr_profile *top = make_profile("/attr/top", OSTRAND_ENFORCE);
    struct ozr_profile *in_kid = kid ? make_profile_in(kid, "/attr/kid", OSTRAND_COMPLAIN) : nullptr;
    struct ozr_profile *in_sib = sib ? make_profile_in(sib, "/attr/sib", OSTRAND_ENFORCE) : nullptr;
    struct ozr_profile *in_grand = grand ? make_profile_in(grand, "/attr/grand", OSTRAND_KILL) : nullptr;

    bool ok() const { return top && in_kid && in_sib && in_grand; }
    ~ns_fixture()
    {
        for (struct ozr_profile *p : {top, in_kid, in_sib, in_grand})
            ozr_put_profile(p);
        for (struct ozr_namespace *ns : {grand, sib, kid})
            ozr_put_namespace(ns);
    }
};

// The text ozr_getprocattr gives a reader confined by `viewer`, or its
// error as "error N".
void expect_format(ktest *t, int line, struct ozr_profile *viewer, struct ozr_profile *shown, const char *want)
{
    with_context as(viewer);
    if (!as.ok()) {
        ktest_fail(t, __FILE__, line, "no credentials");
        return;
    }
    char *text = nullptr;
    int len = ozr_getprocattr(shown, &text);
    char got[128];
    if (len < 0)
        snprintf(got, sizeof(got), "error %d", len);
    else
        snprintf(got, sizeof(got), "%s", text);
    if (strcmp(got, want) != 0)
        ktest_fail(t, __FILE__, line, "read \"%s\", expected \"%s\"", got, want);
    if (len >= 0 && static_cast<size_t>(len) != strlen(text))
        ktest_fail(t, __FILE__, line, "length %d for \"%s\"", len, text);
    kfree(text);
}

// Readers in every namespace of the fixture against profiles in every
// other: the mode only for confined profiles, the namespace prefix
// relative to the reader, nothing from outside the reader's subtree.
void formats_by_namespace(ktest *t)
{
    drained settle;
    ns_fixture f;
    if (!f.ok()) {
        KT_EXPECT(t, f.ok());
        return;
    }
    struct ozr_profile *root_unconfined = root_ns->unconfined;
    struct ozr_profile *kid_unconfined = f.kid->unconfined;
    const struct {
        struct ozr_profile *viewer, *shown;
        const char *want;
    } cases[] = {
        {root_unconfined, root_unconfined, "unconfined\n"},
        {root_unconfined, f.top, "/attr/top (enforce)\n"},
        {f.top, f.top, "/attr/top (enforce)\n"},
        {f.top, f.in_kid, ":attr_kid:///attr/kid (complain)\n"},
        {f.top, kid_unconfined, ":attr_kid://unconfined\n"},
        {f.top, f.in_grand, ":attr_kid//grand:///attr/grand (kill)\n"},
        {f.in_kid, f.in_grand, ":grand:///attr/grand (kill)\n"},
        {f.in_kid, f.in_kid, "/attr/kid (complain)\n"},
        {kid_unconfined, kid_unconfined, "unconfined\n"},
        // Upwards and sideways nothing is visible.
        {f.in_kid, f.top, "error -13"},
        {f.in_kid, root_unconfined, "error -13"},
        {f.in_grand, f.in_kid, "error -13"},
        {f.in_sib, f.in_kid, "error -13"},
        {f.in_kid, f.in_sib, "error -13"},
    };
    for (const auto &c : cases)
        expect_format(t, __LINE__, c.viewer, c.shown, c.want);
}

// Which attribute shows which field, the newest version of each, what an
// unset or unknown attribute gives, and that another task is read from its
// own credentials.
void attributes_read(ktest *t)
{
    drained settle;
    struct ozr_profile *parent = make_profile("/attr/parent", OSTRAND_COMPLAIN);
    struct ozr_profile *hat = make_profile("/attr/parent//hat", OSTRAND_ENFORCE);
    struct ozr_profile *next = make_profile("/attr/next", OSTRAND_KILL);
    struct ozr_profile *newer = make_profile("/attr/next.v2", OSTRAND_ENFORCE);
    if (!parent || !hat || !next || !newer) {
        KT_EXPECT(t, false);
    } else {
        struct {
            struct ozr_profile *previous, *onexec;
            const char *attr;
            const char *want;
        } cases[] = {
            {nullptr, nullptr, "current", "/attr/parent//hat (enforce)\n"},
            {nullptr, nullptr, "prev", "error -22"},
            {nullptr, nullptr, "exec", "error -22"},
            {parent, next, "prev", "/attr/parent (complain)\n"},
            {parent, next, "exec", "/attr/next (kill)\n"},
            {parent, next, "fscreate", "error -22"},
            {parent, next, "", "error -22"},
            {parent, next, "current ", "error -22"},
        };
        for (const auto &c : cases) {
            with_context as(hat, c.previous, c.onexec, 0x5eed);
            char *text = nullptr;
            int len = ostrand_getprocattr(current, const_cast<char *>(c.attr), &text);
            char got[128];
            if (len < 0)
                snprintf(got, sizeof(got), "error %d", len);
            else
                snprintf(got, sizeof(got), "%.*s", len, text);
            if (!as.ok() || strcmp(got, c.want) != 0)
                ktest_fail(t, __FILE__, __LINE__, "\"%s\": read \"%s\", expected \"%s\"", c.attr, got, c.want);
            kfree(text);
        }

        // A pending exec profile that was replaced meanwhile shows its
        // successor; the context itself is left alone.
        next->flags |= PFLAG_INVALID;
        rcu_assign_pointer(next->replacedby->profile, ozr_get_profile(newer));
        {
            with_context as(hat, parent, next, 0x5eed);
            char *text = nullptr;
            int len = ostrand_getprocattr(current, const_cast<char *>("exec"), &text);
            KT_EXPECT_EQ(t, len, static_cast<int>(strlen("/attr/next.v2 (enforce)\n")));
            KT_EXPECT_STREQ(t, text, "/attr/next.v2 (enforce)\n");
            KT_EXPECT(t, ozr_cred_cxt(current_cred())->onexec == next);
            kfree(text);

            // The boot's first task keeps the context start-up gave it,
            // whatever this task is confined by.
            text = nullptr;
            len = ostrand_getprocattr(&init_task, const_cast<char *>("current"), &text);
            KT_EXPECT_EQ(t, len, 11);
            KT_EXPECT_STREQ(t, text, "unconfined\n");
            kfree(text);
            KT_EXPECT_EQ(t, ostrand_getprocattr(&init_task, const_cast<char *>("prev"), &text), -EINVAL);
        }
    }
    for (struct ozr_profile *p : {parent, hat, next, newer})
        ozr_put_profile(p);
}

// A write as the proc file hands it over: the bytes in a page of their
// own, nothing promised after them.
struct page_write {
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
    ~page_write() { kfree(page); }
    int operator()(struct task_struct *task, const char *attr, const char *bytes, size_t size)
    {
        if (!page)
            return -ENOMEM;
        memset(page, 'Z', PAGE_SIZE);
        memcpy(page, bytes, size);
        return ostrand_setprocattr(task, const_cast<char *>(attr), page, size);
    }
};

#define BYTES(s) s, sizeof(s) - 1
// A write whose command succeeds answers with its whole size.
#define EXPECT_WRITTEN(t, attr, s) KT_EXPECT_EQ(t, write(current, attr, BYTES(s)), static_cast<int>(sizeof(s) - 1))

// Writes the parser refuses before any transition is tried: each with its
// error, and a record only for a command the attribute does not know
// (naming the attribute, against the writer's profile), and the messages
// of malformed change_hat arguments.
void write_refusals(ktest *t)
{
    drained settle;
    struct ozr_profile *writer = make_profile("/attr/writer", OSTRAND_ENFORCE);
    page_write write;
    if (!writer || !write.page) {
        KT_EXPECT(t, false);
        ozr_put_profile(writer);
        return;
    }
    const struct {
        const char *attr;
        const char *bytes;
        size_t size;
        int want;
        const char *logged; // NULL: no record and no message
    } cases[] = {
        {"current", BYTES(""), -EINVAL, nullptr},
        {"current", BYTES("changehat"), -EINVAL, nullptr},
        {"current", BYTES("changehat   \n"), -EINVAL, nullptr},
        {"current", BYTES("  changeprofile \t"), -EINVAL, nullptr},
        {"prev", BYTES("changehat 1^hat"), -EINVAL, nullptr},
        {"fscreate", BYTES("changeprofile /x"), -EINVAL, nullptr},
        {"current", BYTES("bogus /x"), -EINVAL,
         "ostrand=\"DENIED\" operation=\"setprocattr\" info=\"current\" error=-22 profile=\"/attr/writer\""},
        {"current", BYTES("exec /x"), -EINVAL,
         "ostrand=\"DENIED\" operation=\"setprocattr\" info=\"current\" error=-22 profile=\"/attr/writer\""},
        {"exec", BYTES("changeprofile /x"), -EINVAL,
         "ostrand=\"DENIED\" operation=\"setprocattr\" info=\"exec\" error=-22 profile=\"/attr/writer\""},
        {"exec", BYTES("changehat 1^x"), -EINVAL,
         "ostrand=\"DENIED\" operation=\"setprocattr\" info=\"exec\" error=-22 profile=\"/attr/writer\""},
        {"current", BYTES("changehat xyz^hat"), -EINVAL, "Ostrand: change_hat: Invalid input 'xyz^hat'"},
        {"current", BYTES("changehat ^hat"), -EINVAL, "Ostrand: change_hat: Invalid input '^hat'"},
        {"current", BYTES("changehat 1f hat"), -EINVAL, "Ostrand: change_hat: Invalid input '1f hat'"},
        {"current", BYTES("permhat 1f"), -EINVAL, "Ostrand: change_hat: Invalid input '1f'"},
        {"current", BYTES("changehat 0^"), -EINVAL, "Ostrand: change_hat: Invalid input, NULL hat and NULL magic"},
        {"current", BYTES("changehat 0^\n"), -EINVAL, "Ostrand: change_hat: Invalid input, NULL hat and NULL magic"},
        {"current", BYTES("changehat 00^\0"), -EINVAL, "Ostrand: change_hat: Invalid input, NULL hat and NULL magic"},
    };
    for (const auto &c : cases) {
        with_context as(writer);
        log_window log;
        int got = write(current, c.attr, c.bytes, c.size);
        const char *text = log.finish();
        if (!as.ok() || got != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s <- \"%.*s\": %d, expected %d", c.attr, static_cast<int>(c.size),
                       c.bytes, got, c.want);
        if (c.logged ? !logged(text, c.logged) : logged(text, "Ostrand") || logged(text, "ostrand="))
            ktest_fail(t, __FILE__, __LINE__, "%s <- \"%.*s\": logged \"%s\", expected \"%s\"", c.attr,
                       static_cast<int>(c.size), c.bytes, text, c.logged ? c.logged : "");
        // No refusal moved the writer anywhere.
        struct ozr_task_cxt *cxt = ozr_cred_cxt(current_cred());
        KT_EXPECT(t, cxt->profile == writer && !cxt->onexec && !cxt->previous);
    }

    // Only a task's own attributes are written; the page is not taken as
    // text when its last byte is used (there is no room for an end).
    {
        with_context as(writer);
        KT_EXPECT_EQ(t, write(&init_task, "current", BYTES("changehat 1^hat")), -EACCES);
        KT_EXPECT_EQ(t, write(&init_task, "exec", BYTES("exec /x")), -EACCES);
        memset(write.page, 'a', PAGE_SIZE);
        memcpy(write.page, "changehat 1^", 12);
        KT_EXPECT_EQ(t, ostrand_setprocattr(current, const_cast<char *>("current"), write.page, PAGE_SIZE), -EINVAL);
        KT_EXPECT_EQ(t, ostrand_setprocattr(current, const_cast<char *>("current"), write.page, 0), -EINVAL);
    }
    ozr_put_profile(writer);
}

// A profile with two hats listed as its children, for the cases that go
// through to change_hat.
struct hat_fixture {
    struct ozr_profile *parent = make_profile("/attr/hatted", OSTRAND_ENFORCE);
    struct ozr_profile *first = child("first");
    struct ozr_profile *second = child("second");

    struct ozr_profile *child(const char *name)
    {
        if (!parent)
            return nullptr;
        char hname[64];
        snprintf(hname, sizeof(hname), "%s//%s", parent->base.hname, name);
        struct ozr_profile *hat = make_profile(hname, OSTRAND_ENFORCE);
        if (!hat)
            return nullptr;
        hat->flags |= PFLAG_HAT;
        hat->parent = ozr_get_profile(parent);
        // The list's own reference.
        mutex_lock(&root_ns->lock);
        list_add_tail_rcu(&ozr_get_profile(hat)->base.list, &parent->base.profiles);
        mutex_unlock(&root_ns->lock);
        return hat;
    }
    bool ok() const { return parent && first && second; }
    ~hat_fixture()
    {
        for (struct ozr_profile *hat : {first, second}) {
            if (!hat)
                continue;
            mutex_lock(&root_ns->lock);
            list_del_rcu(&hat->base.list);
            mutex_unlock(&root_ns->lock);
            synchronize_rcu();
            ozr_put_profile(hat);
            ozr_put_profile(hat);
        }
        ozr_put_profile(parent);
    }
};

// Written hat commands reach change_hat with their token and names: the
// names split by NUL bytes are tried in order, a token with no names
// returns, permhat only asks, and the write's whole size is the answer.
void hat_commands(ktest *t)
{
    drained settle;
    hat_fixture f;
    page_write write;
    if (!f.ok() || !write.page) {
        KT_EXPECT(t, false);
        return;
    }
    with_context as(f.parent);
    KT_EXPECT(t, as.ok());
    auto cxt = [] { return ozr_cred_cxt(current_cred()); };

    EXPECT_WRITTEN(t, "current", "permhat 1f^missing\0second");
    KT_EXPECT(t, cxt()->profile == f.parent && !cxt()->previous);

    EXPECT_WRITTEN(t, "current", "changehat 1f^missing\0second\0first\n");
    KT_EXPECT(t, cxt()->profile == f.second);
    KT_EXPECT(t, cxt()->previous == f.parent);
    KT_EXPECT_EQ(t, cxt()->token, 0x1f);

    // Between siblings with the same token, then out again.
    EXPECT_WRITTEN(t, "current", "changehat 1F^first");
    KT_EXPECT(t, cxt()->profile == f.first && cxt()->previous == f.parent);
    {
        char *text = nullptr;
        KT_EXPECT_EQ(t, ostrand_getprocattr(current, const_cast<char *>("prev"), &text),
                     static_cast<int>(strlen("/attr/hatted (enforce)\n")));
        KT_EXPECT_STREQ(t, text, "/attr/hatted (enforce)\n");
        kfree(text);
    }
    EXPECT_WRITTEN(t, "current", "changehat 1f^\n");
    KT_EXPECT(t, cxt()->profile == f.parent && !cxt()->previous && cxt()->token == 0);

    // Names the profile does not have: the error of change_hat, unchanged.
    KT_EXPECT_EQ(t, write(current, "current", BYTES("changehat 2^none\0other")), -ENOENT);
    KT_EXPECT(t, cxt()->profile == f.parent);
}

// Written profile commands reach change_profile: "changeprofile" at once,
// "exec" for the next exec, "permprofile" not at all; a namespace prefix
// names a child namespace of the writer's.
void profile_commands(ktest *t)
{
    drained settle;
    page_write write;
    struct ozr_namespace *kid = make_ns(root_ns, "attr_cp");
    if (!write.page || !kid) {
        KT_EXPECT(t, false);
        ozr_put_namespace(kid);
        return;
    }
    mutex_lock(&root_ns->lock);
    list_add_rcu(&ozr_get_namespace(kid)->base.list, &root_ns->sub_ns);
    mutex_unlock(&root_ns->lock);
    {
        with_context as(root_ns->unconfined);
        auto cxt = [] { return ozr_cred_cxt(current_cred()); };
        char *text = nullptr;

        EXPECT_WRITTEN(t, "exec", "exec :attr_cp://unconfined\n");
        KT_EXPECT(t, cxt()->onexec == kid->unconfined && cxt()->profile == root_ns->unconfined);
        KT_EXPECT_EQ(t, ostrand_getprocattr(current, const_cast<char *>("exec"), &text),
                     static_cast<int>(strlen(":attr_cp://unconfined\n")));
        KT_EXPECT_STREQ(t, text, ":attr_cp://unconfined\n");
        kfree(text);

        EXPECT_WRITTEN(t, "current", "permprofile :attr_cp:");
        KT_EXPECT(t, cxt()->profile == root_ns->unconfined);
        KT_EXPECT_EQ(t, write(current, "current", BYTES("changeprofile :attr_missing:")), -ENOENT);

        // Into the child namespace: the reader is now there itself.
        EXPECT_WRITTEN(t, "current", "changeprofile :attr_cp:\0");
        KT_EXPECT(t, cxt()->profile == kid->unconfined);
        text = nullptr;
        KT_EXPECT_EQ(t, ostrand_getprocattr(current, const_cast<char *>("current"), &text), 11);
        KT_EXPECT_STREQ(t, text, "unconfined\n");
        kfree(text);
    }
    mutex_lock(&root_ns->lock);
    list_del_rcu(&kid->base.list);
    mutex_unlock(&root_ns->lock);
    synchronize_rcu();
    ozr_put_namespace(kid);
    ozr_put_namespace(kid);
}

} // namespace

KTEST_SUITE(ostrand_attr, KTEST_CASE(formats_by_namespace), KTEST_CASE(attributes_read),
            KTEST_CASE(write_refusals), KTEST_CASE(hat_commands), KTEST_CASE(profile_commands));
