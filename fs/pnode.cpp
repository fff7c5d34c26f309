// Mount propagation: peer groups (shared mounts that repeat each other's
// mounts and unmounts), slaves (which receive from their master's group
// and send nothing back), and the walks over that tree that copy a new
// mount to every receiver, check busyness and collect unmounts.
// Callers hold namespace_sem for writing (or reading for the busy check)
// and mount_lock.
#include "mount.h"

#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/mount.h>
#include <tovix/list.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/nsproxy.h>
#include <tovix/sched.h>
#include <uapi/tovix/mount.h>

namespace {

struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }

struct mount *first_slave(struct mount *p) { return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave); }

struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }

bool peers(struct mount *m1, struct mount *m2) { return m1->mnt_group_id == m2->mnt_group_id; }

bool is_marked(struct mount *m) { return m->mnt.mnt_flags & MNTF_MARKED; }

// The next mount of another slave group below `origin`, each group met
// once, or null at the end.
struct mount *next_group(struct mount *m, struct mount *origin)
{
    for (;;) {
        for (;;) {
            if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
                return first_slave(m);
            struct mount *next = next_peer(m);
            if (m->mnt_group_id == origin->mnt_group_id) {
                if (next == origin)
                    return nullptr;
            } else if (m->mnt_slave.next != &next->mnt_slave) {
                break;
            }
            m = next;
        }
        // m is the last member of its group: go on after it in the
        // master's slave list, or climb.
        for (;;) {
            struct mount *master = m->mnt_master;
            if (m->mnt_slave.next != &master->mnt_slave_list)
                return next_slave(m);
            m = next_peer(master);
            if (master->mnt_group_id == origin->mnt_group_id)
                break;
            if (master->mnt_slave.next == &m->mnt_slave)
                break;
            m = master;
        }
        if (m == origin)
            return nullptr;
    }
}

// The state of the one propagation in progress (namespace_sem held for
// writing by every caller).
struct user_namespace *user_ns;
struct mount *last_dest, *last_source, *dest_master;
struct mountpoint *mp;
struct hlist_head *list;

int propagate_one(struct mount *m)
{
    // A copy made by this propagation, or a receiver that cannot see the
    // mountpoint.
    if (IS_MNT_NEW(m))
        return 0;
    if (!is_subdir(mp->m_dentry, m->mnt.mnt_root))
        return 0;
    int type;
    if (peers(m, last_dest)) {
        type = CPY_MAKE_SHARED;
    } else {
        struct mount *n = m, *p;
        for (;;) {
            p = n->mnt_master;
            if (p == dest_master || is_marked(p))
                break;
            n = p;
        }
        // Climb the copies made so far to the one made for p's group.
        while (last_dest->mnt_master != p) {
            last_source = last_source->mnt_master;
            last_dest = last_source->mnt_parent;
        }
        if (!peers(n, last_dest)) {
            last_source = last_source->mnt_master;
            last_dest = last_source->mnt_parent;
        }
        type = CPY_SLAVE;
        if (IS_MNT_SHARED(m))
            type |= CPY_MAKE_SHARED;
    }
    // Receivers owned by another user namespace get locked copies.
    if (m->mnt_ns->user_ns != user_ns)
        type |= CPY_UNPRIVILEGED;
    struct mount *child = copy_tree(last_source, last_source->mnt.mnt_root, type);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    mnt_set_mountpoint(m, mp, child);
    last_dest = m;
    last_source = child;
    if (m->mnt_master != dest_master) {
        write_seqlock(&mount_lock);
        m->mnt_master->mnt.mnt_flags |= MNTF_MARKED;
        write_sequnlock(&mount_lock);
    }
    hlist_add_head(&child->mnt_hash, list);
    return 0;
}

// Summed count above what the caller expects.
bool do_refcount_check(struct mount *mnt, int count) { return mnt_get_count(mnt) > count; }

// Moves the copy of `mnt` below each mount that receives from its parent
// onto the unmount list, in front of `mnt` so that the outer loop does not
// visit it again.
void __propagate_umount(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;
    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
        if (child && list_empty(&child->mnt_mounts)) {
            list_del_init(&child->mnt_child);
            hlist_del_init(&child->mnt_hash);
            hlist_add_before(&child->mnt_hash, &mnt->mnt_hash);
        }
    }
}

} // namespace

extern "C" {

struct mount *propagation_next(struct mount *m, struct mount *origin)
{
    // A mount made by the propagation in progress has no slaves yet.
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);

    for (;;) {
        struct mount *master = m->mnt_master;
        if (master == origin->mnt_master) {
            struct mount *next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (m->mnt_slave.next != &master->mnt_slave_list)
            return next_slave(m);
        m = master;
    }
}

int propagate_mount_busy(struct mount *mnt, int refcnt)
{
    struct mount *parent = mnt->mnt_parent;

    if (mnt == parent)
        return do_refcount_check(mnt, refcnt);

    // Anything mounted on it, or a reference beyond the expected ones.
    if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
        return 1;

    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
        if (child && list_empty(&child->mnt_mounts) && do_refcount_check(child, 1))
            return 1;
    }
    return 0;
}

int propagate_umount(struct hlist_head *list)
{
    struct mount *mnt;
    hlist_for_each_entry(mnt, list, mnt_hash)
        __propagate_umount(mnt);
    return 0;
}

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                  struct hlist_head *tree_list)
{
    user_ns = current->nsproxy->mnt_ns->user_ns;
    last_dest = dest_mnt;
    last_source = source_mnt;
    mp = dest_mp;
    list = tree_list;
    dest_master = dest_mnt->mnt_master;

    int ret = 0;
    // The peers of the destination first, then each slave group below.
    for (struct mount *n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
        ret = propagate_one(n);
        if (ret)
            goto out;
    }
    for (struct mount *m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
        struct mount *n = m;
        do {
            ret = propagate_one(n);
            if (ret)
                goto out;
            n = next_peer(n);
        } while (n != m);
    }
out:
    write_seqlock(&mount_lock);
    struct mount *child;
    hlist_for_each_entry(child, tree_list, mnt_hash) {
        struct mount *m = child->mnt_parent;
        if (m->mnt_master != dest_mnt->mnt_master)
            m->mnt_master->mnt.mnt_flags &= ~MNTF_MARKED;
    }
    write_sequnlock(&mount_lock);
    return ret;
}

int get_dominating_id(struct mount *mnt, const struct path *root)
{
    for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
        struct mount *d = m;
        do {
            if (d->mnt_ns == mnt->mnt_ns && is_path_reachable(d, d->mnt.mnt_root, root))
                return d->mnt_group_id;
            d = next_peer(d);
        } while (d != m);
    }
    return 0;
}

void change_mnt_propagation(struct mount *mnt, int type)
{
    if (type == MOUNT_SHARED) {
        set_mnt_shared(mnt);
        return;
    }
    // Becoming a slave: of a peer with the same root (so that it keeps
    // receiving what the group receives), else of any peer, else of its
    // own master.  Its slaves follow it to that master, or become free.
    struct mount *master = mnt->mnt_master;
    struct mount *peer = nullptr, *m;
    for (m = next_peer(mnt); m != mnt; m = next_peer(m)) {
        if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
            peer = m;
            break;
        }
    }
    if (!peer && next_peer(mnt) != mnt)
        peer = next_peer(mnt);
    // The last member of a group takes its number along.
    if (mnt->mnt_group_id && IS_MNT_SHARED(mnt) && list_empty(&mnt->mnt_share))
        mnt_release_group_id(mnt);
    list_del_init(&mnt->mnt_share);
    mnt->mnt_group_id = 0;
    if (peer)
        master = peer;
    if (master) {
        list_for_each_entry(m, &mnt->mnt_slave_list, mnt_slave)
            m->mnt_master = master;
        list_move(&mnt->mnt_slave, &master->mnt_slave_list);
        list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
        INIT_LIST_HEAD(&mnt->mnt_slave_list);
    } else {
        while (!list_empty(&mnt->mnt_slave_list)) {
            m = first_slave(mnt);
            list_del_init(&m->mnt_slave);
            m->mnt_master = nullptr;
        }
    }
    mnt->mnt_master = master;
    CLEAR_MNT_SHARED(mnt);
    if (type == MOUNT_SLAVE)
        return;
    list_del_init(&mnt->mnt_slave);
    mnt->mnt_master = nullptr;
    if (type == MOUNT_UNBINDABLE)
        mnt->mnt.mnt_flags |= MNTF_UNBINDABLE;
    else
        mnt->mnt.mnt_flags &= ~MNTF_UNBINDABLE;
}

} // extern "C"
