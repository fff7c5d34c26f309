// Credentials in the running test task: reference counts through
// prepare, commit, abort, override and revert; the per-user `processes`
// count across a change of user; what an identity change clears; the
// capability tests and their superuser mark; per-user records; groups.
//
// Released records are freed only after an RCU grace period, which does
// not exist yet: the cases check the counts, never the frees.  Every case
// leaves the task with root credentials again.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/group_info.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/security.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>

namespace {

int usage(const struct cred *c) { return atomic_read(&c->usage); }

// Root ids and every capability, prepared.
struct cred *root_cred()
{
    struct cred *c = prepare_creds();
    BUG_ON(!c);
    c->uid = c->suid = c->euid = c->fsuid = GLOBAL_ROOT_UID;
    c->gid = c->sgid = c->egid = c->fsgid = GLOBAL_ROOT_GID;
    c->cap_permitted = c->cap_effective = c->cap_bset = CAP_FULL_SET;
    if (c->user != &root_user) {
        free_uid(c->user);
        c->user = get_uid(&root_user);
    }
    return c;
}

// Gives the task root ids and every capability again.
void become_root() { commit_creds(root_cred()); }

void prepare_abort_counts(ktest *t)
{
    const struct cred *old = current_cred();
    int old_usage = usage(old);
    int gi_usage = atomic_read(&old->group_info->usage);
    int user_count = atomic_read(&old->user->__count);
    int ns_count = atomic_read(&old->user_ns->count);

    struct cred *c = prepare_creds();
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    KT_EXPECT(t, c != old);
    KT_EXPECT_EQ(t, usage(c), 1);
    KT_EXPECT_EQ(t, usage(old), old_usage); // the source is only read
    KT_EXPECT_EQ(t, atomic_read(&old->group_info->usage), gi_usage + 1);
    KT_EXPECT_EQ(t, atomic_read(&old->user->__count), user_count + 1);
    KT_EXPECT_EQ(t, atomic_read(&old->user_ns->count), ns_count + 1);
    KT_EXPECT(t, c->user == old->user && c->group_info == old->group_info);
    KT_EXPECT(t, c->security == nullptr);
    KT_EXPECT(t, current->cred == old && current->real_cred == old);

    // Held across the last put, the reader keeps the record readable.
    rcu_read_lock();
    abort_creds(c);
    KT_EXPECT_EQ(t, usage(c), 0);
    rcu_read_unlock();
    KT_EXPECT(t, current->cred == old);
    KT_EXPECT_EQ(t, usage(old), old_usage);
}

void commit_moves_both_pointers_and_counts(ktest *t)
{
    const struct cred *old = current_cred();
    int old_usage = usage(old);
    struct cred *c = prepare_creds();
    c->uid = KUIDT_INIT(1);
    commit_creds(c);
    KT_EXPECT(t, current->cred == c && current->real_cred == c);
    KT_EXPECT_EQ(t, usage(c), 2);               // one per pointer
    KT_EXPECT_EQ(t, usage(old), old_usage - 2); // both of the old ones dropped
    struct cred *root = root_cred();
    rcu_read_lock();
    commit_creds(root);
    KT_EXPECT_EQ(t, usage(c), 0);
    rcu_read_unlock();
}

// The task moves from one user's count to the other's.
void commit_moves_processes_count(ktest *t)
{
    struct user_struct *u = alloc_uid(KUIDT_INIT(4242));
    KT_EXPECT(t, u != nullptr);
    if (!u)
        return;
    int root_procs = atomic_read(&root_user.processes);
    KT_EXPECT_EQ(t, atomic_read(&u->processes), 0);

    struct cred *c = prepare_creds();
    free_uid(c->user);
    c->user = get_uid(u);
    c->uid = KUIDT_INIT(4242);
    commit_creds(c);
    KT_EXPECT_EQ(t, atomic_read(&u->processes), 1);
    KT_EXPECT_EQ(t, atomic_read(&root_user.processes), root_procs - 1);

    become_root();
    KT_EXPECT_EQ(t, atomic_read(&u->processes), 0);
    KT_EXPECT_EQ(t, atomic_read(&root_user.processes), root_procs);
    free_uid(u);
}

// Which changes make the task forget its parent-death signal.
void identity_change_clears_pdeath_signal(ktest *t)
{
    struct change {
        const char *what;
        void (*edit)(struct cred *c);
        bool clears;
    } const changes[] = {
        {"real uid", [](struct cred *c) { c->uid = KUIDT_INIT(7); }, false},
        {"saved uid", [](struct cred *c) { c->suid = KUIDT_INIT(7); }, false},
        {"nothing", [](struct cred *) {}, false},
        {"euid", [](struct cred *c) { c->euid = KUIDT_INIT(7); }, true},
        {"egid", [](struct cred *c) { c->egid = KGIDT_INIT(7); }, true},
        {"fsuid", [](struct cred *c) { c->fsuid = KUIDT_INIT(7); }, true},
        {"fsgid", [](struct cred *c) { c->fsgid = KGIDT_INIT(7); }, true},
        {"drop a permitted capability", [](struct cred *c) { cap_lower(c->cap_permitted, CAP_KILL); }, false},
    };
    for (const change &ch : changes) {
        current->pdeath_signal = 9;
        struct cred *c = prepare_creds();
        ch.edit(c);
        commit_creds(c);
        if ((current->pdeath_signal == 0) != ch.clears)
            ktest_fail(t, __FILE__, __LINE__, "%s: pdeath_signal %d", ch.what, current->pdeath_signal);
        become_root();
    }

    // Gaining a permitted capability clears it too.
    struct cred *c = prepare_creds();
    cap_lower(c->cap_permitted, CAP_KILL);
    commit_creds(c);
    current->pdeath_signal = 9;
    become_root(); // raises CAP_KILL again
    KT_EXPECT_EQ(t, current->pdeath_signal, 0);
}

void override_and_revert(ktest *t)
{
    const struct cred *real = current_cred();
    int real_usage = usage(real);
    struct cred *ov = prepare_creds();
    ov->fsuid = KUIDT_INIT(99);

    const struct cred *saved = override_creds(ov);
    KT_EXPECT(t, saved == real);
    KT_EXPECT(t, current->cred == ov);
    KT_EXPECT(t, current->real_cred == real); // others still see the task as before
    KT_EXPECT_EQ(t, usage(ov), 2);
    KT_EXPECT_EQ(t, usage(real), real_usage); // the reference moved to the caller
    KT_EXPECT_EQ(t, __kuid_val(current_fsuid()), 99);

    revert_creds(saved);
    KT_EXPECT(t, current->cred == real);
    KT_EXPECT_EQ(t, usage(ov), 1);
    KT_EXPECT_EQ(t, usage(real), real_usage);
    rcu_read_lock();
    put_cred(ov);
    KT_EXPECT_EQ(t, usage(ov), 0);
    rcu_read_unlock();
}

void kernel_cred_is_root_without_keyrings(ktest *t)
{
    int init_usage = usage(&init_cred);
    struct cred *k = prepare_kernel_cred(nullptr);
    KT_EXPECT(t, k != nullptr);
    if (!k)
        return;
    KT_EXPECT_EQ(t, usage(&init_cred), init_usage); // the source's reference is dropped again
    KT_EXPECT_EQ(t, usage(k), 1);
    KT_EXPECT(t, uid_eq(k->uid, GLOBAL_ROOT_UID) && uid_eq(k->euid, GLOBAL_ROOT_UID));
    KT_EXPECT(t, gid_eq(k->fsgid, GLOBAL_ROOT_GID));
    KT_EXPECT(t, cap_issubset(CAP_FULL_SET, k->cap_effective) && cap_issubset(CAP_FULL_SET, k->cap_permitted));
    KT_EXPECT(t, !k->session_keyring && !k->process_keyring && !k->thread_keyring && !k->request_key_auth);
    KT_EXPECT_EQ(t, k->jit_keyring, 1);
    KT_EXPECT(t, k->user == &root_user && k->user_ns == &init_user_ns);

    const struct cred *init_seen = get_task_cred(&init_task);
    KT_EXPECT(t, init_seen == &init_cred);
    KT_EXPECT_EQ(t, usage(&init_cred), init_usage + 1);
    put_cred(init_seen);
    abort_creds(k);
}

void capable_marks_only_on_success(ktest *t)
{
    current->flags &= ~PF_SUPERPRIV;
    KT_EXPECT(t, capable(CAP_SYS_ADMIN));
    KT_EXPECT(t, current->flags & PF_SUPERPRIV);

    struct cred *c = prepare_creds();
    cap_lower(c->cap_effective, CAP_SYS_ADMIN);
    cap_lower(c->cap_effective, CAP_AUDIT_READ); // the last one, in the second word
    commit_creds(c);

    current->flags &= ~PF_SUPERPRIV;
    KT_EXPECT(t, !capable(CAP_SYS_ADMIN));
    KT_EXPECT(t, !capable(CAP_AUDIT_READ));
    KT_EXPECT(t, !(current->flags & PF_SUPERPRIV));
    KT_EXPECT(t, ns_capable(&init_user_ns, CAP_SETUID));
    KT_EXPECT(t, current->flags & PF_SUPERPRIV);

    // Another task's view uses its objective credentials and marks nobody.
    current->flags &= ~PF_SUPERPRIV;
    unsigned int init_flags = init_task.flags;
    KT_EXPECT(t, !has_capability(current, CAP_SYS_ADMIN));
    KT_EXPECT(t, has_capability(&init_task, CAP_SYS_ADMIN));
    KT_EXPECT(t, has_capability_noaudit(&init_task, CAP_AUDIT_READ));
    KT_EXPECT(t, !(current->flags & PF_SUPERPRIV));
    KT_EXPECT_EQ(t, init_task.flags, init_flags);
    become_root();
}

// The capability rule across user namespaces, on hand-made namespaces and
// credentials: a child namespace's owner holds everything in it and below,
// even with an empty effective set; nobody in a child holds anything in
// its ancestors.
void capability_rule_across_namespaces(ktest *t)
{
    static struct user_namespace child, grandchild;
    child = {};
    child.parent = &init_user_ns;
    child.level = 1;
    child.owner = KUIDT_INIT(1000);
    atomic_set(&child.count, 1);
    grandchild = {};
    grandchild.parent = &child;
    grandchild.level = 2;
    grandchild.owner = KUIDT_INIT(2000);
    atomic_set(&grandchild.count, 1);

    struct cred owner = {};
    owner.euid = KUIDT_INIT(1000);
    owner.user_ns = &init_user_ns;
    owner.cap_effective = CAP_EMPTY_SET;
    KT_EXPECT_EQ(t, cap_capable(&owner, &init_user_ns, CAP_KILL, 1), -EPERM);
    KT_EXPECT_EQ(t, cap_capable(&owner, &child, CAP_SYS_ADMIN, 1), 0);
    KT_EXPECT_EQ(t, cap_capable(&owner, &grandchild, CAP_AUDIT_READ, 1), 0);
    owner.euid = KUIDT_INIT(1001); // not the owner: the effective set decides, and it is empty
    KT_EXPECT_EQ(t, cap_capable(&owner, &child, CAP_SYS_ADMIN, 1), -EPERM);
    cap_raise(owner.cap_effective, CAP_SYS_ADMIN);
    KT_EXPECT_EQ(t, cap_capable(&owner, &child, CAP_SYS_ADMIN, 1), 0);
    KT_EXPECT_EQ(t, cap_capable(&owner, &child, CAP_KILL, 1), -EPERM);

    struct cred inside = {};
    inside.user_ns = &child;
    inside.cap_effective = CAP_FULL_SET;
    KT_EXPECT_EQ(t, cap_capable(&inside, &child, CAP_KILL, 1), 0);
    KT_EXPECT_EQ(t, cap_capable(&inside, &init_user_ns, CAP_KILL, 1), -EPERM);
    KT_EXPECT_EQ(t, cap_capable(&inside, &grandchild, CAP_KILL, 1), 0);
    inside.cap_effective = CAP_EMPTY_SET;
    inside.euid = KUIDT_INIT(2000);
    KT_EXPECT_EQ(t, cap_capable(&inside, &grandchild, CAP_KILL, 1), 0);
}

// Fork's half: a thread shares its creator's record, a process gets a
// copy; both count the child under its user.  Exit drops both pointers.
void copy_creds_at_fork(ktest *t)
{
    auto *child = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL_CTX));
    BUG_ON(!child);
    const struct cred *mine = current_cred();
    int mine_usage = usage(mine);
    int procs = atomic_read(&mine->user->processes);

    child->cred = child->real_cred = mine; // as the task copy leaves them
    KT_EXPECT_EQ(t, copy_creds(child, 0x10000 | 0x800 | 0x100), 0);
    KT_EXPECT(t, child->cred == mine && child->real_cred == mine);
    KT_EXPECT_EQ(t, usage(mine), mine_usage + 2);
    KT_EXPECT_EQ(t, atomic_read(&mine->user->processes), procs + 1);
    exit_creds(child);
    KT_EXPECT(t, !child->cred && !child->real_cred);
    KT_EXPECT_EQ(t, usage(mine), mine_usage);
    atomic_dec(&mine->user->processes);

    child->cred = child->real_cred = mine;
    KT_EXPECT_EQ(t, copy_creds(child, 17), 0);
    const struct cred *copy = child->cred;
    KT_EXPECT(t, copy != mine && child->real_cred == copy);
    KT_EXPECT_EQ(t, usage(copy), 2);
    KT_EXPECT_EQ(t, usage(mine), mine_usage);
    KT_EXPECT_EQ(t, atomic_read(&mine->user->processes), procs + 1);
    atomic_dec(&mine->user->processes);
    rcu_read_lock();
    exit_creds(child);
    KT_EXPECT_EQ(t, usage(copy), 0);
    rcu_read_unlock();

    // A new user namespace: the child is its root, with every
    // capability inside, and the namespace goes with the last record.
    child->cred = child->real_cred = mine;
    // Every record in the system refers to the initial namespace, and a
    // record freed after a grace period drops its reference whenever its
    // callback runs: flush the pending ones first, so only the copy's
    // reference moves the count in the few instructions measured.
    rcu_barrier();
    int ns_refs = atomic_read(&mine->user_ns->count);
    KT_EXPECT_EQ(t, copy_creds(child, 0x10000000), 0);
    struct user_namespace *ns = child->cred->user_ns;
    KT_EXPECT(t, ns != mine->user_ns && ns->parent == mine->user_ns);
    KT_EXPECT_EQ(t, ns->level, mine->user_ns->level + 1);
    KT_EXPECT(t, uid_eq(ns->owner, mine->euid) && gid_eq(ns->group, mine->egid));
    KT_EXPECT_EQ(t, ns->uid_map.nr_extents, 0u);
    KT_EXPECT(t, cap_raised(child->cred->cap_effective, CAP_SYS_ADMIN));
    KT_EXPECT_EQ(t, atomic_read(&ns->count), 1);
    // The copy's reference on the parent became the namespace's.
    KT_EXPECT_EQ(t, atomic_read(&mine->user_ns->count), ns_refs + 1);
    KT_EXPECT_EQ(t, atomic_read(&mine->user->processes), procs + 1);
    atomic_dec(&mine->user->processes);
    exit_creds(child);
    KT_EXPECT_EQ(t, usage(mine), mine_usage);
    kfree(child);
}

void user_records(ktest *t)
{
    const kuid_t uid = KUIDT_INIT(31337);
    KT_EXPECT(t, find_user(uid) == nullptr);
    struct user_struct *a = alloc_uid(uid);
    KT_EXPECT(t, a != nullptr);
    if (!a)
        return;
    KT_EXPECT_EQ(t, atomic_read(&a->__count), 1);
    KT_EXPECT(t, uid_eq(a->uid, uid));
    struct user_struct *b = alloc_uid(uid);
    KT_EXPECT(t, b == a);
    struct user_struct *f = find_user(uid);
    KT_EXPECT(t, f == a);
    KT_EXPECT_EQ(t, atomic_read(&a->__count), 3);
    free_uid(f);
    free_uid(b);
    free_uid(a);
    KT_EXPECT(t, find_user(uid) == nullptr);
    free_uid(nullptr);

    // The root user is found, never made a second time.
    struct user_struct *r = alloc_uid(GLOBAL_ROOT_UID);
    KT_EXPECT(t, r == &root_user);
    free_uid(r);
}

void dec_and_lock(ktest *t)
{
    static spinlock_t lock = {};
    atomic_t count = ATOMIC_INIT(2);
    KT_EXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 0);
    KT_EXPECT_EQ(t, atomic_read(&count), 1);
    KT_EXPECT(t, !spin_is_locked(&lock));
    KT_EXPECT_EQ(t, atomic_dec_and_lock(&count, &lock), 1);
    KT_EXPECT_EQ(t, atomic_read(&count), 0);
    KT_EXPECT(t, spin_is_locked(&lock));
    spin_unlock(&lock);
}

void current_groups(ktest *t)
{
    const gid_t unsorted[] = {40, 7, 0xfffffff0u, 12, 3};
    struct group_info *gi = groups_alloc(5);
    KT_EXPECT(t, gi != nullptr);
    if (!gi)
        return;
    for (int i = 0; i < 5; i++)
        GROUP_AT(gi, i) = KGIDT_INIT(unsorted[i]);
    KT_EXPECT_EQ(t, set_current_groups(gi), 0);
    KT_EXPECT(t, current_cred()->group_info == gi);
    KT_EXPECT_EQ(t, atomic_read(&gi->usage), 2); // ours and the credentials'
    put_group_info(gi);

    const gid_t sorted[] = {3, 7, 12, 40, 0xfffffff0u};
    for (int i = 0; i < 5; i++)
        KT_EXPECT_EQ(t, __kgid_val(GROUP_AT(gi, i)), sorted[i]);
    for (gid_t g : sorted)
        KT_EXPECT(t, in_group_p(KGIDT_INIT(g)) && in_egroup_p(KGIDT_INIT(g)));
    KT_EXPECT(t, in_group_p(GLOBAL_ROOT_GID)); // the fsgid
    KT_EXPECT(t, !in_group_p(KGIDT_INIT(8)));

    struct cred *c = prepare_creds();
    c->fsgid = KGIDT_INIT(500);
    commit_creds(c);
    KT_EXPECT(t, in_group_p(KGIDT_INIT(500)) && !in_egroup_p(KGIDT_INIT(500)));

    KT_EXPECT_EQ(t, set_current_groups(&init_groups), 0);
    become_root();
    KT_EXPECT(t, current_cred()->group_info == &init_groups);
}

} // namespace

KTEST_SUITE(cred, KTEST_CASE(prepare_abort_counts), KTEST_CASE(commit_moves_both_pointers_and_counts),
            KTEST_CASE(commit_moves_processes_count), KTEST_CASE(identity_change_clears_pdeath_signal),
            KTEST_CASE(override_and_revert), KTEST_CASE(kernel_cred_is_root_without_keyrings),
            KTEST_CASE(capable_marks_only_on_success),
            KTEST_CASE(capability_rule_across_namespaces), KTEST_CASE(copy_creds_at_fork), KTEST_CASE(user_records), KTEST_CASE(dec_and_lock),
            KTEST_CASE(current_groups));
