// Sumivo garbage collector: unlinks deleted and unreferenced policy,
// waits until no reader can still see it, and frees it unless an open
// control file's cursor or a credential still points at it.  Also frees
// the I/O buffers of closed control files.
//
// Only the collector unlinks, one pass at a time, and writers only append
// under sumivo_policy_lock: an element's former predecessor is still
// linked when the element has to be put back.
#include <tovix/atomic.h>
#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

#include "common.h"
#include "policy.h"
#include "util.h"

LIST_HEAD(sumivo_io_buffer_list);
DEFINE_SPINLOCK(sumivo_io_buffer_list_lock);
atomic_t sumivo_gc_threads_started;

namespace {

// One pass at a time: a pass that finds another running does nothing.
DEFINE_MUTEX(sumivo_gc_mutex);

void free_io_buffer(struct sumivo_io_buffer *head)
{
    kfree(head->read_buf);
    kfree(head->write_buf);
    kfree(head);
}

// Calls fn on every open control file's buffer with its I/O mutex held,
// until fn says true.  The list lock is dropped around each buffer (the
// mutex sleeps); the buffer's users count keeps it linked meanwhile.
template <typename Fn> bool any_io_buffer(Fn fn)
{
    bool found = false;
    spin_lock(&sumivo_io_buffer_list_lock);
    struct sumivo_io_buffer *head;
    list_for_each_entry(head, &sumivo_io_buffer_list, list)
    {
        head->users++;
        spin_unlock(&sumivo_io_buffer_list_lock);
        mutex_lock(&head->io_sem);
        found = fn(head);
        mutex_unlock(&head->io_sem);
        spin_lock(&sumivo_io_buffer_list_lock);
        head->users--;
        if (found)
            break;
    }
    spin_unlock(&sumivo_io_buffer_list_lock);
    return found;
}

// Whether a reader's cursor or a writer's target rests on the element.
bool struct_used_by_io_buffer(const struct list_head *element)
{
    return any_io_buffer([element](const struct sumivo_io_buffer *head) {
        return head->r.domain == element || head->r.group == element || head->r.acl == element ||
               (head->w.domain && &head->w.domain->list == element);
    });
}

// Whether a reader still has queued output inside these characters.
bool name_used_by_io_buffer(const char *string, size_t size)
{
    return any_io_buffer([string, size](const struct sumivo_io_buffer *head) {
        for (int i = 0; i < head->r.w_pos; i++) {
            const char *w = head->r.w[i];
            if (w >= string && w < string + size)
                return true;
        }
        return false;
    });
}

void del_transition_control(struct list_head *element)
{
    auto *ptr = container_of(element, struct sumivo_transition_control, head.list);
    sumivo_put_name(ptr->domainname);
    sumivo_put_name(ptr->program);
}

void del_aggregator(struct list_head *element)
{
    auto *ptr = container_of(element, struct sumivo_aggregator, head.list);
    sumivo_put_name(ptr->original_name);
    sumivo_put_name(ptr->aggregated_name);
}

void del_manager(struct list_head *element)
{
    sumivo_put_name(container_of(element, struct sumivo_manager, head.list)->manager);
}

// Whether the domain can go: deleted domains stay while a credential
// points at them.
bool del_domain(struct list_head *element)
{
    auto *domain = container_of(element, struct sumivo_domain_info, list);
    return !atomic_read(&domain->users);
}

// The domain's ACL entries and name go with it (nothing can reach them
// once the domain is unlinked and no reader is left).
void free_domain_contents(struct list_head *element)
{
    auto *domain = container_of(element, struct sumivo_domain_info, list);
    struct sumivo_acl_info *acl, *next;
    list_for_each_entry_safe(acl, next, &domain->acl_info_list, list)
    {
        sumivo_del_acl(acl);
        list_del(&acl->list);
        sumivo_memory_used[SUMIVO_MEMORY_POLICY] -= ksize(acl);
        kfree(acl);
    }
    sumivo_put_name(domain->domainname);
}

// Step 3 of reclaiming: drops what the element refers to; false when the
// element has to stay after all.
bool drop_references(enum sumivo_policy_id type, struct list_head *element)
{
    switch (type) {
    case SUMIVO_ID_TRANSITION_CONTROL:
        del_transition_control(element);
        break;
    case SUMIVO_ID_AGGREGATOR:
        del_aggregator(element);
        break;
    case SUMIVO_ID_MANAGER:
        del_manager(element);
        break;
    case SUMIVO_ID_GROUP:
        sumivo_put_name(container_of(element, struct sumivo_group, head.list)->group_name);
        break;
    case SUMIVO_ID_PATH_GROUP:
        sumivo_put_name(container_of(element, struct sumivo_path_group, head.list)->member_name);
        break;
    case SUMIVO_ID_ADDRESS_GROUP:
    case SUMIVO_ID_NUMBER_GROUP:
        break;
    case SUMIVO_ID_CONDITION:
        sumivo_del_condition(container_of(element, struct sumivo_condition, head.list));
        break;
    case SUMIVO_ID_NAME: {
        const struct sumivo_path_info *name = &container_of(element, struct sumivo_name, head.list)->entry;
        if (name_used_by_io_buffer(name->name, strlen(name->name) + 1))
            return false;
        break;
    }
    case SUMIVO_ID_ACL:
        sumivo_del_acl(container_of(element, struct sumivo_acl_info, list));
        break;
    case SUMIVO_ID_DOMAIN:
        return del_domain(element);
    case SUMIVO_MAX_POLICY:
        break;
    }
    return true;
}

// Reclaims one element: entered and left with sumivo_policy_lock held.
void try_to_gc(enum sumivo_policy_id type, struct list_head *element)
{
    struct list_head *prev = element->prev;
    list_del_rcu(element);
    mutex_unlock(&sumivo_policy_lock);
    synchronize_srcu(&sumivo_ss);
    const bool keep = struct_used_by_io_buffer(element) || !drop_references(type, element);
    mutex_lock(&sumivo_policy_lock);
    if (keep) {
        // Still marked: lookups skip it and the next pass tries again.
        list_add_rcu(element, prev);
        return;
    }
    if (type == SUMIVO_ID_DOMAIN)
        free_domain_contents(element);
    sumivo_memory_used[SUMIVO_MEMORY_POLICY] -= ksize(element);
    kfree(element);
}

// The deleted ACL entries of one list.
void collect_acl(struct list_head *list)
{
    struct sumivo_acl_info *acl, *next;
    list_for_each_entry_safe(acl, next, list, list)
    {
        if (!acl->is_deleted)
            continue;
        acl->is_deleted = -1;
        try_to_gc(SUMIVO_ID_ACL, &acl->list);
    }
}

// The deleted elements of one non-ACL list.
void collect_entry(enum sumivo_policy_id id, struct list_head *list)
{
    struct sumivo_acl_head *entry, *next;
    list_for_each_entry_safe(entry, next, list, list)
    {
        if (!entry->is_deleted)
            continue;
        entry->is_deleted = -1;
        try_to_gc(id, &entry->list);
    }
}

// The unreferenced shared elements of one list.
void collect_shared(enum sumivo_policy_id id, struct list_head *list)
{
    struct sumivo_shared_acl_head *entry, *next;
    list_for_each_entry_safe(entry, next, list, list)
    {
        if (atomic_read(&entry->users) > 0)
            continue;
        atomic_set(&entry->users, -1);
        try_to_gc(id, &entry->list);
    }
}

void collect_domains()
{
    struct sumivo_domain_info *domain, *next;
    list_for_each_entry_safe(domain, next, &sumivo_domain_list, list)
    {
        collect_acl(&domain->acl_info_list);
        if (domain == &sumivo_kernel_domain || !domain->is_deleted || atomic_read(&domain->users))
            continue;
        try_to_gc(SUMIVO_ID_DOMAIN, &domain->list);
    }
}

void collect_groups(struct sumivo_policy_namespace *ns)
{
    static const enum sumivo_policy_id member_id[SUMIVO_MAX_GROUP] = {
        SUMIVO_ID_PATH_GROUP,
        SUMIVO_ID_NUMBER_GROUP,
        SUMIVO_ID_ADDRESS_GROUP,
    };
    for (int i = 0; i < SUMIVO_MAX_GROUP; i++) {
        struct sumivo_group *group, *next;
        list_for_each_entry_safe(group, next, &ns->group_list[i], head.list)
        {
            collect_entry(member_id[i], &group->member_list);
            if (!list_empty(&group->member_list) || atomic_read(&group->head.users) > 0)
                continue;
            atomic_set(&group->head.users, -1);
            try_to_gc(SUMIVO_ID_GROUP, &group->head.list);
        }
    }
}

void collect_entries()
{
    mutex_lock(&sumivo_policy_lock);
    collect_domains();
    struct sumivo_policy_namespace *ns;
    list_for_each_entry(ns, &sumivo_namespace_list, namespace_list)
    {
        for (int id = 0; id < SUMIVO_MAX_POLICY; id++)
            collect_entry(static_cast<enum sumivo_policy_id>(id), &ns->policy_list[id]);
        for (auto &list : ns->acl_group)
            collect_acl(&list);
    }
    collect_shared(SUMIVO_ID_CONDITION, &sumivo_condition_list);
    list_for_each_entry(ns, &sumivo_namespace_list, namespace_list)
        collect_groups(ns);
    for (auto &bucket : sumivo_name_list)
        collect_shared(SUMIVO_ID_NAME, &bucket);
    mutex_unlock(&sumivo_policy_lock);
}

// Frees the buffers of files closed while a pass looked at them.
void free_closed_buffers()
{
    spin_lock(&sumivo_io_buffer_list_lock);
    struct sumivo_io_buffer *head, *next;
    list_for_each_entry_safe(head, next, &sumivo_io_buffer_list, list)
    {
        if (head->users)
            continue;
        list_del(&head->list);
        free_io_buffer(head);
    }
    spin_unlock(&sumivo_io_buffer_list_lock);
}

} // namespace

void sumivo_del_acl(struct sumivo_acl_info *acl)
{
    sumivo_put_condition(acl->cond);
    switch (acl->type) {
    case SUMIVO_TYPE_PATH_ACL:
        sumivo_put_name_union(&container_of(acl, struct sumivo_path_acl, head)->name);
        break;
    case SUMIVO_TYPE_PATH2_ACL: {
        auto *entry = container_of(acl, struct sumivo_path2_acl, head);
        sumivo_put_name_union(&entry->name1);
        sumivo_put_name_union(&entry->name2);
        break;
    }
    case SUMIVO_TYPE_PATH_NUMBER_ACL: {
        auto *entry = container_of(acl, struct sumivo_path_number_acl, head);
        sumivo_put_name_union(&entry->name);
        sumivo_put_number_union(&entry->number);
        break;
    }
    case SUMIVO_TYPE_MKDEV_ACL: {
        auto *entry = container_of(acl, struct sumivo_mkdev_acl, head);
        sumivo_put_name_union(&entry->name);
        sumivo_put_number_union(&entry->mode);
        sumivo_put_number_union(&entry->major);
        sumivo_put_number_union(&entry->minor);
        break;
    }
    case SUMIVO_TYPE_MOUNT_ACL: {
        auto *entry = container_of(acl, struct sumivo_mount_acl, head);
        sumivo_put_name_union(&entry->dev_name);
        sumivo_put_name_union(&entry->dir_name);
        sumivo_put_name_union(&entry->fs_type);
        sumivo_put_number_union(&entry->flags);
        break;
    }
    case SUMIVO_TYPE_INET_ACL: {
        auto *entry = container_of(acl, struct sumivo_inet_acl, head);
        sumivo_put_group(entry->address.group);
        sumivo_put_number_union(&entry->port);
        break;
    }
    case SUMIVO_TYPE_UNIX_ACL:
        sumivo_put_name_union(&container_of(acl, struct sumivo_unix_acl, head)->name);
        break;
    case SUMIVO_TYPE_ENV_ACL:
        sumivo_put_name(container_of(acl, struct sumivo_env_acl, head)->env);
        break;
    case SUMIVO_TYPE_MANUAL_TASK_ACL:
        sumivo_put_name(container_of(acl, struct sumivo_task_acl, head)->domainname);
        break;
    }
}

int sumivo_gc_thread(void *)
{
    if (!mutex_trylock(&sumivo_gc_mutex))
        return -EBUSY;
    collect_entries();
    free_closed_buffers();
    mutex_unlock(&sumivo_gc_mutex);
    return 0;
}

void sumivo_notify_gc(struct sumivo_io_buffer *head, const bool is_register)
{
    bool is_write = false;
    struct sumivo_io_buffer *gone = nullptr;
    spin_lock(&sumivo_io_buffer_list_lock);
    if (is_register) {
        head->users = 1;
        list_add(&head->list, &sumivo_io_buffer_list);
    } else {
        is_write = head->write_buf != nullptr;
        if (!--head->users) {
            list_del(&head->list);
            gone = head;
        }
    }
    spin_unlock(&sumivo_io_buffer_list_lock);
    if (gone)
        free_io_buffer(gone);
    if (is_write) {
        struct task_struct *task = kthread_create(sumivo_gc_thread, nullptr, "GC for Sumivo");
        if (!IS_ERR(task)) {
            atomic_inc(&sumivo_gc_threads_started);
            wake_up_process(task);
        }
    }
}
