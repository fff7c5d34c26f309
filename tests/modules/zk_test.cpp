// A packet-hook test module (test image only): rules, written through a
// debugfs file or zk_test_command, register hooks at any point of IPv4 or
// IPv6 that count, accept, drop with an error number, steal, repeat,
// stop, mark or queue; a queue handler holds queued packets until it is
// told to reinject them with a chosen verdict.  It also answers the
// socket options [160, 164) of both families and registers a logger for
// every family that records what it was asked to log.
//
// Rules change under one mutex (registration sleeps); hooks run in any
// context and touch only atomics and the trace and hold lists, each under
// its own spinlock.
#include <tovix/atomic.h>
#include <tovix/debugfs.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/ipv6.h>
#include <tovix/ip.h>
#include <tovix/kstrtox.h>
#include <tovix/list.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>

#include "../kernel/zarkle/zk_test.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

enum action { ACT_ACCEPT, ACT_DROP, ACT_STEAL, ACT_REPEAT, ACT_QUEUE, ACT_STOP, ACT_MARK };

struct rule {
    bool used;
    int action;
    unsigned int arg;
    bool bypass;
    int proto, dport, icmp; // -1: any
    atomic_t hits;
    atomic_t calls; // for repeat
    struct zk_hook_ops ops;
};

constexpr int MAX_RULES = 16;
constexpr int TRACE_LEN = 64;

DEFINE_MUTEX(rules_mutex);
struct rule rules[MAX_RULES];
int nrules;

DEFINE_SPINLOCK(trace_lock);
int trace[TRACE_LEN];
int ntrace;

DEFINE_SPINLOCK(held_lock);
LIST_HEAD(held);
unsigned int nheld;
bool handler_on;

DEFINE_SPINLOCK(log_lock);
unsigned int log_calls;
char log_prefix[ZK_LOG_PREFIXLEN];

int opt_values[2][ZK_TEST_OPT_MAX - ZK_TEST_OPT_MIN];

// The transport protocol, destination port and ICMP type of the packet
// (-1 where there is none); the network header is at its usual place.
void classify(const struct sk_buff *skb, u8 pf, int *proto, int *dport, int *icmp)
{
    *proto = *dport = *icmp = -1;
    int off = skb_network_offset(skb);
    int l4;
    if (pf == ZKPROTO_IPV4) {
        struct iphdr buf;
        auto *iph = static_cast<const struct iphdr *>(skb_header_pointer(skb, off, sizeof(buf), &buf));
        if (!iph)
            return;
        *proto = iph->protocol;
        l4 = off + iph->ihl * 4;
    } else {
        struct ipv6hdr buf;
        auto *ip6 = static_cast<const struct ipv6hdr *>(skb_header_pointer(skb, off, sizeof(buf), &buf));
        if (!ip6)
            return;
        *proto = ip6->nexthdr;
        l4 = off + (int)sizeof(struct ipv6hdr);
    }
    u8 hdr[4];
    const u8 *p = static_cast<const u8 *>(skb_header_pointer(skb, l4, sizeof(hdr), hdr));
    if (!p)
        return;
    if (*proto == IPPROTO_UDP || *proto == IPPROTO_TCP)
        *dport = p[2] << 8 | p[3];
    else if (*proto == IPPROTO_ICMP || *proto == IPPROTO_ICMPV6)
        *icmp = p[0];
}

unsigned int rule_hook(const struct zk_hook_ops *ops, struct sk_buff *skb, const struct net_device *,
                       const struct net_device *, int (*)(struct sk_buff *))
{
    struct rule *r = static_cast<struct rule *>(ops->priv);
    int proto, dport, icmp;
    classify(skb, ops->pf, &proto, &dport, &icmp);
    if ((r->proto >= 0 && r->proto != proto) || (r->dport >= 0 && r->dport != dport) ||
        (r->icmp >= 0 && r->icmp != icmp))
        return ZK_ACCEPT;
    atomic_inc(&r->hits);
    {
        unsigned long flags;
        spin_lock_irqsave(&trace_lock, flags);
        if (ntrace < TRACE_LEN)
            trace[ntrace++] = (int)(r - rules);
        spin_unlock_irqrestore(&trace_lock, flags);
    }
    switch (r->action) {
    case ACT_DROP:
        return ZK_DROP_ERR(r->arg);
    case ACT_STEAL:
        kfree_skb(skb);
        return ZK_STOLEN;
    case ACT_REPEAT:
        return (unsigned int)atomic_add_return(1, &r->calls) % (r->arg + 1) ? ZK_REPEAT : ZK_ACCEPT;
    case ACT_QUEUE:
        return ZK_QUEUE_NR(r->arg) | (r->bypass ? ZK_VERDICT_FLAG_QUEUE_BYPASS : 0);
    case ACT_STOP:
        return ZK_STOP;
    case ACT_MARK:
        skb->mark = r->arg;
        return ZK_ACCEPT;
    default:
        return ZK_ACCEPT;
    }
}

int hold_entry(struct zk_queue_entry *entry, unsigned int queuenum)
{
    unsigned long flags;
    spin_lock_irqsave(&held_lock, flags);
    entry->id = queuenum;
    list_add_tail(&entry->list, &held);
    nheld++;
    spin_unlock_irqrestore(&held_lock, flags);
    return 0;
}

constinit const struct zk_queue_handler queue_handler = {.outfn = hold_entry};

void reinject_all(unsigned int verdict, bool set_mark, u32 mark)
{
    LIST_HEAD(batch);
    unsigned long flags;
    spin_lock_irqsave(&held_lock, flags);
    list_splice_init(&held, &batch);
    nheld = 0;
    spin_unlock_irqrestore(&held_lock, flags);
    while (!list_empty(&batch)) {
        struct zk_queue_entry *entry = list_first_entry(&batch, struct zk_queue_entry, list);
        list_del(&entry->list);
        if (set_mark)
            entry->skb->mark = mark;
        zk_reinject(entry, verdict);
    }
}

void clear_rules(void)
{
    // Held packets point at their rule's hook: they go first.
    reinject_all(ZK_DROP, false, 0);
    for (int i = 0; i < nrules; i++)
        if (rules[i].used)
            zk_unregister_hook(&rules[i].ops);
    memset(rules, 0, sizeof(rules));
    nrules = 0;
    unsigned long flags;
    spin_lock_irqsave(&trace_lock, flags);
    ntrace = 0;
    spin_unlock_irqrestore(&trace_lock, flags);
}

// Splits off the next blank-separated word of *s (NUL-terminating it).
char *next_word(char **s)
{
    char *p = *s;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        p++;
    if (!*p)
        return nullptr;
    char *w = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n')
        p++;
    if (*p)
        *p++ = '\0';
    *s = p;
    return w;
}

int word_int(char **s, int *v)
{
    char *w = next_word(s);
    return w ? kstrtoint(w, 0, v) : -EINVAL;
}

int parse_verdict(const char *w, unsigned int *v)
{
    static constexpr struct {
        const char *name;
        unsigned int verdict;
    } names[] = {{"drop", ZK_DROP}, {"accept", ZK_ACCEPT}, {"stolen", ZK_STOLEN},
                 {"queue", ZK_QUEUE}, {"repeat", ZK_REPEAT}, {"stop", ZK_STOP}};
    for (auto &n : names)
        if (!strcmp(w, n.name)) {
            *v = n.verdict;
            return 0;
        }
    return kstrtouint(w, 0, v);
}

int add_rule(char *s)
{
    if (nrules == MAX_RULES)
        return -ENOSPC;
    struct rule r = {};
    r.proto = r.dport = r.icmp = -1;
    char *w = next_word(&s);
    if (!w)
        return -EINVAL;
    int pf, hook, prio;
    if (!strcmp(w, "ipv4"))
        pf = ZKPROTO_IPV4;
    else if (!strcmp(w, "ipv6"))
        pf = ZKPROTO_IPV6;
    else if (kstrtoint(w, 0, &pf))
        return -EINVAL;
    if (word_int(&s, &hook) || word_int(&s, &prio))
        return -EINVAL;
    static constexpr struct {
        const char *name;
        int action;
        bool has_arg;
    } actions[] = {{"accept", ACT_ACCEPT, false}, {"drop", ACT_DROP, true},    {"steal", ACT_STEAL, false},
                   {"repeat", ACT_REPEAT, true},  {"queue", ACT_QUEUE, true},  {"stop", ACT_STOP, false},
                   {"mark", ACT_MARK, true}};
    w = next_word(&s);
    if (!w)
        return -EINVAL;
    bool found = false;
    for (auto &a : actions) {
        if (strcmp(w, a.name))
            continue;
        found = true;
        r.action = a.action;
        int arg = 0;
        if (a.has_arg && word_int(&s, &arg))
            return -EINVAL;
        r.arg = (unsigned int)arg;
    }
    if (!found)
        return -EINVAL;
    while ((w = next_word(&s))) {
        int *field = nullptr;
        if (!strcmp(w, "bypass")) {
            r.bypass = true;
            continue;
        }
        if (!strcmp(w, "proto"))
            field = &r.proto;
        else if (!strcmp(w, "dport"))
            field = &r.dport;
        else if (!strcmp(w, "icmp"))
            field = &r.icmp;
        if (!field || word_int(&s, field))
            return -EINVAL;
    }
    if (pf < 0 || pf >= ZKPROTO_NUMPROTO || hook < 0 || hook >= ZK_MAX_HOOKS)
        return -EINVAL;
    struct rule *slot = &rules[nrules];
    *slot = r;
    slot->ops.hook = rule_hook;
    slot->ops.owner = THIS_MODULE;
    slot->ops.priv = slot;
    slot->ops.pf = (u8)pf;
    slot->ops.hooknum = (unsigned int)hook;
    slot->ops.priority = prio;
    int err = zk_register_hook(&slot->ops);
    if (err) {
        memset(slot, 0, sizeof(*slot));
        return err;
    }
    slot->used = true;
    return nrules++;
}

int run_command(char *s)
{
    char *w = next_word(&s);
    if (!w)
        return 0;
    if (!strcmp(w, "add"))
        return add_rule(s);
    if (!strcmp(w, "clear")) {
        clear_rules();
        return 0;
    }
    if (!strcmp(w, "handler")) {
        w = next_word(&s);
        if (w && !strcmp(w, "on")) {
            zk_register_queue_handler(&queue_handler);
            handler_on = true;
            return 0;
        }
        if (w && !strcmp(w, "off")) {
            if (handler_on)
                zk_unregister_queue_handler();
            handler_on = false;
            reinject_all(ZK_DROP, false, 0);
            return 0;
        }
        return -EINVAL;
    }
    if (!strcmp(w, "reinject")) {
        unsigned int verdict;
        w = next_word(&s);
        if (!w || parse_verdict(w, &verdict))
            return -EINVAL;
        int mark = 0;
        bool set_mark = false;
        if ((w = next_word(&s))) {
            if (strcmp(w, "mark") || word_int(&s, &mark))
                return -EINVAL;
            set_mark = true;
        }
        reinject_all(verdict, set_mark, (u32)mark);
        return 0;
    }
    return -EINVAL;
}

// ---- socket options: an int per option and family

int opt_family(struct sock *sk) { return sk->sk_family == AF_INET6 ? 1 : 0; }

int opt_set(struct sock *sk, int optval, void __user *user, unsigned int len)
{
    int v;
    if (len < sizeof(v))
        return -EINVAL;
    if (copy_from_user(&v, user, sizeof(v)))
        return -EFAULT;
    opt_values[opt_family(sk)][optval - ZK_TEST_OPT_MIN] = v;
    return 0;
}

int opt_get(struct sock *sk, int optval, void __user *user, int *len)
{
    int v = opt_values[opt_family(sk)][optval - ZK_TEST_OPT_MIN];
    if (*len < (int)sizeof(v))
        return -EINVAL;
    if (copy_to_user(user, &v, sizeof(v)))
        return -EFAULT;
    *len = sizeof(v);
    return 0;
}

struct zk_sockopt_ops opt_ops[2] = {
    {.pf = ZKPROTO_IPV4, .set_optmin = ZK_TEST_OPT_MIN, .set_optmax = ZK_TEST_OPT_MAX, .set = opt_set,
     .get_optmin = ZK_TEST_OPT_MIN, .get_optmax = ZK_TEST_OPT_MAX, .get = opt_get, .owner = THIS_MODULE},
    {.pf = ZKPROTO_IPV6, .set_optmin = ZK_TEST_OPT_MIN, .set_optmax = ZK_TEST_OPT_MAX, .set = opt_set,
     .get_optmin = ZK_TEST_OPT_MIN, .get_optmax = ZK_TEST_OPT_MAX, .get = opt_get, .owner = THIS_MODULE},
};

// ---- the logger

void log_packet(struct net *, u8, unsigned int, const struct sk_buff *, const struct net_device *,
                const struct net_device *, const struct zk_loginfo *, const char *prefix)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    log_calls++;
    snprintf(log_prefix, sizeof(log_prefix), "%s", prefix);
    spin_unlock_irqrestore(&log_lock, flags);
}

struct zk_logger logger = {.me = THIS_MODULE, .logfn = log_packet, .name = ZK_TEST_LOGGER};

// ---- the debugfs file

ssize_t rules_write(struct file *, const char *ubuf, size_t count, loff_t *)
{
    char buf[160];
    if (count >= sizeof(buf))
        return -EINVAL;
    if (copy_from_user(buf, ubuf, count))
        return -EFAULT;
    buf[count] = '\0';
    mutex_lock(&rules_mutex);
    int ret = run_command(buf);
    mutex_unlock(&rules_mutex);
    return ret < 0 ? ret : (ssize_t)count;
}

ssize_t rules_read(struct file *, char *ubuf, size_t count, loff_t *ppos)
{
    constexpr size_t SIZE = 1024;
    char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;
    size_t n = 0;
    mutex_lock(&rules_mutex);
    for (int i = 0; i < nrules; i++)
        n += (size_t)scnprintf(buf + n, SIZE - n, "%d pf %u hook %u prio %d hits %d\n", i, rules[i].ops.pf,
                               rules[i].ops.hooknum, rules[i].ops.priority, atomic_read(&rules[i].hits));
    mutex_unlock(&rules_mutex);
    n += (size_t)scnprintf(buf + n, SIZE - n, "held %u\nlogged %u\n", zk_test_held(), zk_test_log_calls());
    ssize_t ret = simple_read_from_buffer(ubuf, count, ppos, buf, n);
    kfree(buf);
    return ret;
}

constexpr struct file_operations rules_fops = {
    .owner = THIS_MODULE,
    .read = rules_read,
    .write = rules_write,
};

int __init zk_test_init(void)
{
    for (auto &ops : opt_ops) {
        int err = zk_register_sockopt(&ops);
        if (err)
            return err;
    }
    int err = zk_log_register(ZKPROTO_UNSPEC, &logger);
    if (err)
        return err;
    struct dentry *dir = debugfs_create_dir("zk_test", nullptr);
    if (dir)
        debugfs_create_file("rules", 0600, dir, nullptr, &rules_fops);
    return 0;
}

} // namespace

extern "C" {

int zk_test_command(const char *cmd)
{
    char buf[160];
    snprintf(buf, sizeof(buf), "%s", cmd);
    mutex_lock(&rules_mutex);
    int ret = run_command(buf);
    mutex_unlock(&rules_mutex);
    return ret;
}

unsigned int zk_test_hits(int n)
{
    return n >= 0 && n < MAX_RULES ? (unsigned int)atomic_read(&rules[n].hits) : 0;
}

void zk_test_trace(char *buf, size_t len)
{
    size_t n = 0;
    buf[0] = '\0';
    unsigned long flags;
    spin_lock_irqsave(&trace_lock, flags);
    for (int i = 0; i < ntrace; i++)
        n += (size_t)scnprintf(buf + n, len - n, i ? ",%d" : "%d", trace[i]);
    spin_unlock_irqrestore(&trace_lock, flags);
}

unsigned int zk_test_held(void)
{
    unsigned long flags;
    spin_lock_irqsave(&held_lock, flags);
    unsigned int n = nheld;
    spin_unlock_irqrestore(&held_lock, flags);
    return n;
}

unsigned int zk_test_log_calls(void)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    unsigned int n = log_calls;
    spin_unlock_irqrestore(&log_lock, flags);
    return n;
}

void zk_test_log_prefix(char *buf, size_t len)
{
    unsigned long flags;
    spin_lock_irqsave(&log_lock, flags);
    snprintf(buf, len, "%s", log_prefix);
    spin_unlock_irqrestore(&log_lock, flags);
}

} // extern "C"

late_initcall(zk_test_init);
