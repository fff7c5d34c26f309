// The security server's ties to the rest of the kernel, kept out of the
// portable server: superblock records, the status page, route caches of
// every namespace, the caller's audit identity and the audit rules'
// rebuild.
#include <tovix/atomic.h>
#include <tovix/audit.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/ip6_fib.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/panic.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/user_namespace.h>

#include "../include/avc.h"
#include "../include/objsec.h"
#include "../include/setovix.h"
#include "services.h"

int security_fs_use(struct super_block *sb)
{
    auto *sbsec = static_cast<struct superblock_security_struct *>(sb->s_security);
    return security_fs_use_type(sb->s_type->name, &sbsec->behavior, &sbsec->sid);
}

// ---- status page

static DEFINE_MUTEX(setovix_status_lock);
static struct page *status_page;

static struct setovix_kernel_status *status_of(struct page *page)
{
    return static_cast<struct setovix_kernel_status *>(page_address(page));
}

struct page *setovix_kernel_status_page(void)
{
    mutex_lock(&setovix_status_lock);
    if (!status_page) {
        status_page = alloc_page(GFP_KERNEL_CTX | GFP_ZEROED);
        if (status_page) {
            struct setovix_kernel_status *status = status_of(status_page);
            status->version = 1;
            status->sequence = 0;
            status->enforcing = setovix_enforcing;
            status->policyload = 0;
            status->deny_unknown = ss_initialized ? !security_get_allow_unknown() : 0;
        }
    }
    struct page *page = status_page;
    mutex_unlock(&setovix_status_lock);
    return page;
}

// Readers retry while `sequence` is odd or changed under them.
template <typename F> static void status_update(F change)
{
    mutex_lock(&setovix_status_lock);
    if (status_page) {
        struct setovix_kernel_status *status = status_of(status_page);
        WRITE_ONCE(status->sequence, status->sequence + 1);
        __atomic_thread_fence(__ATOMIC_RELEASE);
        change(status);
        __atomic_thread_fence(__ATOMIC_RELEASE);
        WRITE_ONCE(status->sequence, status->sequence + 1);
    }
    mutex_unlock(&setovix_status_lock);
}

void setovix_status_update_setenforce(int enforcing)
{
    status_update([enforcing](struct setovix_kernel_status *s) { s->enforcing = enforcing; });
}

void setovix_status_update_policyload(int seqno)
{
    status_update([seqno](struct setovix_kernel_status *s) {
        s->policyload = seqno;
        s->deny_unknown = !security_get_allow_unknown();
    });
}

void ss_bump_route_generations(void)
{
    rtnl_lock();
    struct net *net;
    for_each_net(net) {
        rt_genid_bump_all(net);
        fnhe_genid_bump(net);
        if (__fib6_flush_trees)
            __fib6_flush_trees(net);
        // Cached policy lookups and their bundles carry the old labels.
        atomic_inc(&net->xfrm.flow_cache_genid);
    }
    rtnl_unlock();
}

// ---- the SID table's copy window during a reload

static DEFINE_MUTEX(ss_copy_lock);
static unsigned int ss_copy_seq; // odd while a reload holds the table shut

void ss_sidtab_copy_begin(void)
{
    mutex_lock(&ss_copy_lock);
    WRITE_ONCE(ss_copy_seq, ss_copy_seq + 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void ss_sidtab_copy_end(void)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WRITE_ONCE(ss_copy_seq, ss_copy_seq + 1);
    mutex_unlock(&ss_copy_lock);
}

unsigned int ss_sidtab_copy_mark(void)
{
    unsigned int mark = READ_ONCE(ss_copy_seq);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return mark;
}

bool ss_sidtab_copy_wait(unsigned int mark)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // No copy overlapped the question: the refusal was a real shortage.
    if (!(mark & 1) && READ_ONCE(ss_copy_seq) == mark)
        return false;
    if (!preemptible() || current->rcu_read_lock_nesting)
        return false;
    mutex_lock(&ss_copy_lock);
    mutex_unlock(&ss_copy_lock);
    return true;
}

void ss_caller_audit_ids(u32 *auid, u32 *ses)
{
    *auid = from_kuid(&init_user_ns, audit_get_loginuid(current));
    *ses = audit_get_sessionid(current);
}

int aurule_avc_callback(u32 event)
{
    if (event == AVC_CALLBACK_RESET)
        return audit_update_tsm_rules();
    return 0;
}

static int __init aurule_init(void)
{
    int err = avc_add_callback(aurule_avc_callback, AVC_CALLBACK_RESET);
    if (err)
        panic("avc_add_callback() failed, error %d\n", err);
    return err;
}
device_initcall(aurule_init);
