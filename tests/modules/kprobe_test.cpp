// The kprobes test module: on `symbol` (vfs_read by default) a kprobe with
// pre- and post-handler, a jprobe that looks at the read's byte count and
// a kretprobe that looks at what the read returned; and a kprobe in the
// module's own init text, which is gone once the module is live.  Counts
// and the last values seen are read-only parameters.  Reads whose byte
// count is `match` are counted apart, so a test can tell its own reads
// from everyone else's.
#include <tovix/errno.h>
#include <tovix/kprobes.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/types.h>

struct file;
extern "C" ssize_t kprobe_test_jp_entry(struct file *, char *, size_t count, loff_t *);

namespace {

char *symbol = const_cast<char *>("vfs_read");
unsigned long match = 333;

unsigned long kprobe_hits, kprobe_post_hits;
unsigned long jprobe_hits, jprobe_matched, jprobe_last_count;
unsigned long kretprobe_hits, kretprobe_matched;
long kretprobe_last_ret;
unsigned long init_probe_hits;

struct kprobe kp;
struct jprobe jp;
struct kretprobe rp;
struct kprobe init_kp;

int kp_pre(struct kprobe *, struct pt_regs *)
{
    __atomic_fetch_add(&kprobe_hits, 1, __ATOMIC_RELAXED);
    return 0;
}

void kp_post(struct kprobe *, struct pt_regs *, unsigned long)
{
    __atomic_fetch_add(&kprobe_post_hits, 1, __ATOMIC_RELAXED);
}

// The byte count of the call, kept in the instance until it returns.
int rp_entry(struct kretprobe_instance *ri, struct pt_regs *regs)
{
    const unsigned long *sp = reinterpret_cast<const unsigned long *>(kernel_stack_pointer(regs));
    *reinterpret_cast<unsigned long *>(ri->data) = sp[3]; // return address, file, buf, count
    return 0;
}

int rp_handler(struct kretprobe_instance *ri, struct pt_regs *regs)
{
    long ret = (long)regs->ax;
    __atomic_fetch_add(&kretprobe_hits, 1, __ATOMIC_RELAXED);
    kretprobe_last_ret = ret;
    if (*reinterpret_cast<unsigned long *>(ri->data) == match && ret == (long)match)
        __atomic_fetch_add(&kretprobe_matched, 1, __ATOMIC_RELAXED);
    return 0;
}

int init_pre(struct kprobe *, struct pt_regs *)
{
    init_probe_hits++;
    return 0;
}

// Probed while the module initialises; freed with the rest of init.
__init noinline int kprobe_test_init_target(int v)
{
    asm volatile("" ::: "memory");
    return v * 2;
}

int kprobe_test_init()
{
    kp.symbol_name = symbol;
    kp.pre_handler = kp_pre;
    kp.post_handler = kp_post;
    int ret = register_kprobe(&kp);
    if (ret < 0) {
        printk(KERN_ERR "kprobe_test: kprobe on %s: %d\n", symbol, ret);
        return ret;
    }

    jp.kp.symbol_name = symbol;
    jp.entry = reinterpret_cast<void *>(&kprobe_test_jp_entry);
    ret = register_jprobe(&jp);
    if (ret < 0) {
        printk(KERN_ERR "kprobe_test: jprobe on %s: %d\n", symbol, ret);
        goto out_kp;
    }

    rp.kp.symbol_name = symbol;
    rp.handler = rp_handler;
    rp.entry_handler = rp_entry;
    rp.data_size = sizeof(unsigned long);
    rp.maxactive = 0;
    ret = register_kretprobe(&rp);
    if (ret < 0) {
        printk(KERN_ERR "kprobe_test: kretprobe on %s: %d\n", symbol, ret);
        goto out_jp;
    }

    init_kp.addr = reinterpret_cast<u8 *>(&kprobe_test_init_target);
    init_kp.pre_handler = init_pre;
    ret = register_kprobe(&init_kp);
    if (ret < 0) {
        printk(KERN_ERR "kprobe_test: init-text probe: %d\n", ret);
        goto out_rp;
    }
    if (kprobe_test_init_target(21) != 42 || init_probe_hits != 1) {
        printk(KERN_ERR "kprobe_test: init-text probe did not run\n");
        ret = -EINVAL;
        unregister_kprobe(&init_kp);
        goto out_rp;
    }
    printk(KERN_INFO "kprobe_test: probes on %s at %p\n", symbol, kp.addr);
    return 0;

out_rp:
    unregister_kretprobe(&rp);
out_jp:
    unregister_jprobe(&jp);
out_kp:
    unregister_kprobe(&kp);
    return ret;
}

void kprobe_test_exit()
{
    unregister_kprobe(&init_kp);
    unregister_kretprobe(&rp);
    unregister_jprobe(&jp);
    unregister_kprobe(&kp);
    printk(KERN_INFO "kprobe_test: unloaded, %lu hits\n", kprobe_hits);
}

} // namespace

// Runs in the probed function's place, with its arguments; a global
// symbol, since a jprobe's handler must be a known function's start.
extern "C" ssize_t kprobe_test_jp_entry(struct file *, char *, size_t count, loff_t *)
{
    __atomic_fetch_add(&jprobe_hits, 1, __ATOMIC_RELAXED);
    jprobe_last_count = count;
    if (count == match)
        __atomic_fetch_add(&jprobe_matched, 1, __ATOMIC_RELAXED);
    jprobe_return();
    return 0;
}

module_param(symbol, charp, 0444);
module_param(match, ulong, 0444);
module_param(kprobe_hits, ulong, 0444);
module_param(kprobe_post_hits, ulong, 0444);
module_param_named(kprobe_misses, kp.nmissed, ulong, 0444);
module_param_named(jprobe_misses, jp.kp.nmissed, ulong, 0444);
module_param_named(kretprobe_misses, rp.nmissed, int, 0444);
module_param(jprobe_hits, ulong, 0444);
module_param(jprobe_matched, ulong, 0444);
module_param(jprobe_last_count, ulong, 0444);
module_param(kretprobe_hits, ulong, 0444);
module_param(kretprobe_matched, ulong, 0444);
module_param(kretprobe_last_ret, long, 0444);
module_param(init_probe_hits, ulong, 0444);

module_init(kprobe_test_init);
module_exit(kprobe_test_exit);
