// Creating and releasing profile records.
//
// A profile owns its names, its automata (by reference), its x-table and
// its digest; it holds references on its parent, its namespace and its
// replacedby.  Its memory is released only after an RCU grace period, as
// readers walk profiles without references.
#include <tovix/ctype.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "include/ostrand.h"

namespace {

void free_policy_base(struct ozr_policy *policy)
{
    kfree(policy->hname);
    policy->hname = nullptr;
    policy->name = nullptr;
}

// The namespace whose count its unconfined profile carried.  That profile
// points at the namespace without a reference: detach it first.
void free_namespace(struct ozr_namespace *ns)
{
    free_policy_base(&ns->base);
    ozr_put_namespace(ns->parent);
    if (ns->unconfined) {
        ns->unconfined->ns = nullptr;
        ozr_free_profile(ns->unconfined);
    }
    memset(ns, 0, sizeof(*ns));
    kfree(ns);
}

void free_profile_rcu(struct callback_head *head)
{
    struct ozr_profile *p = container_of(head, struct ozr_profile, rcu);
    if ((p->flags & PFLAG_NS_COUNT) && p->ns)
        free_namespace(p->ns);
    else
        ozr_free_profile(p);
}

} // namespace

extern "C" {

struct ozr_profile *ozr_alloc_profile(const char *hname)
{
    auto *p = static_cast<struct ozr_profile *>(kzalloc(sizeof(struct ozr_profile), GFP_KERNEL_CTX));
    if (!p)
        return nullptr;
    p->replacedby = static_cast<struct ozr_replacedby *>(
        kzalloc(sizeof(struct ozr_replacedby), GFP_KERNEL_CTX));
    p->base.hname = kstrdup(hname, GFP_KERNEL_CTX);
    if (!p->replacedby || !p->base.hname) {
        kfree(p->replacedby);
        kfree(p->base.hname);
        kfree(p);
        return nullptr;
    }
    kref_init(&p->count);
    kref_init(&p->replacedby->count);
    INIT_LIST_HEAD(&p->base.list);
    INIT_LIST_HEAD(&p->base.profiles);

    char *h = p->base.hname;
    size_t len = strlen(h);
    while (len && isspace(static_cast<unsigned char>(h[len - 1])))
        h[--len] = '\0';
    char *last = h;
    for (char *sep = strstr(h, "//"); sep; sep = strstr(sep + 2, "//"))
        last = sep + 2;
    p->base.name = skip_spaces(last);
    return p;
}

void ozr_free_profile(struct ozr_profile *profile)
{
    if (!profile)
        return;
    free_policy_base(&profile->base);
    ozr_put_profile(profile->parent);
    ozr_put_namespace(profile->ns);
    kfree(profile->rename);
    ozr_put_dfa(profile->file.dfa);
    for (int i = 0; i < profile->file.trans.size; i++)
        kfree(profile->file.trans.table[i]);
    kfree(profile->file.trans.table);
    kfree(profile->dirname);
    ozr_put_dfa(profile->xmatch);
    ozr_put_dfa(profile->policy.dfa);
    ozr_put_replacedby(profile->replacedby);
    kfree(profile->hash);
    kfree(profile->attach);
    // Freed records are cleared: a stale reader sees no names or tables.
    memset(profile, 0, sizeof(*profile));
    kfree(profile);
}

void ozr_free_profile_kref(struct kref *kref)
{
    struct ozr_profile *p = container_of(kref, struct ozr_profile, count);
    call_rcu(&p->rcu, free_profile_rcu);
}

void ozr_free_replacedby_kref(struct kref *kref)
{
    struct ozr_replacedby *r = container_of(kref, struct ozr_replacedby, count);
    ozr_put_profile(r->profile);
    kfree(r);
}

} // extern "C"
