// Rule matching: one rule against a task, optionally its system-call
// context and one collected name, and the list walks built on it (system
// call entry and exit, the inode hash, task creation, user messages, the
// record-type exclusion).
//
// Every walk runs under the RCU read side only; a rule is seen whole,
// before or after a replacement.  Nothing here sleeps: a key copied into a
// context is allocated atomically.
#include "auditsc.h"

#include <tovix/audit.h>
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/group_info.h>
#include <tovix/kdev_t.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/stat.h>

namespace {

// Permission bits of a permission field.
constexpr u32 PERM_BIT_EXEC = 1, PERM_BIT_WRITE = 2, PERM_BIT_READ = 4, PERM_BIT_ATTR = 8;

// The permission an open asks, by its access mode.
constexpr u32 open_mode_perm[4] = {PERM_BIT_READ, PERM_BIT_WRITE, PERM_BIT_READ | PERM_BIT_WRITE,
                                   PERM_BIT_READ | PERM_BIT_WRITE};

constexpr unsigned long SOCKETCALL_BIND = 2;

// Whether a system-call set holds the call; numbers past the set never.
bool mask_holds(const struct audit_krule *rule, int major)
{
    unsigned n = (unsigned)major;
    if (n >= AUDIT_BITMASK_SIZE * 32)
        return false;
    return rule->mask[n / 32] & (1u << (n % 32));
}

int match_perm(struct audit_context *ctx, u32 mask)
{
    int n = ctx->major;
    switch (audit_classify_syscall(audit_classify_arch(ctx->arch), (unsigned)n)) {
    case 0:
        if ((mask & PERM_BIT_WRITE) && audit_match_class(AUDIT_CLASS_WRITE, (unsigned)n))
            return 1;
        if ((mask & PERM_BIT_READ) && audit_match_class(AUDIT_CLASS_READ, (unsigned)n))
            return 1;
        if ((mask & PERM_BIT_ATTR) && audit_match_class(AUDIT_CLASS_CHATTR, (unsigned)n))
            return 1;
        return 0;
    case 2: // open
        return (mask & open_mode_perm[ctx->argv[1] & 3]) != 0;
    case 3: // openat
        return (mask & open_mode_perm[ctx->argv[2] & 3]) != 0;
    case 4: // socketcall
        return (mask & PERM_BIT_WRITE) && ctx->argv[0] == SOCKETCALL_BIND;
    case 5: // execve
        return (mask & PERM_BIT_EXEC) != 0;
    default:
        return 0;
    }
}

int match_filetype(struct audit_context *ctx, u32 val)
{
    struct audit_names *n;
    list_for_each_entry(n, &ctx->names_list, list) {
        if (n->ino != AUDIT_INO_UNSET && (n->mode & S_IFMT) == val)
            return 1;
    }
    return 0;
}

// Full blocks are searched whole, the current one from its first used slot.
int match_tree_refs(struct audit_context *ctx, struct audit_tree *tree)
{
    struct audit_tree_refs *p = ctx->trees, *q;
    if (!tree || !p)
        return 0;
    for (q = ctx->first_trees; q != p; q = q->next) {
        for (int n = 0; n < AUDIT_TREE_REF_SLOTS; n++)
            if (audit_tree_match(q->c[n], tree))
                return 1;
    }
    for (int n = ctx->tree_count; n < AUDIT_TREE_REF_SLOTS; n++)
        if (audit_tree_match(p->c[n], tree))
            return 1;
    return 0;
}

// An identity against the owner of the name, else of any name of the call.
int compare_owner_uid(kuid_t uid, struct audit_names *name, struct audit_field *f, struct audit_context *ctx)
{
    if (name)
        return audit_uid_comparator(uid, f->op, name->uid);
    if (ctx) {
        struct audit_names *n;
        list_for_each_entry(n, &ctx->names_list, list) {
            if (audit_uid_comparator(uid, f->op, n->uid))
                return 1;
        }
    }
    return 0;
}

int compare_owner_gid(kgid_t gid, struct audit_names *name, struct audit_field *f, struct audit_context *ctx)
{
    if (name)
        return audit_gid_comparator(gid, f->op, name->gid);
    if (ctx) {
        struct audit_names *n;
        list_for_each_entry(n, &ctx->names_list, list) {
            if (audit_gid_comparator(gid, f->op, n->gid))
                return 1;
        }
    }
    return 0;
}

int field_compare(struct task_struct *tsk, const struct cred *cred, struct audit_field *f,
                  struct audit_context *ctx, struct audit_names *name)
{
    kuid_t auid = tsk->loginuid;
    switch (f->val) {
    case 1:
        return compare_owner_uid(cred->uid, name, f, ctx);
    case 2:
        return compare_owner_gid(cred->gid, name, f, ctx);
    case 3:
        return compare_owner_uid(cred->euid, name, f, ctx);
    case 4:
        return compare_owner_gid(cred->egid, name, f, ctx);
    case 5:
        return compare_owner_uid(auid, name, f, ctx);
    case 6:
        return compare_owner_uid(cred->suid, name, f, ctx);
    case 7:
        return compare_owner_gid(cred->sgid, name, f, ctx);
    case 8:
        return compare_owner_uid(cred->fsuid, name, f, ctx);
    case 9:
        return compare_owner_gid(cred->fsgid, name, f, ctx);
    case 10:
        return audit_uid_comparator(cred->uid, f->op, auid);
    case 11:
        return audit_uid_comparator(cred->uid, f->op, cred->euid);
    case 12:
        return audit_uid_comparator(cred->uid, f->op, cred->fsuid);
    case 13:
        return audit_uid_comparator(cred->uid, f->op, cred->suid);
    case 14:
        return audit_uid_comparator(auid, f->op, cred->fsuid);
    case 15:
        return audit_uid_comparator(auid, f->op, cred->suid);
    case 16:
        return audit_uid_comparator(auid, f->op, cred->euid);
    case 17:
        return audit_uid_comparator(cred->euid, f->op, cred->suid);
    case 18:
        return audit_uid_comparator(cred->euid, f->op, cred->fsuid);
    case 19:
        return audit_uid_comparator(cred->suid, f->op, cred->fsuid);
    case 20:
        return audit_gid_comparator(cred->gid, f->op, cred->egid);
    case 21:
        return audit_gid_comparator(cred->gid, f->op, cred->fsgid);
    case 22:
        return audit_gid_comparator(cred->gid, f->op, cred->sgid);
    case 23:
        return audit_gid_comparator(cred->egid, f->op, cred->fsgid);
    case 24:
        return audit_gid_comparator(cred->egid, f->op, cred->sgid);
    case 25:
        return audit_gid_comparator(cred->sgid, f->op, cred->fsgid);
    default:
        WARN(1, "Missing AUDIT_COMPARE define.  Report as a bug\n");
        return 0;
    }
}

// A group field: the real (or effective) gid, and with equal or not-equal
// also the file-system and supplementary groups.
int match_group(kgid_t gid, struct audit_field *f, int (*in_group)(kgid_t))
{
    int result = audit_gid_comparator(gid, f->op, f->gid);
    if (f->op == Audit_equal) {
        if (!result)
            result = in_group(f->gid);
    } else if (f->op == Audit_not_equal) {
        if (result)
            result = !in_group(f->gid);
    }
    return result;
}

int match_device(struct audit_names *name, struct audit_field *f, struct audit_context *ctx,
                 unsigned int (*part)(dev_t))
{
    if (name)
        return audit_comparator(part(name->dev), f->op, f->val) || audit_comparator(part(name->rdev), f->op, f->val);
    if (ctx) {
        struct audit_names *n;
        list_for_each_entry(n, &ctx->names_list, list) {
            if (audit_comparator(part(n->dev), f->op, f->val) || audit_comparator(part(n->rdev), f->op, f->val))
                return 1;
        }
    }
    return 0;
}

unsigned int dev_major(dev_t d) { return MAJOR(d); }
unsigned int dev_minor(dev_t d) { return MINOR(d); }

bool is_daemon(struct task_struct *tsk) { return audit_pid && tsk->tgid == audit_pid; }

} // namespace

extern "C" {

int audit_comparator(u32 left, u32 op, u32 right)
{
    switch (op) {
    case Audit_equal:
        return left == right;
    case Audit_not_equal:
        return left != right;
    case Audit_lt:
        return left < right;
    case Audit_le:
        return left <= right;
    case Audit_gt:
        return left > right;
    case Audit_ge:
        return left >= right;
    case Audit_bitmask:
        return (left & right) != 0;
    case Audit_bittest:
        return (left & right) == right;
    default:
        return 0;
    }
}

// Identities have no bits to test: a bit operator never matches.
int audit_uid_comparator(kuid_t left, u32 op, kuid_t right)
{
    switch (op) {
    case Audit_equal:
        return uid_eq(left, right);
    case Audit_not_equal:
        return !uid_eq(left, right);
    case Audit_lt:
        return uid_lt(left, right);
    case Audit_le:
        return !uid_gt(left, right);
    case Audit_gt:
        return uid_gt(left, right);
    case Audit_ge:
        return !uid_lt(left, right);
    default:
        return 0;
    }
}

int audit_gid_comparator(kgid_t left, u32 op, kgid_t right)
{
    switch (op) {
    case Audit_equal:
        return gid_eq(left, right);
    case Audit_not_equal:
        return !gid_eq(left, right);
    case Audit_lt:
        return gid_lt(left, right);
    case Audit_le:
        return !gid_gt(left, right);
    case Audit_gt:
        return gid_gt(left, right);
    case Audit_ge:
        return !gid_lt(left, right);
    default:
        return 0;
    }
}

int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
                       struct audit_names *name, enum audit_state *state)
{
    const struct cred *cred = tsk->cred;
    u32 sid = 0;
    bool need_sid = true;

    for (u32 i = 0; i < rule->field_count; i++) {
        struct audit_field *f = &rule->fields[i];
        int result = 0;
        switch (f->type) {
        case AUDIT_F_PID:
            result = audit_comparator((u32)tsk->pid, f->op, f->val);
            break;
        case AUDIT_F_PPID:
            if (ctx) {
                if (!ctx->ppid) {
                    rcu_read_lock();
                    ctx->ppid = tsk->pids[PIDTYPE_PID].pid ? rcu_dereference(tsk->real_parent)->tgid : 0;
                    rcu_read_unlock();
                }
                result = audit_comparator((u32)ctx->ppid, f->op, f->val);
            }
            break;
        case AUDIT_F_UID:
            result = audit_uid_comparator(cred->uid, f->op, f->uid);
            break;
        case AUDIT_F_EUID:
            result = audit_uid_comparator(cred->euid, f->op, f->uid);
            break;
        case AUDIT_F_SUID:
            result = audit_uid_comparator(cred->suid, f->op, f->uid);
            break;
        case AUDIT_F_FSUID:
            result = audit_uid_comparator(cred->fsuid, f->op, f->uid);
            break;
        case AUDIT_F_GID:
            result = match_group(cred->gid, f, in_group_p);
            break;
        case AUDIT_F_EGID:
            result = match_group(cred->egid, f, in_egroup_p);
            break;
        case AUDIT_F_SGID:
            result = audit_gid_comparator(cred->sgid, f->op, f->gid);
            break;
        case AUDIT_F_FSGID:
            result = audit_gid_comparator(cred->fsgid, f->op, f->gid);
            break;
        case AUDIT_F_PERSONALITY:
            result = audit_comparator(tsk->personality, f->op, f->val);
            break;
        case AUDIT_F_ARCH:
            if (ctx)
                result = audit_comparator((u32)ctx->arch, f->op, f->val);
            break;
        case AUDIT_F_EXIT:
            if (ctx && ctx->return_valid)
                result = audit_comparator((u32)ctx->return_code, f->op, f->val);
            break;
        case AUDIT_F_SUCCESS:
            if (ctx && ctx->return_valid)
                result = audit_comparator((u32)ctx->return_valid, f->op,
                                          f->val ? (u32)AUDITSC_SUCCESS : (u32)AUDITSC_FAILURE);
            break;
        case AUDIT_F_DEV_MAJOR:
            result = match_device(name, f, ctx, dev_major);
            break;
        case AUDIT_F_DEV_MINOR:
            result = match_device(name, f, ctx, dev_minor);
            break;
        case AUDIT_F_INODE:
            if (name) {
                result = audit_comparator((u32)name->ino, f->op, f->val);
            } else if (ctx) {
                struct audit_names *n;
                list_for_each_entry(n, &ctx->names_list, list) {
                    if (audit_comparator((u32)n->ino, f->op, f->val)) {
                        result = 1;
                        break;
                    }
                }
            }
            break;
        case AUDIT_F_OBJ_UID:
            if (name) {
                result = audit_uid_comparator(name->uid, f->op, f->uid);
            } else if (ctx) {
                struct audit_names *n;
                list_for_each_entry(n, &ctx->names_list, list) {
                    if (audit_uid_comparator(n->uid, f->op, f->uid)) {
                        result = 1;
                        break;
                    }
                }
            }
            break;
        case AUDIT_F_OBJ_GID:
            if (name) {
                result = audit_gid_comparator(name->gid, f->op, f->gid);
            } else if (ctx) {
                struct audit_names *n;
                list_for_each_entry(n, &ctx->names_list, list) {
                    if (audit_gid_comparator(n->gid, f->op, f->gid)) {
                        result = 1;
                        break;
                    }
                }
            }
            break;
        case AUDIT_F_WATCH:
            if (name)
                result = audit_watch_compare(rule->watch, name->ino, name->dev);
            break;
        case AUDIT_F_DIR:
            if (ctx)
                result = match_tree_refs(ctx, rule->tree);
            break;
        case AUDIT_F_LOGIN_UID:
            if (ctx)
                result = audit_uid_comparator(tsk->loginuid, f->op, f->uid);
            break;
        case AUDIT_F_LOGIN_UID_SET:
            result = audit_comparator(uid_valid(tsk->loginuid) ? 1u : 0u, f->op, f->val);
            break;
        case 13 ... 17: // subject security fields
            if (f->tsm_rule) {
                if (need_sid) {
                    security_task_getsecid(tsk, &sid);
                    need_sid = false;
                }
                result = security_audit_rule_match(sid, f->type, f->op, f->tsm_rule, ctx);
            }
            break;
        case 19 ... 23: // object security fields
            if (f->tsm_rule) {
                if (name) {
                    result = security_audit_rule_match(name->osid, f->type, f->op, f->tsm_rule, ctx);
                } else if (ctx) {
                    struct audit_names *n;
                    list_for_each_entry(n, &ctx->names_list, list) {
                        if (security_audit_rule_match(n->osid, f->type, f->op, f->tsm_rule, ctx)) {
                            result = 1;
                            break;
                        }
                    }
                }
                if (!result && ctx && ctx->type == AUDIT_REC_IPC_OBJECT &&
                    security_audit_rule_match(ctx->ipc.osid, f->type, f->op, f->tsm_rule, ctx))
                    result = 1;
            }
            break;
        case AUDIT_F_ARG0 ... AUDIT_F_ARG3:
            if (ctx)
                result = audit_comparator((u32)ctx->argv[f->type - AUDIT_F_ARG0], f->op, f->val);
            break;
        case AUDIT_F_FILTER_KEY:
            result = 1;
            break;
        case AUDIT_F_PERM:
            if (ctx)
                result = match_perm(ctx, f->val);
            break;
        case AUDIT_F_FILE_TYPE:
            if (ctx)
                result = match_filetype(ctx, f->val);
            break;
        case AUDIT_F_FIELD_COMPARE:
            result = field_compare(tsk, cred, f, ctx, name);
            break;
        default: // the message type among them: never on these lists
            return 0;
        }
        if (!result)
            return 0;
    }

    if (ctx) {
        if (rule->prio <= ctx->prio)
            return 0;
        if (rule->filterkey) {
            kfree(ctx->filterkey);
            ctx->filterkey = kstrdup(rule->filterkey, GFP_ATOMIC_CTX);
        }
        ctx->prio = rule->prio;
    }
    *state = rule->action == AUDIT_ACTION_NEVER ? AUDIT_DISABLED : AUDIT_RECORD_CONTEXT;
    return 1;
}

enum audit_state audit_filter_task(struct task_struct *tsk, char **key)
{
    struct audit_entry *e;
    enum audit_state state;
    rcu_read_lock();
    list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_LIST_TASK], list) {
        if (audit_filter_rules(tsk, &e->rule, nullptr, nullptr, &state)) {
            if (state == AUDIT_RECORD_CONTEXT && e->rule.filterkey)
                *key = kstrdup(e->rule.filterkey, GFP_ATOMIC_CTX);
            rcu_read_unlock();
            return state;
        }
    }
    rcu_read_unlock();
    return AUDIT_BUILD_CONTEXT;
}

enum audit_state audit_filter_syscall(struct task_struct *tsk, struct audit_context *ctx, struct list_head *list)
{
    struct audit_entry *e;
    enum audit_state state;
    if (is_daemon(tsk))
        return AUDIT_DISABLED;
    rcu_read_lock();
    list_for_each_entry_rcu(e, list, list) {
        if (mask_holds(&e->rule, ctx->major) && audit_filter_rules(tsk, &e->rule, ctx, nullptr, &state)) {
            rcu_read_unlock();
            ctx->current_state = state;
            return state;
        }
    }
    rcu_read_unlock();
    return AUDIT_BUILD_CONTEXT;
}

void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx)
{
    struct audit_names *n;
    if (is_daemon(tsk))
        return;
    rcu_read_lock();
    list_for_each_entry(n, &ctx->names_list, list) {
        struct list_head *bucket = &audit_inode_hash[n->ino & 31];
        struct audit_entry *e;
        enum audit_state state;
        list_for_each_entry_rcu(e, bucket, list) {
            if (mask_holds(&e->rule, ctx->major) && audit_filter_rules(tsk, &e->rule, ctx, n, &state)) {
                rcu_read_unlock();
                ctx->current_state = state;
                return;
            }
        }
    }
    rcu_read_unlock();
}

int audit_filter_user(int type)
{
    struct audit_entry *e;
    int ret = 1;
    rcu_read_lock();
    list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_LIST_USER], list) {
        struct audit_krule *rule = &e->rule;
        bool matched = true;
        for (u32 i = 0; i < rule->field_count && matched; i++) {
            struct audit_field *f = &rule->fields[i];
            int result = 0;
            switch (f->type) {
            case AUDIT_F_PID:
                result = audit_comparator((u32)get_current()->pid, f->op, f->val);
                break;
            case AUDIT_F_UID:
                result = audit_uid_comparator(current_uid(), f->op, f->uid);
                break;
            case AUDIT_F_GID:
                result = audit_gid_comparator(current_gid(), f->op, f->gid);
                break;
            case AUDIT_F_LOGIN_UID:
                result = audit_uid_comparator(get_current()->loginuid, f->op, f->uid);
                break;
            case AUDIT_F_LOGIN_UID_SET:
                result = audit_comparator(uid_valid(get_current()->loginuid) ? 1u : 0u, f->op, f->val);
                break;
            case AUDIT_F_MSG_TYPE:
                result = audit_comparator((u32)type, f->op, f->val);
                break;
            case 13 ... 17:
                if (f->tsm_rule) {
                    u32 sid;
                    security_task_getsecid(get_current(), &sid);
                    result = security_audit_rule_match(sid, f->type, f->op, f->tsm_rule, nullptr);
                }
                break;
            default:
                break;
            }
            matched = result != 0;
        }
        if (matched) {
            if (rule->action == AUDIT_ACTION_NEVER)
                ret = 0;
            break;
        }
    }
    rcu_read_unlock();
    return ret;
}

int audit_filter_type(int type)
{
    struct audit_entry *e;
    int result = 0;
    rcu_read_lock();
    list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_LIST_EXCLUDE], list) {
        result = 0;
        for (u32 i = 0; i < e->rule.field_count; i++) {
            struct audit_field *f = &e->rule.fields[i];
            if (f->type == AUDIT_F_MSG_TYPE) {
                result = audit_comparator((u32)type, f->op, f->val);
                if (!result)
                    break;
            }
        }
        if (result)
            break;
    }
    rcu_read_unlock();
    return result;
}

} // extern "C"
