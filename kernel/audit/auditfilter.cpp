// Audit rule lists: the six matching lists and the inode hash the
// matchers walk, the rule-order lists used for listing, adding, deleting
// and listing rules, the counters that let system calls skip filtering,
// and rebuilding the rules after a security-policy reload.
//
// Writers hold audit_filter_mutex; the matchers read the lists under RCU,
// so a rule is never changed in place: a copy replaces it and the
// original is freed after a grace period.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/sock.h>
#include <tovix/export.h>
#include <tovix/kthread.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>

#include "audit.h"

struct list_head audit_filter_list[AUDIT_NR_LISTS] = {
    LIST_HEAD_INIT(audit_filter_list[0]), LIST_HEAD_INIT(audit_filter_list[1]),
    LIST_HEAD_INIT(audit_filter_list[2]), LIST_HEAD_INIT(audit_filter_list[3]),
    LIST_HEAD_INIT(audit_filter_list[4]), LIST_HEAD_INIT(audit_filter_list[5]),
};
struct list_head audit_rules_list[AUDIT_NR_LISTS] = {
    LIST_HEAD_INIT(audit_rules_list[0]), LIST_HEAD_INIT(audit_rules_list[1]),
    LIST_HEAD_INIT(audit_rules_list[2]), LIST_HEAD_INIT(audit_rules_list[3]),
    LIST_HEAD_INIT(audit_rules_list[4]), LIST_HEAD_INIT(audit_rules_list[5]),
};
struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS];
DEFINE_MUTEX(audit_filter_mutex);
int audit_n_rules;
int audit_signals;

namespace {

u64 prio_high = ~0ull / 2 - 1; // 0x7FFFFFFFFFFFFFFE
u64 prio_low = ~0ull / 2;      // 0x7FFFFFFFFFFFFFFF

bool audit_compare_rule(struct audit_krule *a, struct audit_krule *b)
{
    if (a->flags != b->flags || a->listnr != b->listnr || a->action != b->action ||
        a->field_count != b->field_count)
        return false;
    for (u32 i = 0; i < a->field_count; i++) {
        struct audit_field *fa = &a->fields[i], *fb = &b->fields[i];
        if (fa->type != fb->type || fa->op != fb->op)
            return false;
        switch (fa->type) {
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
            if (strcmp(fa->tsm_str, fb->tsm_str))
                return false;
            break;
        case AUDIT_F_WATCH:
            if (strcmp(audit_watch_path(a->watch), audit_watch_path(b->watch)))
                return false;
            break;
        case AUDIT_F_DIR:
            if (strcmp(audit_tree_path(a->tree), audit_tree_path(b->tree)))
                return false;
            break;
        case AUDIT_F_FILTER_KEY:
            if (strcmp(a->filterkey, b->filterkey))
                return false;
            break;
        case AUDIT_F_UID:
        case AUDIT_F_EUID:
        case AUDIT_F_SUID:
        case AUDIT_F_FSUID:
        case AUDIT_F_LOGIN_UID:
        case AUDIT_F_OBJ_UID:
            if (!uid_eq(fa->uid, fb->uid))
                return false;
            break;
        case AUDIT_F_GID:
        case AUDIT_F_EGID:
        case AUDIT_F_SGID:
        case AUDIT_F_FSGID:
        case AUDIT_F_OBJ_GID:
            if (!gid_eq(fa->gid, fb->gid))
                return false;
            break;
        default:
            if (fa->val != fb->val)
                return false;
        }
    }
    return memcmp(a->mask, b->mask, sizeof(a->mask)) == 0;
}

// The stored rule equal to `entry`'s; *p becomes the list it belongs on.
struct audit_entry *audit_find_rule(struct audit_entry *entry, struct list_head **p)
{
    if (entry->rule.inode_f) {
        *p = &audit_inode_hash[audit_hash_ino(entry->rule.inode_f->val)];
    } else if (entry->rule.watch) {
        // Not yet bound: it may sit in any bucket.
        for (auto &bucket : audit_inode_hash) {
            struct audit_entry *e;
            list_for_each_entry(e, &bucket, list) if (audit_compare_rule(&entry->rule, &e->rule)) return e;
        }
        return nullptr;
    } else {
        *p = &audit_filter_list[entry->rule.listnr];
    }
    struct audit_entry *e;
    list_for_each_entry(e, *p, list) if (audit_compare_rule(&entry->rule, &e->rule)) return e;
    return nullptr;
}

bool covers_signals(struct audit_krule *rule)
{
    static constexpr int signal_classes[] = {AUDIT_CLASS_SIGNAL, AUDIT_CLASS_SIGNAL_32};
    for (int cls : signal_classes) {
        for (unsigned int nr = 0; nr < AUDIT_BITMASK_SIZE * 32; nr++)
            if ((rule->mask[nr / 32] >> (nr % 32) & 1) && audit_match_class(cls, nr))
                return true;
        // With an architecture field only the native class counts.
        if (rule->arch_f)
            break;
    }
    return false;
}

int audit_add_rule(struct audit_entry *entry)
{
    struct audit_krule *rule = &entry->rule;
    struct list_head *list = nullptr;
    mutex_lock(&audit_filter_mutex);
    struct audit_entry *e = audit_find_rule(entry, &list);
    if (e) {
        mutex_unlock(&audit_filter_mutex);
        return -EEXIST;
    }
    if (rule->watch) {
        int err = audit_add_watch(rule, &list);
        if (err) {
            mutex_unlock(&audit_filter_mutex);
            // The parse's reference, which nobody else will drop.
            if (rule->tree)
                audit_put_tree(rule->tree);
            return err;
        }
    }
    if (rule->tree) {
        int err = audit_add_tree_rule(rule);
        if (err) {
            mutex_unlock(&audit_filter_mutex);
            return err;
        }
    }
    if (rule->listnr == AUDIT_LIST_EXIT)
        rule->prio = (rule->flags & AUDIT_LIST_PREPEND) ? ++prio_high : --prio_low;
    else
        rule->prio = ~0ull;
    if (rule->flags & AUDIT_LIST_PREPEND) {
        list_add(&rule->list, &audit_rules_list[rule->listnr]);
        list_add_rcu(&entry->list, list);
        rule->flags &= ~static_cast<u32>(AUDIT_LIST_PREPEND);
    } else {
        list_add_tail(&rule->list, &audit_rules_list[rule->listnr]);
        list_add_tail_rcu(&entry->list, list);
    }
    if (rule->listnr != AUDIT_LIST_USER && rule->listnr != AUDIT_LIST_EXCLUDE)
        audit_n_rules++;
    if (covers_signals(rule))
        audit_signals++;
    mutex_unlock(&audit_filter_mutex);
    return 0;
}

int audit_del_rule(struct audit_entry *entry)
{
    struct audit_krule *rule = &entry->rule;
    struct list_head *list = nullptr;
    int ret = 0;
    mutex_lock(&audit_filter_mutex);
    struct audit_entry *e = audit_find_rule(entry, &list);
    if (!e) {
        ret = -ENOENT;
        goto out;
    }
    if (e->rule.watch)
        audit_remove_watch_rule(&e->rule);
    if (e->rule.tree)
        audit_remove_tree_rule(&e->rule);
    list_del_rcu(&e->list);
    list_del(&e->rule.list);
    call_rcu(&e->rcu, audit_free_rule_rcu);
    if (rule->listnr != AUDIT_LIST_USER && rule->listnr != AUDIT_LIST_EXCLUDE)
        audit_n_rules--;
    if (covers_signals(rule))
        audit_signals--;
out:
    mutex_unlock(&audit_filter_mutex);
    if (rule->tree)
        audit_put_tree(rule->tree); // the request's own reference
    return ret;
}

void audit_list_rules(u32 portid, int seq, struct sk_buff_head *q)
{
    for (int i = 0; i < AUDIT_NR_LISTS; i++) {
        struct audit_krule *r;
        list_for_each_entry(r, &audit_rules_list[i], list) {
            struct audit_rule_data *data = audit_krule_to_data(r);
            if (unlikely(!data))
                break;
            struct sk_buff *skb = audit_make_reply(portid, seq, AUDIT_MSG_LIST_RULES, 0, 1, data,
                                                   static_cast<int>(sizeof(*data) + data->buflen));
            if (skb)
                skb_queue_tail(q, skb);
            kfree(data);
        }
    }
    struct sk_buff *skb = audit_make_reply(portid, seq, AUDIT_MSG_LIST_RULES, 1, 1, nullptr, 0);
    if (skb)
        skb_queue_tail(q, skb);
}

} // namespace

void audit_filter_init(void)
{
    for (auto &bucket : audit_inode_hash)
        INIT_LIST_HEAD(&bucket);
}

void audit_free_rule_rcu(struct rcu_head *head)
{
    struct audit_entry *e = container_of(head, struct audit_entry, rcu);
    audit_free_rule(e);
}

void audit_log_rule_change(const char *action, struct audit_krule *rule, int res)
{
    if (!audit_enabled)
        return;
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL_CTX, AUDIT_REC_SETTINGS_CHANGE);
    if (!ab)
        return;
    audit_log_format(ab, "auid=%u ses=%u", from_kuid(&init_user_ns, audit_get_loginuid(current)),
                     audit_get_sessionid(current));
    audit_log_task_context(ab);
    audit_log_format(ab, " op=");
    audit_log_string(ab, action);
    audit_log_key(ab, rule->filterkey);
    audit_log_format(ab, " list=%d res=%d", rule->listnr, res);
    audit_log_end(ab);
}

int audit_rule_change(int type, void *data, size_t datasz)
{
    struct audit_entry *entry = audit_data_to_entry(static_cast<struct audit_rule_data *>(data), datasz);
    if (IS_ERR(entry))
        return static_cast<int>(PTR_ERR(entry));
    int err;
    switch (type) {
    case AUDIT_MSG_ADD_RULE:
        err = audit_add_rule(entry);
        audit_log_rule_change("add rule", &entry->rule, !err);
        break;
    case AUDIT_MSG_DELETE_RULE:
        err = audit_del_rule(entry);
        audit_log_rule_change("remove rule", &entry->rule, !err);
        break;
    default:
        err = -EINVAL;
        break;
    }
    if (err || type == AUDIT_MSG_DELETE_RULE)
        audit_free_rule(entry);
    return err;
}

int audit_list_rules_send(struct sk_buff *request_skb, int seq)
{
    auto *dest = static_cast<struct audit_netlink_list *>(kmalloc(sizeof(struct audit_netlink_list), GFP_KERNEL_CTX));
    if (!dest)
        return -ENOMEM;
    dest->net = get_net(sock_net(NETLINK_CB(request_skb).sk));
    dest->portid = NETLINK_CB(request_skb).portid;
    skb_queue_head_init(&dest->q);

    mutex_lock(&audit_filter_mutex);
    audit_list_rules(dest->portid, seq, &dest->q);
    mutex_unlock(&audit_filter_mutex);

    struct task_struct *tsk = kthread_run(audit_send_list, dest, "audit_send_list");
    if (IS_ERR(tsk)) {
        skb_queue_purge(&dest->q);
        put_net(dest->net);
        kfree(dest);
        return static_cast<int>(PTR_ERR(tsk));
    }
    return 0;
}

struct audit_entry *audit_dupe_rule(struct audit_krule *old)
{
    u32 fcount = old->field_count;
    auto *entry = static_cast<struct audit_entry *>(kzalloc(sizeof(struct audit_entry), GFP_KERNEL_CTX));
    if (!entry)
        return static_cast<struct audit_entry *>(ERR_PTR(-ENOMEM));
    auto *fields = static_cast<struct audit_field *>(
        kzalloc((fcount ? fcount : 1) * sizeof(struct audit_field), GFP_KERNEL_CTX));
    if (!fields) {
        kfree(entry);
        return static_cast<struct audit_entry *>(ERR_PTR(-ENOMEM));
    }
    struct audit_krule *n = &entry->rule;
    n->vers_ops = old->vers_ops;
    n->flags = old->flags;
    n->listnr = old->listnr;
    n->action = old->action;
    memcpy(n->mask, old->mask, sizeof(n->mask));
    n->prio = old->prio;
    n->buflen = old->buflen;
    n->inode_f = old->inode_f ? fields + (old->inode_f - old->fields) : nullptr;
    n->arch_f = old->arch_f ? fields + (old->arch_f - old->fields) : nullptr;
    n->field_count = old->field_count;
    n->fields = fields;
    // The tree's rule list is the caller's to fix: no reference taken.
    n->tree = old->tree;
    memcpy(fields, old->fields, sizeof(struct audit_field) * fcount);
    // The copy owns only what it makes itself: a failure part-way frees those.
    for (u32 i = 0; i < fcount; i++) {
        fields[i].tsm_str = nullptr;
        fields[i].tsm_rule = nullptr;
    }

    int err = 0;
    for (u32 i = 0; i < fcount && !err; i++) {
        struct audit_field *df = &fields[i];
        const struct audit_field *sf = &old->fields[i];
        if (sf->tsm_str) {
            df->tsm_str = kstrdup(sf->tsm_str, GFP_KERNEL_CTX);
            if (!df->tsm_str) {
                err = -ENOMEM;
                break;
            }
            err = security_audit_rule_init(df->type, df->op, df->tsm_str, &df->tsm_rule);
            if (err == -EINVAL) {
                printk(KERN_WARNING "auditfilter: audit rule for TSM '%s' is invalid\n", df->tsm_str);
                err = 0;
            }
        } else if (sf->type == AUDIT_F_FILTER_KEY && old->filterkey) {
            char *fk = kstrdup(old->filterkey, GFP_KERNEL_CTX);
            if (!fk)
                err = -ENOMEM;
            else
                n->filterkey = fk;
        }
    }
    if (err) {
        n->field_count = fcount;
        audit_free_rule(entry);
        return static_cast<struct audit_entry *>(ERR_PTR(err));
    }
    if (old->watch) {
        audit_get_watch(old->watch);
        n->watch = old->watch;
    }
    return entry;
}

int audit_update_tsm_rules(void)
{
    int err = 0;
    mutex_lock(&audit_filter_mutex);
    for (int i = 0; i < AUDIT_NR_LISTS; i++) {
        struct audit_krule *r, *nr;
        list_for_each_entry_safe(r, nr, &audit_rules_list[i], list) {
            if (!security_audit_rule_known(r))
                continue;
            struct audit_entry *entry = container_of(r, struct audit_entry, rule);
            struct audit_entry *nentry = audit_dupe_rule(r);
            if (IS_ERR(nentry)) {
                audit_panic("error updating TSM filters");
                if (r->watch || r->tree)
                    list_del_init(&r->rlist);
                list_del_rcu(&entry->list);
                list_del(&r->list);
                if (!err)
                    err = static_cast<int>(PTR_ERR(nentry));
            } else {
                if (r->watch || r->tree)
                    list_replace_init(&r->rlist, &nentry->rule.rlist);
                list_replace_rcu(&entry->list, &nentry->list);
                list_replace(&r->list, &nentry->rule.list);
            }
            call_rcu(&entry->rcu, audit_free_rule_rcu);
        }
    }
    mutex_unlock(&audit_filter_mutex);
    return err;
}
