// Mount propagation in its peerless form.
//
// Every mount here is private: peer groups and slaves are not built, so a
// mount's peer list holds only itself and its slave list is empty.  The
// walks below are written for the general shape anyway (they are what the
// busy check and the unmount use), and simply find nothing to visit.
// Callers hold namespace_sem for writing (or reading for the busy check)
// and mount_lock.
#include "mount.h"

#include <tovix/dcache.h>
#include <tovix/list.h>
#include <uapi/tovix/mount.h>

namespace {

struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }

struct mount *first_slave(struct mount *p) { return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave); }

struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }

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

void change_mnt_propagation(struct mount *mnt, int type)
{
    if (type == MOUNT_SHARED) {
        set_mnt_shared(mnt);
        return;
    }
    // Leaving a peer group: with no peers and no master, the slaves of
    // this mount become free and it becomes private.
    if (!list_empty(&mnt->mnt_share) || !list_empty(&mnt->mnt_slave_list) || mnt->mnt_master) {
        struct mount *master = mnt->mnt_master;
        struct mount *m;
        // A peer keeps receiving for the slaves; without one they follow
        // this mount's own master, or become free.
        if (!list_empty(&mnt->mnt_share)) {
            struct mount *peer = nullptr;
            for (m = next_peer(mnt); m != mnt; m = next_peer(m)) {
                if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
                    peer = m;
                    break;
                }
            }
            if (!peer)
                peer = next_peer(mnt);
            master = peer;
            list_del_init(&mnt->mnt_share);
            mnt->mnt_group_id = 0;
        }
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
    }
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
