// Audit rules on the wire and in the kernel: the system-call classes,
// the parse of a 1040-byte rule record (with its string area) into a
// kernel rule, the record built back from a kernel rule for listing, and
// freeing a rule.
//
// Nothing here touches the rule lists; parsing only takes the references
// a watch or tree field needs.  Portable: the host tests run it with
// fakes for the watch, tree and process-id services.
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/stat.h>

#include "audit.h"

namespace {

constexpr unsigned int kClassSyscalls = AUDIT_BITMASK_SIZE * 32 - AUDIT_SYSCALL_CLASSES; // 2032
constexpr u32 kMaxFieldCompare = 25;
constexpr size_t kMaxString = 4096;

// For each class number the set of its calls, or none; written at
// start-up, read by parsing and matching.
u32 *classes[AUDIT_SYSCALL_CLASSES];

// The wire codes of the kernel operators, in their order.
constexpr u32 audit_ops[Audit_bad] = {
    AUDIT_OP_EQUAL,     AUDIT_OP_NOT_EQUAL,    AUDIT_OP_BITMASK,    AUDIT_OP_BITTEST,
    AUDIT_OP_LESS_THAN, AUDIT_OP_GREATER_THAN, AUDIT_OP_LESS_EQUAL, AUDIT_OP_GREATER_EQUAL,
};

u32 audit_to_op(u32 op)
{
    u32 n = 0;
    while (n < Audit_bad && audit_ops[n] != op)
        n++;
    return n;
}

bool is_tsm_field(u32 type)
{
    return (type >= AUDIT_F_SUBJ_USER && type <= AUDIT_F_SUBJ_CLEARANCE) ||
           (type >= AUDIT_F_OBJ_USER && type <= AUDIT_F_OBJ_LEVEL_HIGH);
}

struct audit_entry *audit_init_entry(u32 field_count)
{
    auto *entry = static_cast<struct audit_entry *>(kzalloc(sizeof(struct audit_entry), GFP_KERNEL_CTX));
    if (!entry)
        return nullptr;
    auto *fields =
        static_cast<struct audit_field *>(kzalloc((field_count ? field_count : 1) * sizeof(struct audit_field), GFP_KERNEL_CTX));
    if (!fields) {
        kfree(entry);
        return nullptr;
    }
    entry->rule.fields = fields;
    return entry;
}

// Type, operator and value by the field table.
int audit_field_valid(struct audit_entry *entry, struct audit_field *f)
{
    switch (f->type) {
    case AUDIT_F_MSG_TYPE:
        if (entry->rule.listnr != AUDIT_LIST_EXCLUDE && entry->rule.listnr != AUDIT_LIST_USER)
            return -EINVAL;
        break;
    }
    switch (f->type) {
    case AUDIT_F_PID:
    case AUDIT_F_UID:
    case AUDIT_F_EUID:
    case AUDIT_F_SUID:
    case AUDIT_F_FSUID:
    case AUDIT_F_GID:
    case AUDIT_F_EGID:
    case AUDIT_F_SGID:
    case AUDIT_F_FSGID:
    case AUDIT_F_LOGIN_UID:
    case AUDIT_F_PERSONALITY:
    case AUDIT_F_MSG_TYPE:
    case AUDIT_F_PPID:
    case AUDIT_F_DEV_MAJOR:
    case AUDIT_F_DEV_MINOR:
    case AUDIT_F_EXIT:
    case AUDIT_F_SUCCESS:
    case AUDIT_F_OBJ_UID:
    case AUDIT_F_OBJ_GID:
        // Bit operators only make sense on argument words.
        if (f->op == Audit_bitmask || f->op == Audit_bittest)
            return -EINVAL;
        break;
    case AUDIT_F_SUBJ_USER:
    case AUDIT_F_SUBJ_ROLE:
    case AUDIT_F_SUBJ_TYPE:
    case AUDIT_F_SUBJ_SENSITIVITY:
    case AUDIT_F_SUBJ_CLEARANCE:
    case AUDIT_F_OBJ_USER:
    case AUDIT_F_OBJ_ROLE:
    case AUDIT_F_OBJ_TYPE:
    case AUDIT_F_OBJ_LEVEL_LOW:
    case AUDIT_F_OBJ_LEVEL_HIGH:
    case AUDIT_F_WATCH:
    case AUDIT_F_DIR:
    case AUDIT_F_FILTER_KEY:
    case AUDIT_F_INODE:
    case AUDIT_F_ARG0:
    case AUDIT_F_ARG1:
    case AUDIT_F_ARG2:
    case AUDIT_F_ARG3:
        break;
    case AUDIT_F_LOGIN_UID_SET:
        if (f->val > 1)
            return -EINVAL;
        [[fallthrough]];
    case AUDIT_F_ARCH:
        if (f->op != Audit_equal && f->op != Audit_not_equal)
            return -EINVAL;
        break;
    case AUDIT_F_PERM:
        if (f->val & ~15u)
            return -EINVAL;
        break;
    case AUDIT_F_FILE_TYPE:
        if (f->val & ~static_cast<u32>(S_IFMT))
            return -EINVAL;
        break;
    case AUDIT_F_FIELD_COMPARE:
        if (f->val < 1 || f->val > kMaxFieldCompare)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int audit_to_inode(struct audit_krule *krule, struct audit_field *f)
{
    if (krule->listnr != AUDIT_LIST_EXIT || krule->inode_f || krule->watch || krule->tree ||
        (f->op != Audit_equal && f->op != Audit_not_equal))
        return -EINVAL;
    krule->inode_f = f;
    return 0;
}

// The list, action, count and mask, with the classes expanded.
struct audit_entry *audit_to_entry_common(const struct audit_rule_data *rule)
{
    u32 listnr = rule->flags & ~static_cast<u32>(AUDIT_LIST_PREPEND);
    switch (listnr) {
    case AUDIT_LIST_ENTRY:
        if (rule->action == AUDIT_ACTION_ALWAYS)
            return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
        break;
    case AUDIT_LIST_USER:
    case AUDIT_LIST_TASK:
    case AUDIT_LIST_EXIT:
    case AUDIT_LIST_EXCLUDE:
        break;
    default:
        return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
    }
    if (rule->action == AUDIT_POSSIBLE) {
        printk(KERN_ERR "auditfilter: AUDIT_POSSIBLE is deprecated\n");
        return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
    }
    if (rule->action != AUDIT_ACTION_NEVER && rule->action != AUDIT_ACTION_ALWAYS)
        return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));
    if (rule->field_count > AUDIT_MAX_FIELDS)
        return static_cast<struct audit_entry *>(ERR_PTR(-EINVAL));

    struct audit_entry *entry = audit_init_entry(rule->field_count);
    if (!entry)
        return static_cast<struct audit_entry *>(ERR_PTR(-ENOMEM));
    entry->rule.flags = rule->flags & AUDIT_LIST_PREPEND;
    entry->rule.listnr = listnr;
    entry->rule.action = rule->action;
    entry->rule.field_count = rule->field_count;
    memcpy(entry->rule.mask, rule->mask, sizeof(entry->rule.mask));

    for (int i = 0; i < AUDIT_SYSCALL_CLASSES; i++) {
        unsigned int bit = AUDIT_BITMASK_SIZE * 32 - 1 - static_cast<unsigned int>(i);
        u32 *p = &entry->rule.mask[bit / 32];
        if (!(*p & (1u << (bit % 32))))
            continue;
        *p &= ~(1u << (bit % 32));
        if (classes[i])
            for (int j = 0; j < AUDIT_BITMASK_SIZE; j++)
                entry->rule.mask[j] |= classes[i][j];
    }
    return entry;
}

size_t audit_pack_string(char **bufp, const char *str)
{
    size_t len = strlen(str);
    memcpy(*bufp, str, len);
    *bufp += len;
    return len;
}

} // namespace

char *audit_unpack_string(void **bufp, size_t *remain, size_t len)
{
    if (!*bufp || len == 0 || len > *remain)
        return static_cast<char *>(ERR_PTR(-EINVAL));
    if (len > kMaxString)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    auto *str = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL_CTX));
    if (!str)
        return static_cast<char *>(ERR_PTR(-ENOMEM));
    memcpy(str, *bufp, len);
    str[len] = 0;
    *bufp = static_cast<char *>(*bufp) + len;
    *remain -= len;
    return str;
}

struct audit_entry *audit_data_to_entry(struct audit_rule_data *data, size_t datasz)
{
    struct audit_entry *entry = audit_to_entry_common(data);
    if (IS_ERR(entry))
        return entry;
    void *bufp = data->buf;
    size_t remain = datasz - sizeof(struct audit_rule_data);
    int err = -EINVAL;

    for (u32 i = 0; i < data->field_count; i++) {
        struct audit_field *f = &entry->rule.fields[i];
        err = -EINVAL;
        f->op = audit_to_op(data->fieldflags[i]);
        if (f->op == Audit_bad)
            goto exit_free;
        f->type = data->fields[i];
        f->val = data->values[i];
        f->uid = INVALID_UID;
        f->gid = INVALID_GID;
        f->tsm_str = nullptr;
        f->tsm_rule = nullptr;

        // The old way of asking whether a login uid is set.
        if (f->type == AUDIT_F_LOGIN_UID && f->val == ~0u) {
            f->type = AUDIT_F_LOGIN_UID_SET;
            f->val = 0;
        }
        if (f->type == AUDIT_F_PID || f->type == AUDIT_F_PPID) {
            rcu_read_lock();
            struct pid *pid = find_vpid(static_cast<int>(f->val));
            if (!pid) {
                rcu_read_unlock();
                err = -ESRCH;
                goto exit_free;
            }
            f->val = static_cast<u32>(pid_nr(pid));
            rcu_read_unlock();
        }
        err = audit_field_valid(entry, f);
        if (err)
            goto exit_free;

        err = -EINVAL;
        switch (f->type) {
        case AUDIT_F_LOGIN_UID:
        case AUDIT_F_UID:
        case AUDIT_F_EUID:
        case AUDIT_F_SUID:
        case AUDIT_F_FSUID:
        case AUDIT_F_OBJ_UID:
            f->uid = make_kuid(current_user_ns(), f->val);
            if (!uid_valid(f->uid))
                goto exit_free;
            break;
        case AUDIT_F_GID:
        case AUDIT_F_EGID:
        case AUDIT_F_SGID:
        case AUDIT_F_FSGID:
        case AUDIT_F_OBJ_GID:
            f->gid = make_kgid(current_user_ns(), f->val);
            if (!gid_valid(f->gid))
                goto exit_free;
            break;
        case AUDIT_F_ARCH:
            entry->rule.arch_f = f;
            break;
        case AUDIT_F_WATCH: {
            char *str = audit_unpack_string(&bufp, &remain, f->val);
            if (IS_ERR(str))
                goto exit_free;
            entry->rule.buflen += f->val;
            err = audit_to_watch(&entry->rule, str, static_cast<int>(f->val), f->op);
            if (err) {
                kfree(str);
                goto exit_free;
            }
            break;
        }
        case AUDIT_F_DIR: {
            char *str = audit_unpack_string(&bufp, &remain, f->val);
            if (IS_ERR(str))
                goto exit_free;
            entry->rule.buflen += f->val;
            err = audit_make_tree(&entry->rule, str, f->op);
            kfree(str);
            if (err)
                goto exit_free;
            break;
        }
        case AUDIT_F_INODE:
            err = audit_to_inode(&entry->rule, f);
            if (err)
                goto exit_free;
            break;
        case AUDIT_F_FILTER_KEY: {
            if (entry->rule.filterkey || f->val > AUDIT_MAX_KEY_LEN)
                goto exit_free;
            char *str = audit_unpack_string(&bufp, &remain, f->val);
            if (IS_ERR(str))
                goto exit_free;
            entry->rule.buflen += f->val;
            entry->rule.filterkey = str;
            break;
        }
        default:
            if (is_tsm_field(f->type)) {
                char *str = audit_unpack_string(&bufp, &remain, f->val);
                if (IS_ERR(str))
                    goto exit_free;
                entry->rule.buflen += f->val;
                err = security_audit_rule_init(f->type, f->op, str, &f->tsm_rule);
                // The module may accept it after a policy reload: kept.
                if (err == -EINVAL) {
                    printk(KERN_WARNING "auditfilter: audit rule for TSM '%s' is invalid\n", str);
                    err = 0;
                }
                if (err) {
                    kfree(str);
                    goto exit_free;
                }
                f->tsm_str = str;
            }
            break;
        }
    }
    // A not-equal inode rule cannot be found by its inode: it stays on its list.
    if (entry->rule.inode_f && entry->rule.inode_f->op == Audit_not_equal)
        entry->rule.inode_f = nullptr;
    return entry;

exit_free:
    if (entry->rule.watch)
        audit_put_watch(entry->rule.watch); // the parse's own reference
    if (entry->rule.tree)
        audit_put_tree(entry->rule.tree);
    audit_free_rule(entry);
    return static_cast<struct audit_entry *>(ERR_PTR(err));
}

struct audit_rule_data *audit_krule_to_data(struct audit_krule *krule)
{
    auto *data = static_cast<struct audit_rule_data *>(
        kzalloc(sizeof(struct audit_rule_data) + krule->buflen, GFP_KERNEL_CTX));
    if (!data)
        return nullptr;
    data->flags = krule->flags | krule->listnr;
    data->action = krule->action;
    data->field_count = krule->field_count;
    char *bufp = data->buf;
    for (u32 i = 0; i < krule->field_count; i++) {
        struct audit_field *f = &krule->fields[i];
        data->fields[i] = f->type;
        data->fieldflags[i] = audit_ops[f->op];
        size_t len;
        switch (f->type) {
        case AUDIT_F_WATCH:
            len = audit_pack_string(&bufp, audit_watch_path(krule->watch));
            break;
        case AUDIT_F_DIR:
            len = audit_pack_string(&bufp, audit_tree_path(krule->tree));
            break;
        case AUDIT_F_FILTER_KEY:
            len = audit_pack_string(&bufp, krule->filterkey);
            break;
        default:
            if (is_tsm_field(f->type)) {
                len = audit_pack_string(&bufp, f->tsm_str);
                break;
            }
            data->values[i] = f->val;
            continue;
        }
        data->values[i] = static_cast<u32>(len);
        data->buflen += static_cast<u32>(len);
    }
    memcpy(data->mask, krule->mask, sizeof(data->mask));
    return data;
}

void audit_free_rule(struct audit_entry *e)
{
    struct audit_krule *erule = &e->rule;
    if (erule->watch)
        audit_put_watch(erule->watch);
    if (erule->fields) {
        for (u32 i = 0; i < erule->field_count; i++) {
            struct audit_field *f = &erule->fields[i];
            kfree(f->tsm_str);
            security_audit_rule_free(f->tsm_rule);
        }
    }
    kfree(erule->fields);
    kfree(erule->filterkey);
    kfree(e);
}

int audit_register_class(int cls, const unsigned int *list)
{
    auto *p = static_cast<u32 *>(kzalloc(AUDIT_BITMASK_SIZE * sizeof(u32), GFP_KERNEL_CTX));
    if (!p)
        return -ENOMEM;
    for (; *list != ~0u; list++) {
        unsigned int n = *list;
        if (n >= kClassSyscalls) {
            kfree(p);
            return -EINVAL;
        }
        p[n / 32] |= 1u << (n % 32);
    }
    if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || classes[cls]) {
        kfree(p);
        return -EINVAL;
    }
    classes[cls] = p;
    return 0;
}

int audit_match_class(int cls, unsigned int nr)
{
    if (nr >= AUDIT_BITMASK_SIZE * 32 || cls < 0 || cls >= AUDIT_SYSCALL_CLASSES || !classes[cls])
        return 0;
    return (classes[cls][nr / 32] >> (nr % 32)) & 1;
}
