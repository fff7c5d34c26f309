// Sumivo policy memory: the three counters with their quotas, the copy-in
// of new policy elements, and the store of shared names.
//
// Policy memory is counted by what the allocator really handed out
// (ksize), so the collector subtracts exactly what a commit added and the
// counter returns to its old value once added policy is deleted and
// collected.
#include <tovix/atomic.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "common.h"
#include "util.h"

unsigned int sumivo_memory_used[SUMIVO_MAX_MEMORY_STAT];
unsigned int sumivo_memory_quota[SUMIVO_MAX_MEMORY_STAT];
struct list_head sumivo_name_list[SUMIVO_MAX_HASH];
// Shared conditions (condition.cpp commits them, the collector frees them).
LIST_HEAD(sumivo_condition_list);

const char *const sumivo_memory_headers[SUMIVO_MAX_MEMORY_STAT] = {
    "policy:",
    "audit log:",
    "query message:",
};

namespace {

// The last task that was told; repeats from the same task stay silent.
pid_t sumivo_last_oom_pid;

// The golden-ratio hash of a name's hash, reduced to a bucket.
inline unsigned int name_bucket(u32 hash) { return (hash * 0x9e370001u) >> (32 - SUMIVO_HASH_BITS); }

} // namespace

void sumivo_warn_oom(const char *function, bool fatal)
{
    const pid_t pid = get_current()->pid;
    if (READ_ONCE(sumivo_last_oom_pid) != pid) {
        pr_warn("ERROR: Out of memory at %s.\n", function);
        WRITE_ONCE(sumivo_last_oom_pid, pid);
    }
    // Only the built-in policy's own allocations are fatal before the
    // loader ran: a name that cannot be built fails its own check, so no
    // user can stop the kernel by naming a deep enough file.
    if (fatal && !READ_ONCE(sumivo_policy_loaded))
        panic("MAC Initialization failed.\n");
}

bool sumivo_memory_ok(void *ptr)
{
    if (ptr) {
        const size_t s = ksize(ptr);
        sumivo_memory_used[SUMIVO_MEMORY_POLICY] += s;
        const unsigned int quota = sumivo_memory_quota[SUMIVO_MEMORY_POLICY];
        if (!quota || sumivo_memory_used[SUMIVO_MEMORY_POLICY] <= quota)
            return true;
        sumivo_memory_used[SUMIVO_MEMORY_POLICY] -= s;
    }
    sumivo_warn_oom(__func__);
    return false;
}

void *sumivo_commit_ok(void *data, const unsigned int size)
{
    void *ptr = kzalloc(size, GFP_NOFS_CTX);
    if (sumivo_memory_ok(ptr)) {
        memcpy(ptr, data, size);
        // The references now belong to the new element.
        memset(data, 0, size);
        return ptr;
    }
    kfree(ptr);
    return nullptr;
}

const struct sumivo_path_info *sumivo_get_name(const char *name)
{
    if (!name)
        return nullptr;
    const unsigned int len = strlen(name) + 1;
    const u32 hash = full_name_hash(reinterpret_cast<const unsigned char *>(name), len - 1);
    struct list_head *head = &sumivo_name_list[name_bucket(hash)];
    if (mutex_lock_interruptible(&sumivo_policy_lock))
        return nullptr;
    struct sumivo_name *ptr;
    list_for_each_entry(ptr, head, head.list)
    {
        if (hash != ptr->entry.hash || strcmp(name, ptr->entry.name) || atomic_read(&ptr->head.users) == -1)
            continue;
        atomic_inc(&ptr->head.users);
        mutex_unlock(&sumivo_policy_lock);
        return &ptr->entry;
    }
    ptr = static_cast<struct sumivo_name *>(kzalloc(sizeof(*ptr) + len, GFP_NOFS_CTX));
    if (!sumivo_memory_ok(ptr)) {
        kfree(ptr);
        mutex_unlock(&sumivo_policy_lock);
        return nullptr;
    }
    char *name_copy = reinterpret_cast<char *>(ptr + 1);
    memcpy(name_copy, name, len);
    atomic_set(&ptr->head.users, 1);
    ptr->entry.name = name_copy;
    sumivo_fill_path_info(&ptr->entry);
    list_add_tail_rcu(&ptr->head.list, head);
    mutex_unlock(&sumivo_policy_lock);
    return &ptr->entry;
}

void sumivo_put_name(const struct sumivo_path_info *name)
{
    if (name)
        atomic_dec(&container_of(name, struct sumivo_name, entry)->head.users);
}

void sumivo_put_condition(struct sumivo_condition *cond)
{
    if (cond)
        atomic_dec(&cond->head.users);
}

void sumivo_put_group(struct sumivo_group *group)
{
    if (group)
        atomic_dec(&group->head.users);
}

void sumivo_mm_init(void)
{
    for (int idx = 0; idx < SUMIVO_MAX_HASH; idx++)
        INIT_LIST_HEAD(&sumivo_name_list[idx]);
    sumivo_kernel_namespace.name = SUMIVO_ROOT_NAME;
    sumivo_init_policy_namespace(&sumivo_kernel_namespace);
    sumivo_kernel_domain.ns = &sumivo_kernel_namespace;
    INIT_LIST_HEAD(&sumivo_kernel_domain.acl_info_list);
    sumivo_kernel_domain.domainname = sumivo_get_name(SUMIVO_ROOT_NAME);
    list_add_tail_rcu(&sumivo_kernel_domain.list, &sumivo_domain_list);
}
