// vm.drop_caches: on request, discard the clean page cache of every
// filesystem and shrink the slab caches, to measure from cold caches.
// Nothing dirty or mapped is lost: only pages that could be read again
// go.  The inode walk holds `inode_sb_list_lock` only between inodes,
// never while pages are being dropped.
#include <tovix/fs.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/sysctl.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>

namespace {

// Bits of the value written.
constexpr int DROP_PAGECACHE_BIT = 0x1;
constexpr int DROP_SLAB_BIT = 0x2;
constexpr int DROP_SILENCE_BIT = 0x4;

// Set once a write asked for silence: later writes log nothing.
int stfu;

void drop_pagecache_sb(struct super_block *sb, void *)
{
    struct inode *inode, *toput_inode = nullptr;
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
        spin_lock(&inode->i_lock);
        if ((inode->i_state & (IST_NEW | IST_WILL_FREE | IST_FREEING)) || inode->i_mapping->nrpages == 0) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&inode_sb_list_lock);
        invalidate_mapping_pages(inode->i_mapping, 0, ~(pgoff_t)0);
        // The previous inode goes only now: our reference on this one
        // keeps it on the list, so the walk can go on from it.
        iput(toput_inode);
        toput_inode = inode;
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    iput(toput_inode);
}

// Until a round frees fewer than ten objects: the caches are then as
// small as their users let them be.
void drop_slab()
{
    unsigned long nr_objects;
    int rounds = 0;
    do {
        struct shrink_control shrink = {};
        shrink.gfp_mask = GFP_KERNEL_CTX;
        shrink.nodes_to_scan.bits[0] = 1; // the one node
        nr_objects = shrink_slab(&shrink, 1000, 1000);
    } while (nr_objects > 10 && ++rounds < 1000);
}

} // namespace

extern "C" {

int sysctl_drop_caches;

int drop_caches_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
    if (ret || !write)
        return ret;
    if (sysctl_drop_caches & DROP_PAGECACHE_BIT) {
        iterate_supers(drop_pagecache_sb, nullptr);
        count_vm_event(DROP_PAGECACHE);
    }
    if (sysctl_drop_caches & DROP_SLAB_BIT) {
        drop_slab();
        count_vm_event(DROP_SLAB);
    }
    if (!stfu)
        pr_info("%s (%d): drop_caches: %d\n", current->comm, current->pid, sysctl_drop_caches);
    stfu |= sysctl_drop_caches & DROP_SILENCE_BIT;
    return 0;
}

} // extern "C"
