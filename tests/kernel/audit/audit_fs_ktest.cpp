// Watch and directory-tree rules against real file-system changes on
// tmpfs mounts: watches re-bound by create, rename and delete (with their
// "updated rules" records) and dropped with their directory ("remove
// rule"); trees shared by two rules and pruned, trees equated onto other
// mounts and trimmed back, and trees killed with their root directory or
// mount (" dir=").
//
// The suite boots alone with "audit=1" and no daemon: every record is
// then printed and kept in audit_skb_hold_queue for a daemon that never
// comes ("kauditd" is not even started: no audit command arrives over
// netlink), and the cases read it there, whatever the log's rate limit
// let through.
#include <tovix/atomic.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/audit.h>
#include <uapi/tovix/netlink.h>

#include "../../../kernel/audit/audit_fs.h"
#include "../fs/path_ops.h"
#include "../sched/ktask.h"

using namespace path_ops;

namespace {

// ---- rules

struct rule_request {
    struct audit_rule_data *data;
    size_t size;
};

// An exit-list rule on every call with one string field and a key.
rule_request make_rule(u32 field, const char *path, const char *key, u32 list = AUDIT_LIST_EXIT)
{
    size_t plen = strlen(path), klen = strlen(key);
    size_t size = sizeof(struct audit_rule_data) + plen + klen;
    auto *d = static_cast<struct audit_rule_data *>(kzalloc(size, GFP_KERNEL_CTX));
    if (!d)
        return {nullptr, 0};
    d->flags = list;
    d->action = AUDIT_ACTION_ALWAYS;
    d->field_count = 2;
    for (u32 &w : d->mask)
        w = ~0u;
    d->fields[0] = field;
    d->values[0] = plen;
    d->fieldflags[0] = AUDIT_OP_EQUAL;
    d->fields[1] = AUDIT_F_FILTER_KEY;
    d->values[1] = klen;
    d->fieldflags[1] = AUDIT_OP_EQUAL;
    memcpy(d->buf, path, plen);
    memcpy(d->buf + plen, key, klen);
    d->buflen = plen + klen;
    return {d, size};
}

int rule_change(int type, u32 field, const char *path, const char *key, u32 list = AUDIT_LIST_EXIT)
{
    rule_request r = make_rule(field, path, key, list);
    if (!r.data)
        return -ENOMEM;
    mutex_lock(&audit_cmd_mutex);
    int err = audit_rule_change(type, r.data, r.size);
    mutex_unlock(&audit_cmd_mutex);
    kfree(r.data);
    return err;
}

int add_watch(const char *path, const char *key) { return rule_change(AUDIT_MSG_ADD_RULE, AUDIT_F_WATCH, path, key); }
int del_watch(const char *path, const char *key)
{
    return rule_change(AUDIT_MSG_DELETE_RULE, AUDIT_F_WATCH, path, key);
}
int add_tree(const char *path, const char *key) { return rule_change(AUDIT_MSG_ADD_RULE, AUDIT_F_DIR, path, key); }
int del_tree(const char *path, const char *key) { return rule_change(AUDIT_MSG_DELETE_RULE, AUDIT_F_DIR, path, key); }

// The listed exit rule with this key, or null (no reference: used only
// while the case itself keeps the rule).
struct audit_entry *rule_by_key(const char *key)
{
    struct audit_entry *found = nullptr;
    mutex_lock(&audit_filter_mutex);
    struct audit_krule *r;
    list_for_each_entry(r, &audit_rules_list[AUDIT_LIST_EXIT], list) {
        if (r->filterkey && !strcmp(r->filterkey, key)) {
            found = container_of(r, struct audit_entry, rule);
            break;
        }
    }
    mutex_unlock(&audit_filter_mutex);
    return found;
}

// The inode-hash bucket holding the entry, or -1.
int bucket_of(struct audit_entry *e)
{
    int found = -1;
    mutex_lock(&audit_filter_mutex);
    for (int b = 0; b < AUDIT_INODE_BUCKETS && found < 0; b++) {
        struct audit_entry *p;
        list_for_each_entry(p, &audit_inode_hash[b], list)
            if (p == e)
                found = b;
    }
    mutex_unlock(&audit_filter_mutex);
    return found;
}

// ---- records

// Every record queued since the last call, as "TYPE TEXT" lines (the
// text without its stamp).
struct records {
    char text[4096];
    size_t len = 0;

    void take()
    {
        len = 0;
        text[0] = '\0';
        while (struct sk_buff *skb = skb_dequeue(&audit_skb_hold_queue)) {
            const auto *nlh = reinterpret_cast<const struct nlmsghdr *>(skb->data);
            const char *body = reinterpret_cast<const char *>(skb->data) + NLMSG_HDRLEN;
            size_t blen = skb->len > (unsigned)NLMSG_HDRLEN ? skb->len - NLMSG_HDRLEN : 0;
            // Past the "audit(TIME:SERIAL): " stamp.
            for (size_t i = 0; i + 2 < blen; i++) {
                if (body[i] == ')' && body[i + 1] == ':' && body[i + 2] == ' ') {
                    body += i + 3;
                    blen -= i + 3;
                    break;
                }
            }
            int n = snprintf(text + len, sizeof(text) - len, "%u %.*s\n", nlh->nlmsg_type, (int)blen, body);
            if (n > 0 && len + n < sizeof(text))
                len += n;
            kfree_skb(skb);
        }
    }
    bool has(const char *needle) const { return strstr(text, needle) != nullptr; }
    int count(const char *needle) const
    {
        int n = 0;
        for (const char *p = text; (p = strstr(p, needle)); p++)
            n++;
        return n;
    }
};

// Audit on for the case, and no record of earlier work left queued.
class audit_on {
public:
    audit_on() : old_(audit_enabled)
    {
        audit_enabled = 1;
        records r;
        r.take();
    }
    ~audit_on() { audit_enabled = old_; }
    audit_on(const audit_on &) = delete;
    audit_on &operator=(const audit_on &) = delete;

private:
    u32 old_;
};

// A tmpfs mounted on a fresh directory, unmounted and removed at the end.
struct tmpfs_dir {
    const char *dir;
    bool mounted;
    explicit tmpfs_dir(const char *d) : dir(d)
    {
        do_mkdir(d);
        mounted = do_mount("tmpfs", d, "tmpfs", 0) == 0;
    }
    ~tmpfs_dir()
    {
        if (mounted)
            do_umount(dir);
        do_rmdir(dir);
    }
};

// ---- trees

// Whether the inode at `path` carries a chunk naming the tree.
bool tagged(const char *path, struct audit_tree *tree)
{
    struct inode *inode = inode_of(path);
    if (!inode)
        return false;
    rcu_read_lock();
    struct audit_chunk *chunk = audit_tree_lookup(inode);
    rcu_read_unlock();
    if (!chunk)
        return false;
    bool match = tree ? audit_tree_match(chunk, tree) : true;
    audit_put_chunk(chunk);
    return match;
}

// The pruning thread runs on its own: wait until the inode lost every tag.
bool untagged_eventually(const char *path)
{
    for (int i = 0; i < 20000; i++) {
        if (!tagged(path, nullptr))
            return true;
        schedule_timeout_uninterruptible(1);
    }
    return false;
}

bool no_delivery_thread(ktest *t)
{
    KT_EXPECT(t, kauditd_task == nullptr);
    return kauditd_task == nullptr;
}

// ---- cases

void watch_follows_create_rename_and_delete(ktest *t)
{
    if (!no_delivery_thread(t))
        return;
    private_fs pfs;
    tmpfs_dir fs("/afw");
    KT_EXPECT(t, fs.mounted);
    KT_EXPECT_EQ(t, do_mkdir("/afw/d"), 0);
    audit_on on;
    records rec;

    // Not there yet: unbound, in the last bucket.
    KT_EXPECT_EQ(t, add_watch("/afw/d/f", "kw"), 0);
    struct audit_entry *e = rule_by_key("kw");
    KT_EXPECT(t, e != nullptr);
    if (!e)
        return;
    KT_EXPECT_EQ(t, bucket_of(e), 31);
    KT_EXPECT_STREQ(t, audit_watch_path(e->rule.watch), "/afw/d/f");
    rec.take();

    // Created: the rule is replaced by one bound to the new inode.
    KT_EXPECT_EQ(t, do_mkfile("/afw/d/f"), 0);
    struct inode *f = inode_of("/afw/d/f");
    e = rule_by_key("kw");
    KT_EXPECT(t, f && e);
    if (!f || !e)
        return;
    KT_EXPECT(t, audit_watch_compare(e->rule.watch, f->i_ino, f->i_sb->s_dev));
    KT_EXPECT_EQ(t, bucket_of(e), (int)(f->i_ino & 31));
    rec.take();
    KT_EXPECT(t, rec.has("1305 auid=4294967295 ses=4294967295 op=\"updated rules\" path=\"/afw/d/f\" key=\"kw\" "
                         "list=4 res=1"));

    // Renamed away: unbound again.
    KT_EXPECT_EQ(t, do_rename("/afw/d/f", "/afw/d/g"), 0);
    e = rule_by_key("kw");
    KT_EXPECT(t, e && !audit_watch_compare(e->rule.watch, f->i_ino, f->i_sb->s_dev));
    KT_EXPECT_EQ(t, bucket_of(e), 31);
    rec.take();
    KT_EXPECT_EQ(t, rec.count("op=\"updated rules\" path=\"/afw/d/f\""), 1);

    // Another file renamed onto the name: bound to that one.
    KT_EXPECT_EQ(t, do_mkfile("/afw/d/h"), 0);
    struct inode *h = inode_of("/afw/d/h");
    KT_EXPECT_EQ(t, do_rename("/afw/d/h", "/afw/d/f"), 0);
    e = rule_by_key("kw");
    KT_EXPECT(t, h && e && audit_watch_compare(e->rule.watch, h->i_ino, h->i_sb->s_dev));
    rec.take();
    KT_EXPECT(t, rec.has("op=\"updated rules\" path=\"/afw/d/f\""));

    // Deleted: unbound.
    KT_EXPECT_EQ(t, do_unlink("/afw/d/f"), 0);
    e = rule_by_key("kw");
    KT_EXPECT(t, e && bucket_of(e) == 31);
    rec.take();
    KT_EXPECT(t, rec.has("op=\"updated rules\" path=\"/afw/d/f\""));

    // The last rule gone, the directory loses its mark.
    KT_EXPECT_EQ(t, del_watch("/afw/d/f", "kw"), 0);
    KT_EXPECT(t, rule_by_key("kw") == nullptr);
    struct inode *d = inode_of("/afw/d");
    KT_EXPECT(t, d && d->i_fsnotify_marks.first == nullptr);
    do_unlink("/afw/d/g");
    do_rmdir("/afw/d");
    rec.take();
}

void two_rules_share_one_watch(ktest *t)
{
    if (!no_delivery_thread(t))
        return;
    private_fs pfs;
    tmpfs_dir fs("/afs2");
    KT_EXPECT_EQ(t, do_mkdir("/afs2/d"), 0);
    audit_on on;

    KT_EXPECT_EQ(t, add_watch("/afs2/d/f", "k1"), 0);
    KT_EXPECT_EQ(t, add_watch("/afs2/d/f", "k2"), 0);
    KT_EXPECT_EQ(t, add_watch("/afs2/d/f", "k2"), -EEXIST);
    struct audit_entry *a = rule_by_key("k1"), *b = rule_by_key("k2");
    KT_EXPECT(t, a && b && a->rule.watch == b->rule.watch);

    // One rule gone, the other still follows the name.
    KT_EXPECT_EQ(t, del_watch("/afs2/d/f", "k1"), 0);
    KT_EXPECT_EQ(t, do_mkfile("/afs2/d/f"), 0);
    struct inode *f = inode_of("/afs2/d/f");
    b = rule_by_key("k2");
    KT_EXPECT(t, f && b && audit_watch_compare(b->rule.watch, f->i_ino, f->i_sb->s_dev));
    KT_EXPECT(t, rule_by_key("k1") == nullptr);

    KT_EXPECT_EQ(t, del_watch("/afs2/d/f", "k2"), 0);
    struct inode *d = inode_of("/afs2/d");
    KT_EXPECT(t, d && d->i_fsnotify_marks.first == nullptr);
    KT_EXPECT_EQ(t, del_watch("/afs2/d/f", "k2"), -ENOENT);
    do_unlink("/afs2/d/f");
    do_rmdir("/afs2/d");
    records rec;
    rec.take();
}

void removed_directory_drops_its_watches(ktest *t)
{
    if (!no_delivery_thread(t))
        return;
    private_fs pfs;
    tmpfs_dir fs("/afs3");
    KT_EXPECT_EQ(t, do_mkdir("/afs3/r"), 0);
    audit_on on;
    records rec;

    KT_EXPECT_EQ(t, add_watch("/afs3/r/f", "kf"), 0);
    KT_EXPECT_EQ(t, add_watch("/afs3/r/g", "kg"), 0);
    rec.take();
    KT_EXPECT_EQ(t, do_rmdir("/afs3/r"), 0);
    rec.take();
    KT_EXPECT(t, rec.has("1305 auid=4294967295 ses=4294967295 op=\"remove rule\" path=\"/afs3/r/f\" key=\"kf\" "
                         "list=4 res=1"));
    KT_EXPECT(t, rec.has("op=\"remove rule\" path=\"/afs3/r/g\" key=\"kg\" list=4 res=1"));
    KT_EXPECT(t, rule_by_key("kf") == nullptr);
    KT_EXPECT(t, rule_by_key("kg") == nullptr);
    // Gone for good: deleting them finds nothing.
    KT_EXPECT_EQ(t, del_watch("/afs3/r/f", "kf"), -ENOENT);
}

void watch_and_tree_paths_refused(ktest *t)
{
    struct {
        u32 field;
        const char *path;
        u32 list;
        int err;
    } const cases[] = {
        {AUDIT_F_WATCH, "relative/f", AUDIT_LIST_EXIT, -EINVAL},
        {AUDIT_F_WATCH, "/afs4/d/", AUDIT_LIST_EXIT, -EINVAL},
        {AUDIT_F_WATCH, "/afs4/d/f", AUDIT_LIST_TASK, -EINVAL},
        {AUDIT_F_DIR, "relative", AUDIT_LIST_EXIT, -EINVAL},
        {AUDIT_F_DIR, "/afs4", AUDIT_LIST_TASK, -EINVAL},
        // A directory that does not exist: the lookup's error, no tree.
        {AUDIT_F_DIR, "/afs4/none", AUDIT_LIST_EXIT, -ENOENT},
        // A watch's directory must exist too.
        {AUDIT_F_WATCH, "/afs4/none/f", AUDIT_LIST_EXIT, -ENOENT},
    };
    private_fs pfs;
    tmpfs_dir fs("/afs4");
    audit_on on;
    for (const auto &c : cases) {
        int err = rule_change(AUDIT_MSG_ADD_RULE, c.field, c.path, "kbad", c.list);
        if (err != c.err)
            ktest_fail(t, __FILE__, __LINE__, "%s on list %u: %d, not %d", c.path, c.list, err, c.err);
        KT_EXPECT(t, rule_by_key("kbad") == nullptr);
    }
    // Once the directory exists the same tree rule is taken.
    KT_EXPECT_EQ(t, do_mkdir("/afs4/none"), 0);
    KT_EXPECT_EQ(t, add_tree("/afs4/none", "kbad"), 0);
    KT_EXPECT_EQ(t, del_tree("/afs4/none", "kbad"), 0);
    KT_EXPECT(t, untagged_eventually("/afs4/none"));
    do_rmdir("/afs4/none");
    records rec;
    rec.take();
}

void trees_shared_tagged_and_pruned(ktest *t)
{
    if (!no_delivery_thread(t))
        return;
    private_fs pfs;
    tmpfs_dir top("/aft");
    KT_EXPECT_EQ(t, do_mkdir("/aft/sub"), 0);
    KT_EXPECT_EQ(t, do_mount("tmpfs", "/aft/sub", "tmpfs", 0), 0);
    audit_on on;

    // Two rules for one directory share its tree; both mounts under it
    // are tagged.
    KT_EXPECT_EQ(t, add_tree("/aft", "t1"), 0);
    KT_EXPECT_EQ(t, add_tree("/aft", "t2"), 0);
    struct audit_entry *a = rule_by_key("t1"), *b = rule_by_key("t2");
    KT_EXPECT(t, a && b && a->rule.tree && a->rule.tree == b->rule.tree);
    if (!a || !b)
        return;
    struct audit_tree *shared = a->rule.tree;
    KT_EXPECT_STREQ(t, audit_tree_path(shared), "/aft");
    KT_EXPECT(t, tagged("/aft", shared));
    KT_EXPECT(t, tagged("/aft/sub", shared));
    // A plain directory below is not a mount root: not tagged.
    KT_EXPECT_EQ(t, do_mkdir("/aft/plain"), 0);
    KT_EXPECT(t, !tagged("/aft/plain", nullptr));

    // A second tree on the inner mount: its root carries both.
    KT_EXPECT_EQ(t, add_tree("/aft/sub", "t3"), 0);
    struct audit_entry *c = rule_by_key("t3");
    KT_EXPECT(t, c && c->rule.tree && c->rule.tree != shared);
    if (!c)
        return;
    struct audit_tree *inner = c->rule.tree;
    KT_EXPECT(t, tagged("/aft/sub", shared));
    KT_EXPECT(t, tagged("/aft/sub", inner));
    KT_EXPECT(t, !tagged("/aft", inner));

    // One of the two rules gone: the tree stays.
    KT_EXPECT_EQ(t, del_tree("/aft", "t1"), 0);
    KT_EXPECT(t, tagged("/aft", shared));
    // Both gone: the pruning thread removes every tag of the tree, and
    // the inner tree keeps its own.
    KT_EXPECT_EQ(t, del_tree("/aft", "t2"), 0);
    KT_EXPECT(t, untagged_eventually("/aft"));
    KT_EXPECT(t, tagged("/aft/sub", inner));

    KT_EXPECT_EQ(t, del_tree("/aft/sub", "t3"), 0);
    KT_EXPECT(t, untagged_eventually("/aft/sub"));
    KT_EXPECT_EQ(t, do_umount("/aft/sub"), 0);
    do_rmdir("/aft/sub");
    do_rmdir("/aft/plain");
    records rec;
    rec.take();
    KT_EXPECT(t, !rec.has("op=\"remove rule\" dir="));
}

void equate_and_trim_follow_mounts(ktest *t)
{
    if (!no_delivery_thread(t))
        return;
    private_fs pfs;
    tmpfs_dir top("/afe");
    tmpfs_dir other("/afo");
    KT_EXPECT_EQ(t, do_mkdir("/afe/sub"), 0);
    KT_EXPECT_EQ(t, do_mount("tmpfs", "/afe/sub", "tmpfs", 0), 0);
    audit_on on;
    records rec;

    KT_EXPECT_EQ(t, add_tree("/afe", "te"), 0);
    KT_EXPECT_EQ(t, add_tree("/afe/sub", "ts"), 0);
    struct audit_entry *e = rule_by_key("te"), *s = rule_by_key("ts");
    KT_EXPECT(t, e && s);
    if (!e || !s)
        return;
    struct audit_tree *outer = e->rule.tree, *inner = s->rule.tree;

    // /afo's mount joins every tree whose directory holds /afe: the outer
    // one, not the one on /afe/sub.
    KT_EXPECT_EQ(t, audit_tag_tree(const_cast<char *>("/afe"), const_cast<char *>("/afo")), 0);
    KT_EXPECT(t, tagged("/afo", outer));
    KT_EXPECT(t, !tagged("/afo", inner));
    KT_EXPECT_EQ(t, audit_tag_tree(const_cast<char *>("/afe"), const_cast<char *>("/nowhere")), -ENOENT);
    KT_EXPECT_EQ(t, audit_tag_tree(const_cast<char *>("/nowhere"), const_cast<char *>("/afo")), -ENOENT);

    // Trim keeps the mounts under each tree's own path and drops the
    // equated one.
    audit_trim_trees();
    KT_EXPECT(t, !tagged("/afo", nullptr));
    KT_EXPECT(t, tagged("/afe", outer));
    KT_EXPECT(t, tagged("/afe/sub", outer));
    KT_EXPECT(t, tagged("/afe/sub", inner));

    // The inner mount goes: its root's chunk is freed, which kills the
    // tree rooted there; the outer tree only loses that tag.
    rec.take();
    KT_EXPECT_EQ(t, do_umount("/afe/sub"), 0);
    rec.take();
    KT_EXPECT(t, rec.has("1305 op=\"remove rule\" dir=\"/afe/sub\" key=\"ts\" list=4 res=1"));
    KT_EXPECT(t, !rec.has("dir=\"/afe\" "));
    KT_EXPECT(t, rule_by_key("ts") == nullptr);
    KT_EXPECT(t, rule_by_key("te") != nullptr);
    audit_trim_trees();
    KT_EXPECT(t, tagged("/afe", outer));

    KT_EXPECT_EQ(t, del_tree("/afe", "te"), 0);
    KT_EXPECT(t, untagged_eventually("/afe"));
    do_rmdir("/afe/sub");
    rec.take();
}

void removed_root_kills_its_tree(ktest *t)
{
    if (!no_delivery_thread(t))
        return;
    private_fs pfs;
    tmpfs_dir top("/afr");
    KT_EXPECT_EQ(t, do_mkdir("/afr/gone"), 0);
    audit_on on;
    records rec;

    KT_EXPECT_EQ(t, add_tree("/afr/gone", "tg"), 0);
    KT_EXPECT(t, tagged("/afr/gone", nullptr));
    rec.take();
    KT_EXPECT_EQ(t, do_rmdir("/afr/gone"), 0);
    rec.take();
    KT_EXPECT(t, rec.has("1305 op=\"remove rule\" dir=\"/afr/gone\" key=\"tg\" list=4 res=1"));
    KT_EXPECT(t, rule_by_key("tg") == nullptr);
    KT_EXPECT_EQ(t, del_tree("/afr/gone", "tg"), -ENOENT);
    // The same path again, once it exists, is a new tree.
    KT_EXPECT_EQ(t, do_mkdir("/afr/gone"), 0);
    KT_EXPECT_EQ(t, add_tree("/afr/gone", "tg"), 0);
    KT_EXPECT(t, tagged("/afr/gone", nullptr));
    KT_EXPECT_EQ(t, del_tree("/afr/gone", "tg"), 0);
    KT_EXPECT(t, untagged_eventually("/afr/gone"));
    do_rmdir("/afr/gone");
    rec.take();
}

// Names come and go in a watched directory on every CPU while rules on
// them and a tree over the directory are added and deleted: every
// re-binding runs against rule changes.  Records are off (nothing drains
// the queue meanwhile); the end state is what is checked.
constexpr int CHURN_WORKERS = 4;
constexpr int CHURN_ROUNDS = 150;

atomic_t churn_failures = ATOMIC_INIT(0);

int churn_names(void *arg)
{
    int k = static_cast<int>(reinterpret_cast<long>(arg));
    char f[] = "/afx/d/f0", g[] = "/afx/d/g0";
    f[8] = g[8] = static_cast<char>('0' + k);
    for (int i = 0; i < CHURN_ROUNDS; i++) {
        if (do_mkfile(f) != 0 || do_rename(f, g) != 0 || do_unlink(g) != 0) {
            atomic_inc(&churn_failures);
            break;
        }
    }
    return 0;
}

void watches_under_concurrent_changes(ktest *t)
{
    if (!no_delivery_thread(t))
        return;
    private_fs pfs;
    tmpfs_dir fs("/afx");
    KT_EXPECT_EQ(t, do_mkdir("/afx/d"), 0);
    u32 old = audit_enabled;
    audit_enabled = 0;

    task_struct *workers[CHURN_WORKERS];
    for (int k = 0; k < CHURN_WORKERS; k++)
        workers[k] = ktask_start(churn_names, reinterpret_cast<void *>(static_cast<long>(k)), "afs_churn");
    char path[] = "/afx/d/f0", key[] = "kc0";
    for (int round = 0; round < 15; round++) {
        for (int k = 0; k < CHURN_WORKERS; k++) {
            path[8] = key[2] = static_cast<char>('0' + k);
            KT_EXPECT_EQ(t, add_watch(path, key), 0);
        }
        KT_EXPECT_EQ(t, add_tree("/afx", "kct"), 0);
        schedule_timeout_uninterruptible(1);
        KT_EXPECT_EQ(t, del_tree("/afx", "kct"), 0);
        // The last round's watches stay to the end.
        for (int k = 0; k < CHURN_WORKERS && round < 14; k++) {
            path[8] = key[2] = static_cast<char>('0' + k);
            KT_EXPECT_EQ(t, del_watch(path, key), 0);
        }
    }
    for (auto *w : workers)
        ktask_wait_dead(w);
    KT_EXPECT_EQ(t, atomic_read(&churn_failures), 0);
    // Every rule left follows no file now; deleting them leaves the
    // directory unmarked.
    for (int k = 0; k < CHURN_WORKERS; k++) {
        path[8] = key[2] = static_cast<char>('0' + k);
        struct audit_entry *e = rule_by_key(key);
        KT_EXPECT(t, e && bucket_of(e) == 31);
        KT_EXPECT_EQ(t, del_watch(path, key), 0);
    }
    struct inode *d = inode_of("/afx/d");
    KT_EXPECT(t, d && d->i_fsnotify_marks.first == nullptr);
    KT_EXPECT(t, untagged_eventually("/afx"));
    audit_enabled = old;
    do_rmdir("/afx/d");
    records rec;
    rec.take();
}

} // namespace

KTEST_SUITE(audit_fs, KTEST_CASE(watch_follows_create_rename_and_delete), KTEST_CASE(two_rules_share_one_watch),
            KTEST_CASE(removed_directory_drops_its_watches), KTEST_CASE(watch_and_tree_paths_refused),
            KTEST_CASE(trees_shared_tagged_and_pruned), KTEST_CASE(equate_and_trim_follow_mounts),
            KTEST_CASE(removed_root_kills_its_tree), KTEST_CASE(watches_under_concurrent_changes));
