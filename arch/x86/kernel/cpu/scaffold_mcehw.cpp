// Stand-ins for the machine-check core's and bring-up's definitions that
// the hardware helpers call, until those files are merged.
#include <tovix/debugfs.h>
#include <tovix/percpu.h>
#include <tovix/x86/mce.h>

struct mca_config mca_cfg = {}; // SCAFFOLD
mce_banks_t mce_banks_ce_disabled; // SCAFFOLD
DEFINE_PER_CPU(mce_banks_t, mce_poll_banks); // SCAFFOLD
void machine_check_poll(enum mcp_flags, mce_banks_t *) {} // SCAFFOLD
int mce_notify_irq(void) { return 0; } // SCAFFOLD
void mce_timer_kick(unsigned long) {} // SCAFFOLD
bool mce_available(struct cpuinfo_x86 *) { return false; } // SCAFFOLD
void mce_log_therm_throt_event(u64) {} // SCAFFOLD
void mce_setup(struct mce *) {} // SCAFFOLD
void mce_log(struct mce *) {} // SCAFFOLD
struct dentry *mce_get_debugfs_dir(void) { static struct dentry *d; if (!d) d = debugfs_create_dir("mce", nullptr); return d; } // SCAFFOLD
DEFINE_PER_CPU(struct device *, mce_device); // SCAFFOLD
void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu); // SCAFFOLD
