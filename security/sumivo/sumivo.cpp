// Sumivo core: the hook table, the domain a credential carries, the mode
// lookup, the check loop's ACL scan and the insertion and deletion of
// policy elements.
//
// The module runs only when "security=sumivo" chose it.  Every task's
// credential points at its domain (counted in the domain's users); the
// exec hooks (domain.cpp) and the file, mount and socket hooks (file.cpp)
// fill their own slots before the table is registered.
#include <tovix/atomic.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "common.h"
#include "policy.h"

struct sumivo_policy_namespace sumivo_kernel_namespace;
struct sumivo_domain_info sumivo_kernel_domain;
LIST_HEAD(sumivo_domain_list);
LIST_HEAD(sumivo_namespace_list);
bool sumivo_policy_loaded;
bool sumivo_namespace_enabled;
DEFINE_MUTEX(sumivo_policy_lock);
struct srcu_struct sumivo_ss;
struct security_operations sumivo_security_ops;

const char *const sumivo_mac_keywords[SUMIVO_MAX_MAC_ENTRIES] = {
    "execute",
    "open",
    "create",
    "unlink",
    "getattr",
    "mkdir",
    "rmdir",
    "mkfifo",
    "mksock",
    "truncate",
    "symlink",
    "mkblock",
    "mkchar",
    "link",
    "rename",
    "chmod",
    "chown",
    "chgrp",
    "ioctl",
    "chroot",
    "mount",
    "unmount",
    "pivot_root",
    "inet_stream_bind",
    "inet_stream_listen",
    "inet_stream_connect",
    "inet_dgram_bind",
    "inet_dgram_send",
    "inet_raw_bind",
    "inet_raw_send",
    "unix_stream_bind",
    "unix_stream_listen",
    "unix_stream_connect",
    "unix_dgram_bind",
    "unix_dgram_send",
    "unix_seqpacket_bind",
    "unix_seqpacket_listen",
    "unix_seqpacket_connect",
    "env",
    "file",
    "network",
    "misc",
};

const u8 sumivo_index2category[SUMIVO_MAX_MAC_INDEX] = {
    // execute ... pivot_root
    SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE,
    SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE,
    SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE,
    SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE,
    SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE,
    SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE, SUMIVO_MAC_CATEGORY_FILE,
    // inet_stream_bind ... unix_seqpacket_connect
    SUMIVO_MAC_CATEGORY_NETWORK, SUMIVO_MAC_CATEGORY_NETWORK, SUMIVO_MAC_CATEGORY_NETWORK,
    SUMIVO_MAC_CATEGORY_NETWORK, SUMIVO_MAC_CATEGORY_NETWORK, SUMIVO_MAC_CATEGORY_NETWORK,
    SUMIVO_MAC_CATEGORY_NETWORK, SUMIVO_MAC_CATEGORY_NETWORK, SUMIVO_MAC_CATEGORY_NETWORK,
    SUMIVO_MAC_CATEGORY_NETWORK, SUMIVO_MAC_CATEGORY_NETWORK, SUMIVO_MAC_CATEGORY_NETWORK,
    SUMIVO_MAC_CATEGORY_NETWORK, SUMIVO_MAC_CATEGORY_NETWORK, SUMIVO_MAC_CATEGORY_NETWORK,
    // env
    SUMIVO_MAC_CATEGORY_MISC,
};

const char *const sumivo_category_keywords[SUMIVO_MAX_MAC_CATEGORY_INDEX] = {
    "file",
    "network",
    "misc",
};

const char *const sumivo_mode[SUMIVO_CONFIG_MAX_MODE] = {
    "disabled",
    "learning",
    "permissive",
    "enforcing",
};

static_assert(sizeof(sumivo_index2category) == 39);

namespace {

// What an undefined profile number reads as: everything disabled, no
// logs, no limits.
struct sumivo_profile sumivo_null_profile;

// ---------------------------------------------------------------- credential hooks

int sumivo_cred_alloc_blank(struct cred *new_cred, gfp_t)
{
    new_cred->security = nullptr;
    return 0;
}

void sumivo_cred_free(struct cred *cred)
{
    sumivo_put_domain(sumivo_cred_domain(cred));
}

int sumivo_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t)
{
    struct sumivo_domain_info *domain = sumivo_cred_domain(old);
    new_cred->security = domain;
    sumivo_get_domain(domain);
    return 0;
}

void sumivo_cred_transfer(struct cred *new_cred, const struct cred *old) { sumivo_cred_prepare(new_cred, old, 0); }

} // namespace

struct sumivo_domain_info *sumivo_domain(void) { return sumivo_cred_domain(current_cred()); }

struct sumivo_domain_info *sumivo_task_domain(struct task_struct *task)
{
    rcu_read_lock();
    struct sumivo_domain_info *domain = sumivo_cred_domain(__task_cred(task));
    rcu_read_unlock();
    return domain;
}

struct sumivo_profile *sumivo_profile(const struct sumivo_policy_namespace *ns, const u8 profile)
{
    struct sumivo_profile *ptr = ns ? READ_ONCE(ns->profile_ptr[profile]) : nullptr;
    return ptr ? ptr : &sumivo_null_profile;
}

int sumivo_get_mode(const struct sumivo_policy_namespace *ns, const u8 profile, const u8 index)
{
    if (!READ_ONCE(sumivo_policy_loaded))
        return SUMIVO_CONFIG_DISABLED;
    const struct sumivo_profile *p = sumivo_profile(ns, profile);
    u8 config = p->config[index];
    if (config == SUMIVO_CONFIG_USE_DEFAULT && index < SUMIVO_MAX_MAC_INDEX)
        config = p->config[SUMIVO_MAX_MAC_INDEX + sumivo_index2category[index]];
    if (config == SUMIVO_CONFIG_USE_DEFAULT)
        config = p->default_config;
    return config & 3;
}

int sumivo_init_request_info(struct sumivo_request_info *r, struct sumivo_domain_info *domain, const u8 index)
{
    memset(r, 0, sizeof(*r));
    if (!domain)
        domain = sumivo_domain();
    r->domain = domain;
    const u8 profile = domain->profile;
    r->profile = profile;
    r->type = index;
    r->mode = sumivo_get_mode(domain->ns, profile, index);
    return r->mode;
}

void sumivo_check_acl(struct sumivo_request_info *r,
                      bool (*check_entry)(struct sumivo_request_info *, const struct sumivo_acl_info *))
{
    sumivo_check_acl_with(r, check_entry);
}

int sumivo_update_policy(struct sumivo_acl_head *new_entry, const int size, struct sumivo_acl_param *param,
                         bool (*check_duplicate)(const struct sumivo_acl_head *, const struct sumivo_acl_head *))
{
    const bool is_delete = param->is_delete;
    int error = is_delete ? -ENOENT : -ENOMEM;
    if (mutex_lock_interruptible(&sumivo_policy_lock))
        return -ENOMEM;
    struct sumivo_acl_head *entry;
    list_for_each_entry_rcu(entry, param->list, list)
    {
        if (entry->is_deleted == -1 || !check_duplicate(entry, new_entry))
            continue;
        entry->is_deleted = is_delete;
        error = 0;
        break;
    }
    if (error && !is_delete) {
        entry = static_cast<struct sumivo_acl_head *>(sumivo_commit_ok(new_entry, size));
        if (entry) {
            list_add_tail_rcu(&entry->list, param->list);
            error = 0;
        }
    }
    mutex_unlock(&sumivo_policy_lock);
    return error;
}

int sumivo_update_domain(struct sumivo_acl_info *new_entry, const int size, struct sumivo_acl_param *param,
                         bool (*check_duplicate)(const struct sumivo_acl_info *, const struct sumivo_acl_info *),
                         bool (*merge_duplicate)(struct sumivo_acl_info *, struct sumivo_acl_info *, const bool))
{
    const bool is_delete = param->is_delete;
    int error = is_delete ? -ENOENT : -ENOMEM;
    if (param->data && param->data[0]) {
        new_entry->cond = sumivo_get_condition(param);
        if (!new_entry->cond)
            return -EINVAL;
        // A transition target belongs to an entry that grants exactly
        // "execute": the transition happens where execution is granted.
        if (new_entry->cond->transit &&
            (new_entry->type != SUMIVO_TYPE_PATH_ACL ||
             container_of(new_entry, struct sumivo_path_acl, head)->perm != 1 << SUMIVO_TYPE_EXECUTE))
            goto out;
    }
    if (mutex_lock_interruptible(&sumivo_policy_lock))
        goto out;
    {
        struct sumivo_acl_info *entry;
        list_for_each_entry_rcu(entry, param->list, list)
        {
            if (entry->is_deleted == -1 || entry->type != new_entry->type || entry->cond != new_entry->cond ||
                !check_duplicate(entry, new_entry))
                continue;
            if (merge_duplicate)
                entry->is_deleted = merge_duplicate(entry, new_entry, is_delete);
            else
                entry->is_deleted = is_delete;
            error = 0;
            break;
        }
        if (error && !is_delete) {
            entry = static_cast<struct sumivo_acl_info *>(sumivo_commit_ok(new_entry, size));
            if (entry) {
                list_add_tail_rcu(&entry->list, param->list);
                error = 0;
            }
        }
    }
    mutex_unlock(&sumivo_policy_lock);
out:
    sumivo_put_condition(new_entry->cond);
    return error;
}

void sumivo_init_policy_namespace(struct sumivo_policy_namespace *ns)
{
    for (auto &list : ns->acl_group)
        INIT_LIST_HEAD(&list);
    for (auto &list : ns->group_list)
        INIT_LIST_HEAD(&list);
    for (auto &list : ns->policy_list)
        INIT_LIST_HEAD(&list);
    ns->profile_version = SUMIVO_PROFILE_VERSION;
    sumivo_namespace_enabled = !list_empty(&sumivo_namespace_list);
    list_add_tail_rcu(&ns->namespace_list, &sumivo_namespace_list);
}

namespace {

void install_cred_hooks(struct security_operations *ops)
{
    ops->cred_alloc_blank = sumivo_cred_alloc_blank;
    ops->cred_free = sumivo_cred_free;
    ops->cred_prepare = sumivo_cred_prepare;
    ops->cred_transfer = sumivo_cred_transfer;
}

int __init sumivo_init(void)
{
    strcpy(sumivo_security_ops.name, "sumivo");
    if (!security_module_enable(&sumivo_security_ops))
        return 0;
    if (init_srcu_struct(&sumivo_ss))
        panic("Failure registering Sumivo Tovix");
    install_cred_hooks(&sumivo_security_ops);
    sumivo_install_exec_hooks(&sumivo_security_ops);
    sumivo_install_file_hooks(&sumivo_security_ops);
    if (register_security(&sumivo_security_ops))
        panic("Failure registering Sumivo Tovix");
    pr_info("Sumivo Tovix initialized\n");
    // The start-up credential holds the kernel domain's first reference.
    const_cast<struct cred *>(get_current()->real_cred)->security = &sumivo_kernel_domain;
    atomic_set(&sumivo_kernel_domain.users, 1);
    sumivo_mm_init();
    return 0;
}

} // namespace

security_initcall(sumivo_init);
