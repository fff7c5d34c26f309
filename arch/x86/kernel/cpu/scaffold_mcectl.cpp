// Stand-ins for the machine-check core and the vendor add-ons until their
// branches are merged.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/x86/mce.h>
#include <tovix/x86/processor.h>

extern "C" {
struct mca_config mca_cfg = {false, false, false, false, false, false, 0, -1, 1, -1, 0, 0}; // SCAFFOLD
struct mce_bank *mce_banks; // SCAFFOLD
int (*quirk_no_way_out)(int, struct mce *, struct pt_regs *); // SCAFFOLD
const struct file_operations mce_chrdev_ops = {}; // SCAFFOLD
int fake_panic; // SCAFFOLD
int cpu_missing; // SCAFFOLD
atomic_t mce_fake_paniced; // SCAFFOLD
atomic_t mce_executing; // SCAFFOLD
atomic_t mce_callin; // SCAFFOLD
atomic_t global_nwo; // SCAFFOLD
DEFINE_PER_CPU(mce_banks_t, mce_poll_banks); // SCAFFOLD
DEFINE_PER_CPU(unsigned long, mce_polled_error); // SCAFFOLD
DEFINE_PER_CPU(struct work_struct, mce_work); // SCAFFOLD
DEFINE_PER_CPU(struct irq_work, mce_irq_work); // SCAFFOLD
int do_machine_check(struct pt_regs *, long) { return 0; } // SCAFFOLD
void machine_check_poll(enum mcp_flags, mce_banks_t *) {} // SCAFFOLD
bool mce_available(struct cpuinfo_x86 *) { return false; } // SCAFFOLD
void mce_process_work(struct work_struct *) {} // SCAFFOLD
void mce_irq_work_cb(struct irq_work *) {} // SCAFFOLD
struct dentry *mce_get_debugfs_dir(void) { return nullptr; } // SCAFFOLD
void mce_setup(struct mce *m) { __builtin_memset(m, 0, sizeof(*m)); } // SCAFFOLD
void mce_log(struct mce *) {} // SCAFFOLD
int mce_notify_irq(void) { return 0; } // SCAFFOLD
void mce_disable_bank(int) {} // SCAFFOLD
void mce_intel_feature_init(struct cpuinfo_x86 *) {} // SCAFFOLD
void mce_amd_feature_init(struct cpuinfo_x86 *) {} // SCAFFOLD
unsigned long mce_intel_adjust_timer(unsigned long interval) { return interval; } // SCAFFOLD
void mce_intel_cmci_poll(void) {} // SCAFFOLD
void mce_intel_hcpu_update(unsigned long) {} // SCAFFOLD
void cmci_clear(void) {} // SCAFFOLD
void cmci_reenable(void) {} // SCAFFOLD
void cmci_recheck(void) {} // SCAFFOLD
void cmci_rediscover(void) {} // SCAFFOLD
void mcheck_intel_therm_init(void) {} // SCAFFOLD
}
