// The policy tree through its own entry points: streams built here are
// installed with ozr_replace_profiles and taken away with
// ozr_remove_profiles, and the tree, the replacedby links and the
// freed-record count are read back.
//
// Every case works in a namespace of its own, named in its streams, and
// removes it at the end; the count of freed profile records then shows
// that every reference the tree took was dropped.
#include <tovix/atomic.h>
#include <tovix/capability.h>
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/kthread.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/string.h>

#include "../../../security/ostrand/include/audit.h"
#include "../../../security/ostrand/include/domain.h"
#include "../../../security/ostrand/include/ostrand.h"
#include "../../../security/ostrand/include/params.h"
#include "../../../security/ostrand/include/policy.h"
#include "policy_ktest.h"

namespace {

using namespace ostrand_policy_ktest;

// ------------------------------------------------------------ cases

// A load naming a namespace makes it below the loader's; removing ":ns"
// takes it with its profiles, sends the holders of its profiles to its
// unconfined profile and those of that to the parent's, and frees every
// record once the holders let go.
void namespace_lifetime(ktest *t)
{
    settle();
    int before = freed();
    {
        stream s("t_ns", {{"/p", 0, false, nullptr}, {"/p//h", 0, true, nullptr}});
        KT_EXPECT(t, s.ok());
        KT_EXPECT_EQ(t, load(s, true), s.size());
    }
    ns_ref ns("t_ns");
    KT_EXPECT(t, ns.ns);
    if (!ns.ns)
        return;
    KT_EXPECT_STREQ(t, ns.ns->base.hname, "root//t_ns");
    KT_EXPECT_STREQ(t, ns.ns->base.name, "t_ns");
    KT_EXPECT(t, ns.ns->parent == root_ns);
    KT_EXPECT_EQ(t, ns.ns->unconfined->flags, PFLAG_IX_ON_NAME_ERROR | PFLAG_IMMUTABLE | PFLAG_NS_COUNT);
    KT_EXPECT_EQ(t, ns.ns->unconfined->mode, OSTRAND_UNCONFINED);
    KT_EXPECT_STREQ(t, ozr_ns_name(root_ns, ns.ns), "t_ns");
    KT_EXPECT_STREQ(t, ozr_ns_name(ns.ns, ns.ns), "");
    KT_EXPECT_STREQ(t, ozr_ns_name(ns.ns, root_ns), "---");
    KT_EXPECT(t, ozr_ns_visible(root_ns, ns.ns));
    KT_EXPECT(t, !ozr_ns_visible(ns.ns, root_ns));

    {
        prof_ref p(ns.ns, "/p"), h(ns.ns, "/p//h");
        prof_ref unconfined(ns.ns, "unconfined");
        KT_EXPECT(t, p.p && h.p);
        if (!p.p || !h.p)
            return;
        KT_EXPECT(t, unconfined.p == ns.ns->unconfined);
        KT_EXPECT(t, h.p->parent == p.p);
        KT_EXPECT(t, h.p->flags & PFLAG_HAT);
        KT_EXPECT(t, h.p->ns == ns.ns);
        KT_EXPECT(t, successor(p.p) == p.p);
        // The root namespace does not see the profiles of its children by
        // their plain names.
        prof_ref from_root(root_ns, "/p");
        KT_EXPECT(t, !from_root.p);

        KT_EXPECT(t, removed(":t_ns"));
        ns_ref gone("t_ns");
        KT_EXPECT(t, !gone.ns);
        KT_EXPECT(t, p.p->flags & PFLAG_INVALID);
        KT_EXPECT(t, h.p->flags & PFLAG_INVALID);
        KT_EXPECT(t, successor(p.p) == ns.ns->unconfined);
        KT_EXPECT(t, successor(h.p) == ns.ns->unconfined);
        KT_EXPECT(t, ns.ns->unconfined->flags & PFLAG_INVALID);
        KT_EXPECT(t, successor(ns.ns->unconfined) == root_ns->unconfined);
        KT_EXPECT(t, list_empty(&ns.ns->base.profiles));
    }
    KT_EXPECT_EQ(t, remove_text(":t_ns"), -ENOENT);
    KT_EXPECT_EQ(t, remove_text(":t_ns:"), -ENOENT);
    ozr_put_namespace(ns.ns);
    ns.ns = nullptr;
    settle();
    // Its unconfined profile, /p and /p//h.
    KT_EXPECT_EQ(t, freed() - before, 3);
}

// A child found among the load's own entries, before or after it; without
// it the load fails and installs nothing.
void parent_in_same_load(ktest *t)
{
    settle();
    int before = freed();
    {
        stream s("t_par", {{"/q//c", 0, false, nullptr}, {"/q", 0, false, nullptr},
                           {"/q//c//d", 1, false, nullptr}});
        KT_EXPECT_EQ(t, load(s, true), s.size());
    }
    {
        ns_ref ns("t_par");
        prof_ref q(ns.ns, "/q"), c(ns.ns, "/q//c"), d(ns.ns, "/q//c//d");
        KT_EXPECT(t, q.p && c.p && d.p);
        if (!q.p || !c.p || !d.p)
            return;
        KT_EXPECT(t, c.p->parent == q.p);
        KT_EXPECT(t, d.p->parent == c.p);
        KT_EXPECT_EQ(t, count_children(q.p), 1);
        KT_EXPECT_EQ(t, d.p->mode, OSTRAND_COMPLAIN);

        // The child alone, its parent nowhere.
        stream orphan("t_par", {{"/r//c", 0, false, nullptr}});
        KT_EXPECT_EQ(t, load(orphan, true), -ENOENT);
        prof_ref rc(ns.ns, "/r//c");
        KT_EXPECT(t, !rc.p);
        // A parent name that is only the start of a profile's name.
        stream prefix("t_par", {{"/q//cx//e", 0, false, nullptr}});
        KT_EXPECT_EQ(t, load(prefix, true), -ENOENT);
        KT_EXPECT_EQ(t, count_children(c.p), 1);
    }
    KT_EXPECT(t, removed(":t_par"));
    settle();
    // The namespace's four, and the two refused ones.
    KT_EXPECT_EQ(t, freed() - before, 6);
}

// ".replace" puts the new profile in the old one's place: the old x is
// replaced by the new x, the old y (which the new profile lacks) moves to
// the new profile, and holders of either old one reach its successor.
void replace_moves_children(ktest *t)
{
    settle();
    int before = freed();
    {
        stream s("t_rep", {{"/p", 0, false, nullptr}, {"/p//x", 0, true, nullptr},
                           {"/p//y", 0, true, nullptr}});
        KT_EXPECT_EQ(t, load(s, true), s.size());
    }
    {
        ns_ref ns("t_rep");
        prof_ref old_p(ns.ns, "/p"), old_x(ns.ns, "/p//x"), old_y(ns.ns, "/p//y");
        KT_EXPECT(t, old_p.p && old_x.p && old_y.p);
        if (!old_p.p || !old_x.p || !old_y.p)
            return;
        struct ozr_replacedby *shared = old_p.p->replacedby;

        stream r("t_rep", {{"/p", 1, false, nullptr}, {"/p//x", 1, true, nullptr}});
        KT_EXPECT_EQ(t, load(r, false), r.size());

        prof_ref p(ns.ns, "/p"), x(ns.ns, "/p//x"), y(ns.ns, "/p//y");
        KT_EXPECT(t, p.p && p.p != old_p.p);
        KT_EXPECT(t, x.p && x.p != old_x.p);
        KT_EXPECT(t, y.p == old_y.p);
        if (!p.p || !x.p)
            return;
        KT_EXPECT_EQ(t, p.p->mode, OSTRAND_COMPLAIN);
        KT_EXPECT_EQ(t, x.p->mode, OSTRAND_COMPLAIN);
        KT_EXPECT(t, old_p.p->flags & PFLAG_INVALID);
        KT_EXPECT(t, old_x.p->flags & PFLAG_INVALID);
        KT_EXPECT(t, !(old_y.p->flags & PFLAG_INVALID));
        // One identity: the old and new profile share the record that
        // names the newest.
        KT_EXPECT(t, p.p->replacedby == shared);
        KT_EXPECT(t, successor(old_p.p) == p.p);
        KT_EXPECT(t, successor(old_x.p) == x.p);
        KT_EXPECT(t, x.p->parent == p.p);
        KT_EXPECT(t, old_y.p->parent == p.p);
        KT_EXPECT_EQ(t, count_children(p.p), 2);
        KT_EXPECT_EQ(t, count_children(old_p.p), 0);
        struct ozr_profile *found_y = ozr_find_child(p.p, "y");
        KT_EXPECT(t, found_y == old_y.p);
        ozr_put_profile(found_y);

        // A second replacement reaches the holders of the first version
        // through the same record.
        stream r2("t_rep", {{"/p", 2, false, nullptr}});
        KT_EXPECT_EQ(t, load(r2, false), r2.size());
        KT_EXPECT(t, successor(old_p.p) == successor(p.p));
        KT_EXPECT_EQ(t, successor(old_p.p)->mode, OSTRAND_KILL);
        KT_EXPECT_EQ(t, count_children(successor(p.p)), 2);
    }
    KT_EXPECT(t, removed(":t_rep"));
    settle();
    // The unconfined, three versions of /p, two of x, one y.
    KT_EXPECT_EQ(t, freed() - before, 7);
}

// A rename: the new profile takes the place of the one it names, whose
// holders follow it.
void rename_takes_place(ktest *t)
{
    settle();
    int before = freed();
    {
        stream s("t_ren", {{"/a", 0, false, nullptr}});
        KT_EXPECT_EQ(t, load(s, true), s.size());
    }
    {
        ns_ref ns("t_ren");
        prof_ref a(ns.ns, "/a");
        KT_EXPECT(t, a.p);
        if (!a.p)
            return;
        stream r("t_ren", {{"/b", 1, false, "/a"}});
        KT_EXPECT_EQ(t, load(r, false), r.size());
        prof_ref gone(ns.ns, "/a"), b(ns.ns, "/b");
        KT_EXPECT(t, !gone.p);
        KT_EXPECT(t, b.p);
        KT_EXPECT(t, a.p->flags & PFLAG_INVALID);
        KT_EXPECT(t, successor(a.p) == b.p);
        KT_EXPECT(t, b.p && successor(b.p) == b.p);
        if (!b.p)
            return;

        // Replacing one profile and renaming another at once: both
        // identities lead to the new profile.
        // Each has a hat "w": the renamed one's is replaced by the other's.
        stream c("t_ren", {{"/c", 0, false, nullptr}, {"/c//w", 0, true, nullptr}, {"/b//w", 0, true, nullptr}});
        KT_EXPECT_EQ(t, load(c, true), c.size());
        prof_ref old_c(ns.ns, "/c"), cw(ns.ns, "/c//w"), bw(ns.ns, "/b//w");
        KT_EXPECT(t, old_c.p && cw.p && bw.p);
        if (!old_c.p || !cw.p || !bw.p)
            return;
        stream both("t_ren", {{"/c", 2, false, "/b"}});
        KT_EXPECT_EQ(t, load(both, false), both.size());
        prof_ref new_c(ns.ns, "/c"), gone_b(ns.ns, "/b"), w(ns.ns, "/c//w");
        KT_EXPECT(t, new_c.p && new_c.p != old_c.p);
        KT_EXPECT(t, !gone_b.p);
        KT_EXPECT(t, successor(old_c.p) == new_c.p);
        KT_EXPECT(t, successor(b.p) == new_c.p);
        KT_EXPECT(t, w.p == cw.p && cw.p->parent == new_c.p);
        KT_EXPECT(t, bw.p->flags & PFLAG_INVALID);
        KT_EXPECT(t, successor(bw.p) == cw.p);
        KT_EXPECT(t, new_c.p && count_children(new_c.p) == 1);
        // /a's holders go by way of /b.
        KT_EXPECT(t, successor(a.p) == b.p && successor(successor(a.p)) == new_c.p);
        KT_EXPECT(t, b.p->flags & PFLAG_INVALID);
    }
    KT_EXPECT(t, removed(":t_ren"));
    settle();
    // The unconfined, /a, /b, /b//w, two versions of /c and /c//w.
    KT_EXPECT_EQ(t, freed() - before, 7);
}

// Loads that must change nothing, each with its error.
void refused_loads(ktest *t)
{
    settle();
    int before = freed();
    {
        stream s("t_ref", {{"/p", 0, false, nullptr}});
        KT_EXPECT_EQ(t, load(s, true), s.size());
    }
    ns_ref ns("t_ref");
    prof_ref p(ns.ns, "/p");
    KT_EXPECT(t, p.p);
    if (!p.p)
        return;
    struct {
        prof_def def;
        bool noreplace;
        ssize_t error;
    } const cases[] = {
        {{"/p", 1, false, nullptr}, true, -EEXIST},       // .load of an installed one
        {{"unconfined", 1, false, nullptr}, false, -EPERM}, // the namespace's own
        {{"/n", 1, false, "/p"}, true, -EEXIST},           // a rename through .load
        {{"/n", 1, false, "unconfined"}, false, -EPERM},
        {{"/n//c//d", 0, false, nullptr}, false, -ENOENT},
    };
    int refused = 0;
    // One name twice in one stream, new or installed.
    for (const char *twice : {"/q", "/p"}) {
        stream s("t_ref", {{twice, 0, false, nullptr}, {twice, 1, false, nullptr}});
        KT_EXPECT_EQ(t, load(s, false), -EEXIST);
        refused += 2;
        prof_ref q(ns.ns, "/q"), now(ns.ns, "/p");
        KT_EXPECT(t, !q.p && now.p == p.p);
    }
    for (const auto &c : cases) {
        // A profile before the refused one goes too.
        stream s("t_ref", {{"/first", 0, false, nullptr}, c.def});
        KT_EXPECT_EQ(t, load(s, c.noreplace), c.error);
        refused += 2;
        prof_ref first(ns.ns, "/first"), now(ns.ns, "/p");
        KT_EXPECT(t, !first.p);
        KT_EXPECT(t, now.p == p.p);
    }
    KT_EXPECT_EQ(t, p.p->mode, OSTRAND_ENFORCE);
    KT_EXPECT(t, !(p.p->flags & PFLAG_INVALID));
    KT_EXPECT(t, !(ns.ns->unconfined->flags & PFLAG_INVALID));

    // An immutable profile cannot be replaced either way.
    p.p->flags |= PFLAG_IMMUTABLE;
    stream imm("t_ref", {{"/p", 1, false, nullptr}});
    KT_EXPECT_EQ(t, load(imm, false), -EPERM);
    KT_EXPECT_EQ(t, load(imm, true), -EPERM);
    refused += 2;
    p.p->flags &= ~PFLAG_IMMUTABLE;

    ozr_put_profile(p.p);
    p.p = nullptr;
    ozr_put_namespace(ns.ns);
    ns.ns = nullptr;
    KT_EXPECT(t, removed(":t_ref"));
    settle();
    KT_EXPECT_EQ(t, freed() - before, 2 + refused);
}

// Null profiles are numbered per namespace from 1, in hexadecimal, listed
// under their parent until it goes.
void null_profiles(ktest *t)
{
    settle();
    int before = freed();
    {
        stream s("t_null", {{"/p", 0, false, nullptr}, {"/p//h", 0, true, nullptr}});
        KT_EXPECT_EQ(t, load(s, true), s.size());
    }
    {
        ns_ref ns("t_null");
        prof_ref p(ns.ns, "/p"), h(ns.ns, "/p//h");
        KT_EXPECT(t, p.p && h.p);
        if (!p.p || !h.p)
            return;
        static const char *const names[] = {
            "/p//null-1", "/p//h//null-2", "/p//null-3", "/p//null-4", "/p//null-5",
            "/p//null-6", "/p//null-7",    "/p//null-8", "/p//null-9", "/p//null-a",
        };
        for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
            bool on_hat = i == 1;
            struct ozr_profile *n = ozr_new_null_profile(on_hat ? h.p : p.p, on_hat);
            KT_EXPECT(t, n);
            if (!n)
                continue;
            KT_EXPECT_STREQ(t, n->base.hname, names[i]);
            KT_EXPECT_EQ(t, n->mode, OSTRAND_COMPLAIN);
            KT_EXPECT_EQ(t, n->flags, PFLAG_NULL | (on_hat ? long{PFLAG_HAT} : 0L));
            KT_EXPECT(t, !n->file.dfa && !n->xmatch && !n->policy.dfa);
            KT_EXPECT(t, n->parent == (on_hat ? h.p : p.p));
            prof_ref found(ns.ns, names[i]);
            KT_EXPECT(t, found.p == n);
            ozr_put_profile(n);
        }
        KT_EXPECT_EQ(t, count_children(p.p), 10);
        KT_EXPECT_EQ(t, count_children(h.p), 1);
        // Tasks that run unconfined get theirs under the unconfined
        // profile; the namespace's removal takes them too.
        struct ozr_profile *n = ozr_new_null_profile(ns.ns->unconfined, 0);
        KT_EXPECT(t, n);
        if (n)
            KT_EXPECT_STREQ(t, n->base.hname, "unconfined//null-b");
        ozr_put_profile(n);

        // A parent already replaced gets a null profile nobody lists.
        stream r("t_null", {{"/p", 1, false, nullptr}});
        KT_EXPECT_EQ(t, load(r, false), r.size());
        struct ozr_profile *late = ozr_new_null_profile(p.p, 0);
        KT_EXPECT(t, late);
        if (late) {
            KT_EXPECT_STREQ(t, late->base.hname, "/p//null-c");
            prof_ref found(ns.ns, "/p//null-c");
            KT_EXPECT(t, !found.p);
            ozr_put_profile(late);
        }
    }
    // The numbers are the namespace's: another one starts at 1.
    {
        stream s("t_null2", {{"/z", 0, false, nullptr}});
        KT_EXPECT_EQ(t, load(s, true), s.size());
        ns_ref ns("t_null2");
        prof_ref z(ns.ns, "/z");
        struct ozr_profile *n = z.p ? ozr_new_null_profile(z.p, 0) : nullptr;
        KT_EXPECT(t, n);
        if (n)
            KT_EXPECT_STREQ(t, n->base.hname, "/z//null-1");
        ozr_put_profile(n);
    }
    KT_EXPECT(t, removed(":t_null"));
    KT_EXPECT(t, removed(":t_null2"));
    settle();
    // t_null: unconfined, two /p, /p//h, eleven listed nulls, the late
    // one; t_null2: unconfined, /z and its null profile.
    KT_EXPECT_EQ(t, freed() - before, 19);
}

// Removing a profile takes its children with it and points every holder
// at the namespace's unconfined profile.
void remove_profile_to_unconfined(ktest *t)
{
    settle();
    int before = freed();
    {
        stream s("t_rm", {{"/p", 0, false, nullptr}, {"/p//h", 0, true, nullptr},
                          {"/other", 0, false, nullptr}});
        KT_EXPECT_EQ(t, load(s, true), s.size());
    }
    {
        ns_ref ns("t_rm");
        prof_ref p(ns.ns, "/p"), h(ns.ns, "/p//h"), other(ns.ns, "/other");
        KT_EXPECT(t, p.p && h.p && other.p);
        if (!p.p || !h.p || !other.p)
            return;
        KT_EXPECT(t, removed(":t_rm:/p"));
        KT_EXPECT(t, p.p->flags & PFLAG_INVALID);
        KT_EXPECT(t, h.p->flags & PFLAG_INVALID);
        KT_EXPECT(t, successor(p.p) == ns.ns->unconfined);
        KT_EXPECT(t, successor(h.p) == ns.ns->unconfined);
        KT_EXPECT(t, !(other.p->flags & PFLAG_INVALID));
        prof_ref gone(ns.ns, "/p"), gone_h(ns.ns, "/p//h");
        KT_EXPECT(t, !gone.p && !gone_h.p);
        KT_EXPECT_EQ(t, remove_text(":t_rm://other//x"), -ENOENT);
        KT_EXPECT_EQ(t, remove_text(":t_rm:/p"), -ENOENT);
        // A "//" right after the namespace's colon is skipped.
        KT_EXPECT(t, removed(":t_rm:///other"));
        KT_EXPECT(t, other.p->flags & PFLAG_INVALID);
        KT_EXPECT(t, list_empty(&ns.ns->base.profiles));
    }
    KT_EXPECT(t, removed(":t_rm"));
    settle();
    KT_EXPECT_EQ(t, freed() - before, 4);
}

// Texts ".remove" refuses, and nothing is removed.
void refused_removals(ktest *t)
{
    static const char *const texts[] = {
        "", ":", ":none", ":none:/p", "/not-loaded", "unconfined//x",
    };
    for (const char *text : texts)
        KT_EXPECT_EQ(t, remove_text(text), -ENOENT);
    KT_EXPECT(t, !(root_ns->unconfined->flags & PFLAG_INVALID));
}

// Who may manage policy: the lock refuses everybody, and without the lock
// only a holder of CAP_MAC_ADMIN may.
void manage_policy(ktest *t)
{
    KT_EXPECT(t, ozr_may_manage_policy(OP_PROF_LOAD));

    struct cred *weak = prepare_creds();
    KT_EXPECT(t, weak);
    if (!weak)
        return;
    cap_lower(weak->cap_effective, CAP_MAC_ADMIN);
    const struct cred *old = override_creds(weak);
    bool allowed = ozr_may_manage_policy(OP_PROF_REPL);
    revert_creds(old);
    put_cred(weak);
    KT_EXPECT(t, !allowed);

    ostrand_lock_policy = true;
    allowed = ozr_may_manage_policy(OP_PROF_RM);
    ostrand_lock_policy = false;
    KT_EXPECT(t, !allowed);
    KT_EXPECT(t, ozr_may_manage_policy(OP_PROF_RM));
}


// Streams of the profile compiler (cmake/ostrand_pol_sources.cmake).
extern "C" const unsigned char ostrand_pol_blob_tree_v1_start[], ostrand_pol_blob_tree_v1_end[];
extern "C" const unsigned char ostrand_pol_blob_tree_v2_start[], ostrand_pol_blob_tree_v2_end[];

// A compiled blob, copied as a control-file write hands it over.
ssize_t load_blob(const unsigned char *start, const unsigned char *end, bool noreplace)
{
    size_t size = static_cast<size_t>(end - start);
    void *copy = kmalloc(size, GFP_KERNEL_CTX);
    if (!copy)
        return -ENOMEM;
    memcpy(copy, start, size);
    ssize_t ret = ozr_replace_profiles(copy, size, noreplace);
    kfree(copy);
    return ret;
}

// What the compiler writes for a profile with a hat and a child profile
// in a namespace of its own: the tree it makes, and its replacement by a
// version that keeps only the hat.
void compiled_tree(ktest *t)
{
    settle();
    int before = freed();
    ssize_t v1_size = ostrand_pol_blob_tree_v1_end - ostrand_pol_blob_tree_v1_start;
    KT_EXPECT_EQ(t, load_blob(ostrand_pol_blob_tree_v1_start, ostrand_pol_blob_tree_v1_end, true), v1_size);
    {
        ns_ref ns("t_cc");
        prof_ref prog(ns.ns, "/demo/prog"), worker(ns.ns, "/demo/prog//worker"),
            child(ns.ns, "/demo/prog//child");
        KT_EXPECT(t, prog.p && worker.p && child.p);
        if (!prog.p || !worker.p || !child.p)
            return;
        KT_EXPECT(t, prog.p->file.dfa);
        KT_EXPECT(t, worker.p->parent == prog.p && child.p->parent == prog.p);
        KT_EXPECT(t, worker.p->flags & PFLAG_HAT);
        KT_EXPECT(t, !(child.p->flags & PFLAG_HAT));
        KT_EXPECT_EQ(t, load_blob(ostrand_pol_blob_tree_v1_start, ostrand_pol_blob_tree_v1_end, true), -EEXIST);

        ssize_t v2_size = ostrand_pol_blob_tree_v2_end - ostrand_pol_blob_tree_v2_start;
        KT_EXPECT_EQ(t, load_blob(ostrand_pol_blob_tree_v2_start, ostrand_pol_blob_tree_v2_end, false), v2_size);
        prof_ref prog2(ns.ns, "/demo/prog"), worker2(ns.ns, "/demo/prog//worker"),
            child2(ns.ns, "/demo/prog//child");
        KT_EXPECT(t, prog2.p && prog2.p != prog.p && prog2.p->mode == OSTRAND_COMPLAIN);
        KT_EXPECT(t, worker2.p && worker2.p != worker.p && worker2.p->mode == OSTRAND_COMPLAIN);
        KT_EXPECT(t, child2.p == child.p && child.p->parent == prog2.p);
        KT_EXPECT(t, successor(worker.p) == worker2.p);
    }
    KT_EXPECT(t, removed(":t_cc"));
    settle();
    // The unconfined profile, three of the first version, two of the
    // second, and the three of the refused load.
    KT_EXPECT_EQ(t, freed() - before, 9);
}

// Readers walking the tree while it is replaced and removed under them:
// lookups, child lookups and walks of a child list that a replacement is
// splicing away.  Whatever the interleaving, nothing faults and, once all
// are done, every profile ever loaded is freed.
struct walker {
    struct ozr_namespace *ns;
    atomic_t stop;
    struct completion done;
};

int walk_tree(void *arg)
{
    auto *w = static_cast<walker *>(arg);
    while (!atomic_read(&w->stop)) {
        struct ozr_profile *p = ozr_lookup_profile(w->ns, "/p");
        if (p) {
            struct ozr_profile *x = ozr_find_child(p, "x");
            rcu_read_lock();
            struct ozr_profile *child;
            list_for_each_entry_rcu(child, &p->base.profiles, base.list) {
                if (child->base.name[0] == '\0')
                    atomic_set(&w->stop, 1); // a cleared record: fail below
            }
            rcu_read_unlock();
            ozr_put_profile(x);
            ozr_put_profile(p);
        }
        struct ozr_profile *y = ozr_lookup_profile(w->ns, "/p//y");
        ozr_put_profile(y);
        cond_resched();
    }
    complete(&w->done);
    return 0;
}

void concurrent_readers(ktest *t)
{
    settle();
    int before = freed();
    int loaded = 1; // the namespace's unconfined profile
    {
        stream s("t_conc", {{"/p", 0, false, nullptr}, {"/p//x", 0, true, nullptr}});
        KT_EXPECT_EQ(t, load(s, true), s.size());
        loaded += 2;
    }
    constexpr int kWalkers = 3;
    walker walkers[kWalkers];
    ns_ref ns("t_conc");
    KT_EXPECT(t, ns.ns);
    if (!ns.ns)
        return;
    int started = 0;
    for (walker &w : walkers) {
        w.ns = ns.ns;
        atomic_set(&w.stop, 0);
        init_completion(&w.done);
        if (!IS_ERR(kthread_run(walk_tree, &w, "ostrand_walk")))
            started++;
        else
            complete(&w.done);
    }
    KT_EXPECT_EQ(t, started, kWalkers);

    stream with_y("t_conc", {{"/p", 1, false, nullptr}, {"/p//x", 1, true, nullptr},
                             {"/p//y", 1, true, nullptr}});
    stream without_y("t_conc", {{"/p", 0, false, nullptr}, {"/p//x", 0, true, nullptr}});
    for (int i = 0; i < 120; i++) {
        if (i % 40 == 39) {
            KT_EXPECT(t, removed(":t_conc:/p"));
            KT_EXPECT_EQ(t, load(without_y, true), without_y.size());
            loaded += 2;
        } else if (i % 2) {
            KT_EXPECT_EQ(t, load(with_y, false), with_y.size());
            loaded += 3;
        } else {
            KT_EXPECT_EQ(t, load(without_y, false), without_y.size());
            loaded += 2;
        }
        cond_resched();
    }
    bool clean = true;
    for (walker &w : walkers) {
        if (atomic_read(&w.stop))
            clean = false;
        atomic_set(&w.stop, 1);
    }
    for (walker &w : walkers)
        wait_for_completion(&w.done);
    KT_EXPECT(t, clean);
    ozr_put_namespace(ns.ns);
    ns.ns = nullptr;
    KT_EXPECT(t, removed(":t_conc"));
    settle();
    KT_EXPECT_EQ(t, freed() - before, loaded);
}

// Exec attachment searches while the program's profile is replaced over
// and over: the list always holds a version, so no search may come back
// empty.  A version whose last reference goes while a search stands on
// it has already been replaced in the list; walking on from it leads past
// its successor.
struct attach_searcher {
    struct ozr_namespace *ns;
    atomic_t *stop;
    long searches;
    long misses;
    struct completion done;
};

int search_attach(void *arg)
{
    auto *s = static_cast<attach_searcher *>(arg);
    while (!atomic_read(s->stop)) {
        struct ozr_profile *p = find_attach(&s->ns->base.profiles, "/kt/att/prog");
        if (!p)
            s->misses++;
        ozr_put_profile(p);
        s->searches++;
    }
    complete(&s->done);
    return 0;
}

void attach_during_replacements(ktest *t)
{
    // The program's profile is listed behind another, as after any
    // earlier load, and a third follows it.
    stream first("t_att", {{"/kt/att/before", 0, false, nullptr}, {"/kt/att/prog", 0, false, nullptr},
                           {"/kt/att/after", 0, false, nullptr}});
    KT_EXPECT_EQ(t, load(first, true), first.size());
    ns_ref ns("t_att");
    KT_EXPECT(t, ns.ns);
    if (!ns.ns)
        return;
    constexpr int kSearchers = 3;
    attach_searcher searchers[kSearchers];
    atomic_t stop;
    atomic_set(&stop, 0);
    int started = 0;
    for (attach_searcher &s : searchers) {
        s = {};
        s.ns = ns.ns;
        s.stop = &stop;
        init_completion(&s.done);
        if (!IS_ERR(kthread_run(search_attach, &s, "ostrand_att")))
            started++;
        else
            complete(&s.done);
    }
    KT_EXPECT_EQ(t, started, kSearchers);
    stream enforce("t_att", {{"/kt/att/prog", 0, false, nullptr}});
    stream complain("t_att", {{"/kt/att/prog", 1, false, nullptr}});
    for (int i = 0; i < 4000; i++) {
        stream &s = i % 2 ? complain : enforce;
        KT_EXPECT_EQ(t, load(s, false), s.size());
        cond_resched();
    }
    atomic_set(&stop, 1);
    long searches = 0, misses = 0;
    for (attach_searcher &s : searchers) {
        wait_for_completion(&s.done);
        searches += s.searches;
        misses += s.misses;
    }
    KT_EXPECT(t, searches > 0);
    KT_EXPECT_EQ(t, misses, 0L);
    ozr_put_namespace(ns.ns);
    ns.ns = nullptr;
    KT_EXPECT(t, removed(":t_att"));
}

} // namespace

KTEST_SUITE(ostrand_policy, KTEST_CASE(namespace_lifetime), KTEST_CASE(parent_in_same_load),
            KTEST_CASE(replace_moves_children), KTEST_CASE(rename_takes_place), KTEST_CASE(refused_loads),
            KTEST_CASE(null_profiles), KTEST_CASE(remove_profile_to_unconfined),
            KTEST_CASE(refused_removals), KTEST_CASE(manage_policy), KTEST_CASE(compiled_tree),
            KTEST_CASE(concurrent_readers), KTEST_CASE(attach_during_replacements));
