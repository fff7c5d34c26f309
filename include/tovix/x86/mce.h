// Machine checks: the record, the configuration and the calls between the
// core, the controls and the firmware store.  Provisional: the machine-check
// core's own copy of this header replaces this one.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/irq_work.h>
#include <tovix/percpu.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct file_operations;
struct cpuinfo_x86;
struct cper_sec_mem_err;
struct pt_regs;
struct dentry;

#define MCI_STATUS_VAL (1ULL << 63)
#define MCI_STATUS_OVER (1ULL << 62)
#define MCI_STATUS_UC (1ULL << 61)
#define MCI_STATUS_EN (1ULL << 60)
#define MCI_STATUS_MISCV (1ULL << 59)
#define MCI_STATUS_ADDRV (1ULL << 58)
#define MCI_STATUS_PCC (1ULL << 57)
#define MCI_STATUS_S (1ULL << 56)
#define MCI_STATUS_AR (1ULL << 55)

#define MAX_NR_BANKS 32

struct mce {
    u64 status;
    u64 misc;
    u64 addr;
    u64 mcgstatus;
    u64 ip;
    u64 tsc;
    u64 time;
    u8 cpuvendor;
    u8 inject_flags;
    u16 pad;
    u32 cpuid;
    u8 cs;
    u8 bank;
    u8 cpu;
    u8 finished;
    u32 extcpu;
    u32 socketid;
    u32 apicid;
    u64 mcgcap;
} __attribute__((packed));
static_assert(sizeof(mce) == 88);

struct mca_config {
    bool dont_log_ce;
    bool cmci_disabled;
    bool ignore_ce;
    bool disabled;
    bool ser;
    bool bios_cmci_threshold;
    u8 banks;
    s8 bootlog;
    int tolerant;
    int monarch_timeout;
    int panic_timeout;
    u32 rip_msr;
};

enum mcp_flags {
    MCP_TIMESTAMP = 1 << 0,
    MCP_UC = 1 << 1,
    MCP_DONTLOG = 1 << 2,
};

typedef DECLARE_BITMAP(mce_banks_t, MAX_NR_BANKS);

struct mce_bank {
    u64 ctl;
    unsigned char init;
    struct device_attribute attr;
    char attrname[16];
};

extern "C" {
extern struct mca_config mca_cfg;
extern struct mce_bank *mce_banks;
extern int (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);
extern const struct file_operations mce_chrdev_ops;
extern int fake_panic;
extern int cpu_missing;
extern atomic_t mce_fake_paniced;
extern atomic_t mce_executing;
extern atomic_t mce_callin;
extern atomic_t global_nwo;

DECLARE_PER_CPU(mce_banks_t, mce_poll_banks);
DECLARE_PER_CPU(unsigned long, mce_polled_error);
DECLARE_PER_CPU(struct work_struct, mce_work);
DECLARE_PER_CPU(struct irq_work, mce_irq_work);

// Returns as the vector-18 entry expects (entry.h): non-zero skips the exit work.
int do_machine_check(struct pt_regs *regs, long error_code);
void machine_check_poll(enum mcp_flags flags, mce_banks_t *b);
bool mce_available(struct cpuinfo_x86 *c);
void mce_process_work(struct work_struct *work);
void mce_irq_work_cb(struct irq_work *entry);
struct dentry *mce_get_debugfs_dir(void);

// Bring-up, polling and controls.
extern int check_interval;
extern char mce_helper[128];
extern struct work_struct mce_trigger_work;
extern unsigned long (*mce_adjust_timer)(unsigned long interval);
extern void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);
void mcheck_cpu_init(struct cpuinfo_x86 *c);
int mcheck_init(void);
void mce_timer_kick(unsigned long interval);
void mce_timer_delete_all(void);

// Vendor add-ons.
void mce_intel_feature_init(struct cpuinfo_x86 *c);
void mce_amd_feature_init(struct cpuinfo_x86 *c);
unsigned long mce_intel_adjust_timer(unsigned long interval);
void mce_intel_cmci_poll(void);
void mce_intel_hcpu_update(unsigned long cpu);
void cmci_clear(void);
void cmci_reenable(void);
void cmci_recheck(void);
void cmci_rediscover(void);
void mcheck_intel_therm_init(void);

void mce_setup(struct mce *m);
void mce_log(struct mce *m);
int mce_notify_irq(void);

// The firmware error-record store's hooks.
int apei_write_mce(struct mce *m);
ssize_t apei_read_mce(struct mce *m, u64 *record_id);
ssize_t apei_check_mce(void);
int apei_clear_mce(u64 record_id);
void apei_mce_report_mem_error(int severity, struct cper_sec_mem_err *mem_err);

void mce_disable_bank(int bank);
}
