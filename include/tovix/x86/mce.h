// Machine-check architecture: the record and log (core), the exception
// handler and its recovery paths, bank polling, severity grading, the
// vendor add-ons (Intel corrected-error interrupt, AMD threshold banks,
// thermal events), bring-up and controls, and the records kept in the
// firmware error-record store.  Everything one of these files calls in
// another is declared here.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/irq_work.h>
#include <tovix/percpu.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/x86/mce.h>

struct pt_regs;
struct cpuinfo_x86;
struct notifier_block;
struct atomic_notifier_head;
struct dentry;
struct file;
struct inode;
struct poll_table_struct;
struct task_struct;
struct file_operations;
struct cper_sec_mem_err;

extern "C" {

// ---------------------------------------------------------------- registers

constexpr u32 MSR_IA32_MCG_CAP = 0x179;
constexpr u32 MSR_IA32_MCG_STATUS = 0x17A;
constexpr u32 MSR_IA32_MCG_CTL = 0x17B;
constexpr u32 MSR_IA32_MCG_EIP = 0x189;
constexpr u32 MSR_IA32_MC0_CTL = 0x400;
constexpr u32 MSR_IA32_MC0_STATUS = 0x401;
constexpr u32 MSR_IA32_MC0_ADDR = 0x402;
constexpr u32 MSR_IA32_MC0_MISC = 0x403;
constexpr u32 MSR_IA32_MC0_CTL2 = 0x280;
constexpr inline u32 MSR_IA32_MCx_CTL(unsigned int i) { return MSR_IA32_MC0_CTL + 4 * i; }
constexpr inline u32 MSR_IA32_MCx_STATUS(unsigned int i) { return MSR_IA32_MC0_STATUS + 4 * i; }
constexpr inline u32 MSR_IA32_MCx_ADDR(unsigned int i) { return MSR_IA32_MC0_ADDR + 4 * i; }
constexpr inline u32 MSR_IA32_MCx_MISC(unsigned int i) { return MSR_IA32_MC0_MISC + 4 * i; }
constexpr inline u32 MSR_IA32_MCx_CTL2(unsigned int i) { return MSR_IA32_MC0_CTL2 + i; }

// IA32_MCG_CAP.
constexpr u64 MCG_BANKCNT_MASK = 0xff;
constexpr u64 MCG_CTL_P = 1ULL << 8;
constexpr u64 MCG_EXT_P = 1ULL << 9;
constexpr u64 MCG_CMCI_P = 1ULL << 10;
constexpr unsigned int MCG_EXT_CNT_SHIFT = 16;
constexpr u64 MCG_EXT_CNT_MASK = 0xffULL << MCG_EXT_CNT_SHIFT;
constexpr u64 MCG_SER_P = 1ULL << 24;
constexpr inline unsigned int MCG_EXT_CNT(u64 cap) { return (unsigned int)((cap & MCG_EXT_CNT_MASK) >> MCG_EXT_CNT_SHIFT); }

// IA32_MCG_STATUS.
constexpr u64 MCG_STATUS_RIPV = 1ULL << 0;
constexpr u64 MCG_STATUS_EIPV = 1ULL << 1;
constexpr u64 MCG_STATUS_MCIP = 1ULL << 2;

// IA32_MCi_STATUS.
constexpr u64 MCI_STATUS_VAL = 1ULL << 63;
constexpr u64 MCI_STATUS_OVER = 1ULL << 62;
constexpr u64 MCI_STATUS_UC = 1ULL << 61;
constexpr u64 MCI_STATUS_EN = 1ULL << 60;
constexpr u64 MCI_STATUS_MISCV = 1ULL << 59;
constexpr u64 MCI_STATUS_ADDRV = 1ULL << 58;
constexpr u64 MCI_STATUS_PCC = 1ULL << 57;
constexpr u64 MCI_STATUS_S = 1ULL << 56;
constexpr u64 MCI_STATUS_AR = 1ULL << 55;
constexpr u64 MCACOD_MASK = 0xffff;     // the MCA error code
constexpr u64 MCACOD_CMP_MASK = 0xefff; // the code without the filter bit, as the grading compares it

// IA32_MCi_MISC: least significant valid address bit and address mode.
constexpr inline unsigned int MCI_MISC_ADDR_LSB(u64 misc) { return (unsigned int)(misc & 0x3f); }
constexpr inline unsigned int MCI_MISC_ADDR_MODE(u64 misc) { return (unsigned int)((misc >> 6) & 7); }
constexpr unsigned int MCI_MISC_ADDR_PHYS = 2;

// IA32_MCi_CTL2 (Intel corrected-error interrupt).
constexpr u64 MCI_CTL2_CMCI_EN = 1ULL << 30;
constexpr u64 MCI_CTL2_CMCI_THRESHOLD_MASK = 0x7fff;

constexpr unsigned int MAX_NR_BANKS = 32;
constexpr int MCE_EXTENDED_BANK = 128; // thermal events' bank number
constexpr int MCE_TRAPNO = 18;         // the exception vector, also memory failure's trap number

// ---------------------------------------------------------------- configuration

struct mca_config {
    bool dont_log_ce;         // polled errors are cleared, not logged
    bool cmci_disabled;       // the Intel corrected-error interrupt is not used
    bool ignore_ce;           // neither poll timer nor corrected-error interrupt
    bool disabled;            // machine-check support is off
    bool ser;                 // software error recovery (MCG_CAP bit 24)
    bool bios_cmci_threshold; // keep the firmware's thresholds
    u8 banks;                 // banks in use, at most MAX_NR_BANKS
    s8 bootlog;               // -1 undecided, 0 no, 1 yes
    int tolerant;             // 0..3
    int monarch_timeout;      // microseconds; -1 unset, 0 no rendezvous
    int panic_timeout;        // seconds before reboot after a machine-check panic
    u32 rip_msr;              // register with a precise IP, 0 if none
};
extern struct mca_config mca_cfg;

struct mce_bank {
    u64 ctl;  // value for MCi_CTL
    u8 init;  // this kernel writes MCi_CTL and clears MCi_STATUS
    struct device_attribute attr; // the "bank%d" sysfs attribute (bring-up's)
    char attrname[16];
};
extern struct mce_bank *mce_banks; // mca_cfg.banks entries, allocated at the first bring-up

using mce_banks_t = bitmap_word[BITS_TO_LONGS(MAX_NR_BANKS)];

// ---------------------------------------------------------------- grading

enum severity_level {
    MCE_NO_SEVERITY = 0,
    MCE_KEEP_SEVERITY = 1,
    MCE_SOME_SEVERITY = 2,
    MCE_AO_SEVERITY = 3,
    MCE_UC_SEVERITY = 4,
    MCE_AR_SEVERITY = 5,
    MCE_PANIC_SEVERITY = 6,
};

int mce_severity(struct mce *m, int tolerant, char **msg);
int severities_debugfs_init(void);

// ---------------------------------------------------------------- core

enum mcp_flags {
    MCP_TIMESTAMP = 1 << 0, // keep the TSC in the record
    MCP_UC = 1 << 1,        // also take uncorrected/signalled errors
    MCP_DONTLOG = 1 << 2,   // clear without logging
};

// The decoder chain's answer that consumes a record.
constexpr int MCE_NOTIFY_STOP = 0x8001;

void do_machine_check(struct pt_regs *regs, long error_code);
int mce_trampoline(struct pt_regs *regs, long error_code);
// The vector-18 handler the entry stub calls once bring-up installed
// do_machine_check: it runs the handler and asks for the normal exit.
int mce_vector_entry(struct pt_regs *regs, long error_code);

void machine_check_poll(enum mcp_flags flags, mce_banks_t *b);
void mce_setup(struct mce *m);
void mce_log(struct mce *m);
void mce_register_decode_chain(struct notifier_block *nb);
void mce_unregister_decode_chain(struct notifier_block *nb);
void register_mce_write_callback(ssize_t (*fn)(struct file *filp, const char *ubuf, size_t usize, loff_t *off));
int mce_notify_irq(void);
void mce_notify_process(void);
void mce_log_therm_throt_event(u64 status);
void mce_disable_bank(int bank);
bool mce_available(struct cpuinfo_x86 *c);
struct dentry *mce_get_debugfs_dir(void);
void print_mce(struct mce *m);

// Register access with injection redirect (injectm).
u64 mce_rdmsrl(u32 msr);
void mce_wrmsrl(u32 msr, u64 v);
void mce_read_aux(struct mce *m, int i);

// Recovery works (initialised per CPU by bring-up).
void mce_process_work(struct work_struct *w);
void mce_irq_work_cb(struct irq_work *entry);
void mce_schedule_work(void);

// /dev/mcelog (registered by bring-up, minor MCELOG_MINOR, name "mcelog").
extern const struct file_operations mce_chrdev_ops;
int mce_chrdev_open(struct inode *inode, struct file *file);
int mce_chrdev_release(struct inode *inode, struct file *file);
ssize_t mce_chrdev_read(struct file *filp, char *ubuf, size_t usize, loff_t *off);
ssize_t mce_chrdev_write(struct file *filp, const char *ubuf, size_t usize, loff_t *off);
unsigned int mce_chrdev_poll(struct file *file, struct poll_table_struct *wait);
long mce_chrdev_ioctl(struct file *f, unsigned int cmd, unsigned long arg);

// The log (static, "MACHINECHECK").
extern struct mce_log mcelog;
extern struct atomic_notifier_head x86_mce_decoder_chain;

// Per-CPU state.
DECLARE_PER_CPU(struct mce, mces_seen);
DECLARE_PER_CPU(struct mce, injectm);
DECLARE_PER_CPU(mce_banks_t, mce_poll_banks);
DECLARE_PER_CPU(unsigned int, mce_exception_count);
DECLARE_PER_CPU(unsigned int, mce_poll_count);
DECLARE_PER_CPU(int, mce_polled_error);
DECLARE_PER_CPU(struct work_struct, mce_work);
DECLARE_PER_CPU(struct irq_work, mce_irq_work);

// Rendezvous and panic state (reset by the "fake_panic" knob).
extern atomic_t global_nwo;
extern atomic_t mce_callin;
extern atomic_t mce_executing;
extern atomic_t mce_paniced;
extern atomic_t mce_fake_paniced;
extern int cpu_missing;
extern int fake_panic;

extern bitmap_word mce_need_notify; // bit 0: records logged since the last notification
extern void (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);
extern mce_banks_t mce_banks_ce_disabled;
extern int mce_apei_read_done;

// ---------------------------------------------------------------- bring-up, polling, controls

void mcheck_cpu_init(struct cpuinfo_x86 *c);
int mcheck_init(void);
int mcheck_init_device(void);
int mcheck_debugfs_init(void);
void mce_timer_kick(unsigned long interval);
void mce_timer_delete_all(void);
void quirk_sandybridge_ifu(int bank, struct mce *m, struct pt_regs *regs);

extern int check_interval; // seconds, default 300
extern unsigned long (*mce_adjust_timer)(unsigned long interval);
extern void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);
extern char mce_helper[128]; // trigger program, empty when none
extern struct work_struct mce_trigger_work;
DECLARE_PER_CPU(struct device *, mce_device); // machinecheck<N>

// ---------------------------------------------------------------- Intel corrected-error interrupt, threshold vector

enum cmci_storm_state_t {
    CMCI_STORM_NONE = 0,
    CMCI_STORM_ACTIVE = 1,
    CMCI_STORM_SUBSIDED = 2,
};

bool cmci_supported(int *banks);
void cmci_discover(int banks);
void cmci_clear(void);
void cmci_reenable(void);
void cmci_rediscover(void);
void cmci_recheck(void);
void cmci_disable_bank(int bank);
void mce_intel_feature_init(struct cpuinfo_x86 *c);
void mce_intel_cmci_poll(void);
unsigned long mce_intel_adjust_timer(unsigned long interval);
void mce_intel_hcpu_update(unsigned long cpu);
void smp_threshold_interrupt(struct pt_regs *regs);
void smp_trace_threshold_interrupt(struct pt_regs *regs);
void default_threshold_interrupt(void);
extern void (*mce_threshold_vector)(void);
DECLARE_PER_CPU(mce_banks_t, mce_banks_owned);

// ---------------------------------------------------------------- AMD threshold banks

void mce_amd_feature_init(struct cpuinfo_x86 *c);
void amd_threshold_interrupt(void);
int threshold_create_device(unsigned int cpu);
void amd_64_threshold_cpu_callback(unsigned long action, unsigned int cpu);

// ---------------------------------------------------------------- thermal events

bool intel_thermal_supported(struct cpuinfo_x86 *c);
void mcheck_intel_therm_init(void);
void intel_init_thermal(struct cpuinfo_x86 *c);
void smp_thermal_interrupt(struct pt_regs *regs);
void smp_trace_thermal_interrupt(struct pt_regs *regs);
void unexpected_thermal_interrupt(void);
int thermal_throttle_init_device(void);
extern void (*smp_thermal_vector)(void);
extern void (*platform_thermal_notify)(u64 msr_val);
extern int (*platform_thermal_package_notify)(u64 msr_val);
extern bool (*platform_thermal_package_rate_control)(void);

// ---------------------------------------------------------------- firmware error-record store

int apei_write_mce(struct mce *m);
ssize_t apei_read_mce(struct mce *m, u64 *record_id);
ssize_t apei_check_mce(void);
int apei_clear_mce(u64 record_id);
void apei_mce_report_mem_error(int severity, struct cper_sec_mem_err *mem_err);

} // extern "C"
