// What the control-group suites share: a hierarchy made without a
// superblock, as a mount makes it, with its directories made and removed
// as the VFS asks the filesystem to, and ended as an unmount without
// cgroups ends it; and a move of one task.
#pragma once

#include <tovix/cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kernfs.h>
#include <tovix/string.h>

#include "../../../kernel/cgroup_internal.h"

namespace {

struct hierarchy {
    cgroup_root *root;
    unsigned int mask = 0; // its controllers

    explicit hierarchy(const char *opts)
    {
        char buf[64];
        strlcpy(buf, opts, sizeof(buf));
        root = cgroup_new_hierarchy(buf);
        if (!IS_ERR(root))
            mask = root->subsys_mask;
    }
    // Each teardown stage of a group's css's and then of the group itself
    // queues the next: flushed until the controllers are back on the
    // default hierarchy, which the hierarchy's own end does last.
    ~hierarchy()
    {
        if (IS_ERR(root))
            return;
        cgroup_end_hierarchy(root);
        int round = 0;
        do
            cgroup_flush_teardown();
        while (++round < 16 && !controllers_home());
    }
    bool controllers_home() const
    {
        mutex_lock(&cgroup_mutex);
        bool home = true;
        for (int id = 0; id < CGROUP_SUBSYS_COUNT; id++)
            if ((mask & (1U << id)) && cgroup_subsys[id]->root != &cgrp_dfl_root)
                home = false;
        mutex_unlock(&cgroup_mutex);
        return home;
    }
    bool ok() const { return !IS_ERR(root); }
    cgroup *top() { return &root->cgrp; }

    // A new directory under `parent` (the root when null) and its cgroup.
    cgroup *mkdir(const char *name, cgroup *parent = nullptr)
    {
        kernfs_node *pkn = (parent ? parent : &root->cgrp)->kn;
        // As the VFS calls it: under an active reference on the parent.
        if (!kernfs_get_active(pkn))
            return nullptr;
        int ret = root->kf_root->syscall_ops->mkdir(pkn, name, 0755);
        kernfs_put_active(pkn);
        if (ret)
            return nullptr;
        kernfs_node *kn = kernfs_find_and_get(pkn, name);
        if (!kn)
            return nullptr;
        auto *c = static_cast<cgroup *>(kn->priv);
        kernfs_put(kn);
        return c;
    }
    int rmdir(cgroup *c)
    {
        kernfs_node *kn = c->kn;
        if (!kernfs_get_active(kn))
            return -ENODEV;
        int ret = root->kf_root->syscall_ops->rmdir(kn);
        kernfs_put_active(kn);
        return ret;
    }
};

int attach(cgroup *c, task_struct *t)
{
    mutex_lock(&cgroup_mutex);
    int ret = cgroup_attach_task(c, t, false);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

} // namespace
