// The register arithmetic and state machines of the machine-check hardware
// helpers: severity grading, the corrected-error interrupt's storm
// detection, the AMD threshold block's counter programming and the thermal
// events' report rate limit.  Each takes its inputs as plain values (status
// words, tick counts, register halves) and returns what to do, so the same
// code is checked on the host over recorded register values and a fake
// clock; the kernel files around it only read and write the registers,
// take the locks and print.  Nothing here touches hardware, allocates,
// sleeps or prints.
#pragma once

#include <cstdint>

namespace mce_hw {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// ---- Severity grading --------------------------------------------------

enum severity_level : int {
    MCE_NO_SEVERITY = 0,
    MCE_KEEP_SEVERITY = 1,
    MCE_SOME_SEVERITY = 2,
    MCE_AO_SEVERITY = 3,
    MCE_UC_SEVERITY = 4,
    MCE_AR_SEVERITY = 5,
    MCE_PANIC_SEVERITY = 6,
};

enum : u8 { IN_KERNEL = 1, IN_USER = 2 };
enum : u8 { SER_REQUIRED = 1, NO_SER = 2 };

inline constexpr u64 ST_VAL = 1ull << 63, ST_OVER = 1ull << 62, ST_UC = 1ull << 61, ST_EN = 1ull << 60,
                     ST_MISCV = 1ull << 59, ST_ADDRV = 1ull << 58, ST_PCC = 1ull << 57, ST_S = 1ull << 56,
                     ST_AR = 1ull << 55;
inline constexpr u8 MCG_RIPV = 1, MCG_EIPV = 2, MCG_MCIP = 4;

struct severity {
    u64 mask;
    u64 result;
    u8 sev;
    u8 mcgmask;
    u8 mcgres;
    u8 ser;
    u8 context;
    u8 covered;
    const char *msg;
};

inline constexpr int SEVERITY_RULES = 22;

// Written only in the covered bytes, from several CPUs' handlers at once: a
// plain store of 1 loses nothing worth keeping.
inline constinit severity severities[SEVERITY_RULES] = {
    {ST_VAL, 0, MCE_NO_SEVERITY, 0, 0, 0, 0, 0, "Invalid"},
    {ST_EN, 0, MCE_NO_SEVERITY, 0, 0, 0, 0, 0, "Not enabled"},
    {ST_PCC, ST_PCC, MCE_PANIC_SEVERITY, 0, 0, 0, 0, 0, "Processor context corrupt"},
    {0, 0, MCE_PANIC_SEVERITY, MCG_MCIP, 0, 0, 0, 0, "MCIP not set in MCA handler"},
    {0, 0, MCE_PANIC_SEVERITY, MCG_RIPV | MCG_EIPV, 0, 0, 0, 0, "Neither restart nor error IP"},
    {0, 0, MCE_PANIC_SEVERITY, MCG_RIPV, 0, 0, IN_KERNEL, 0, "In kernel and no restart IP"},
    {ST_UC, 0, MCE_KEEP_SEVERITY, 0, 0, NO_SER, 0, 0, "Corrected error"},
    {ST_UC | ST_S | ST_AR, ST_UC, MCE_KEEP_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, "Uncorrected no action required"},
    {ST_OVER | ST_UC | ST_S | ST_AR, ST_UC | ST_AR, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, 0,
     "Illegal combination (UCNA with AR=1)"},
    {ST_S, 0, MCE_KEEP_SEVERITY, 0, 0, SER_REQUIRED, 0, 0, "Non signalled machine check"},
    {ST_OVER | ST_UC | ST_S | ST_AR, ST_OVER | ST_UC | ST_S | ST_AR, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, 0,
     "Action required with lost events"},
    {ST_OVER | ST_UC | ST_MISCV | ST_ADDRV | ST_S | ST_AR, ST_UC | ST_MISCV | ST_ADDRV | ST_S | ST_AR,
     MCE_KEEP_SEVERITY, MCG_RIPV | MCG_EIPV, MCG_RIPV, SER_REQUIRED, 0, 0,
     "Action required but unaffected thread is continuable"},
    {ST_OVER | ST_UC | ST_MISCV | ST_ADDRV | ST_S | ST_AR | 0xEFFF, ST_UC | ST_MISCV | ST_ADDRV | ST_S | ST_AR | 0x0134,
     MCE_AR_SEVERITY, 0, 0, SER_REQUIRED, IN_USER, 0, "Action required: data load error in a user process"},
    {ST_OVER | ST_UC | ST_MISCV | ST_ADDRV | ST_S | ST_AR | 0xEFFF, ST_UC | ST_MISCV | ST_ADDRV | ST_S | ST_AR | 0x0150,
     MCE_AR_SEVERITY, 0, 0, SER_REQUIRED, IN_USER, 0, "Action required: instruction fetch error in a user process"},
    {ST_OVER | ST_UC | ST_S | ST_AR, ST_UC | ST_S | ST_AR, MCE_PANIC_SEVERITY, 0, 0, SER_REQUIRED, 0, 0,
     "Action required: unknown MCACOD"},
    {ST_OVER | ST_UC | ST_S | ST_AR | 0xEFF0, ST_UC | ST_S | 0x00C0, MCE_AO_SEVERITY, 0, 0, SER_REQUIRED, 0, 0,
     "Action optional: memory scrubbing error"},
    {ST_OVER | ST_UC | ST_S | ST_AR | 0xEFFF, ST_UC | ST_S | 0x017A, MCE_AO_SEVERITY, 0, 0, SER_REQUIRED, 0, 0,
     "Action optional: last level cache writeback error"},
    {ST_OVER | ST_UC | ST_S | ST_AR, ST_UC | ST_S, MCE_SOME_SEVERITY, 0, 0, SER_REQUIRED, 0, 0,
     "Action optional: unknown MCACOD"},
    {ST_OVER | ST_UC | ST_S | ST_AR, ST_OVER | ST_UC | ST_S, MCE_SOME_SEVERITY, 0, 0, SER_REQUIRED, 0, 0,
     "Action optional with lost events"},
    {ST_OVER | ST_UC, ST_OVER | ST_UC, MCE_PANIC_SEVERITY, 0, 0, 0, 0, 0, "Overflowed uncorrected"},
    {ST_UC, ST_UC, MCE_UC_SEVERITY, 0, 0, 0, 0, 0, "Uncorrected"},
    {0, 0, MCE_SOME_SEVERITY, 0, 0, 0, 0, 0, "No match"},
};

// The first matching rule grades the record; the last rule matches
// anything, so the walk always ends.  An uncorrected or worse grade in
// kernel context panics when the administrator asked for that.
inline int grade(u64 status, u8 mcgstatus, u16 cs, bool ser, int tolerant, bool panic_on_oops, const char **msg)
{
    const u8 ctx = (cs & 3) == 3 ? IN_USER : IN_KERNEL;
    severity *s = severities;
    for (;; s++) {
        if ((status & s->mask) != s->result)
            continue;
        if ((mcgstatus & s->mcgmask) != s->mcgres)
            continue;
        if (s->ser == SER_REQUIRED && !ser)
            continue;
        if (s->ser == NO_SER && ser)
            continue;
        if (s->context && s->context != ctx)
            continue;
        break;
    }
    if (msg)
        *msg = s->msg;
    s->covered = 1;
    if (s->sev >= MCE_UC_SEVERITY && ctx == IN_KERNEL && (panic_on_oops || tolerant < 1))
        return MCE_PANIC_SEVERITY;
    return s->sev;
}

// ---- Corrected-error interrupt storms -----------------------------------

enum cmci_storm_state : int { CMCI_STORM_NONE = 0, CMCI_STORM_ACTIVE = 1, CMCI_STORM_SUBSIDED = 2 };

inline constexpr unsigned long CMCI_STORM_INTERVAL = 250;   // ticks: one second
inline constexpr unsigned int CMCI_STORM_THRESHOLD = 15;     // interrupts per window
inline constexpr unsigned long CMCI_POLL_INTERVAL = 7500;   // ticks: thirty seconds

struct cmci_storm {
    int state;
    unsigned int cnt;
    unsigned long stamp;
};

enum class storm_verdict {
    ignore,   // already storming: the poll timer handles the banks
    poll,     // poll the owned banks and notify
    start,    // this interrupt starts a storm: disarm the banks and poll by timer
};

// One interrupt on a CPU at tick `now`.  The window compare is done on the
// difference so that a wrapping tick count keeps its meaning.
inline storm_verdict cmci_storm_interrupt(cmci_storm &st, unsigned long now)
{
    if (st.state != CMCI_STORM_NONE)
        return storm_verdict::ignore;
    if (now - st.stamp <= CMCI_STORM_INTERVAL) {
        st.cnt++;
    } else {
        st.cnt = 1;
        st.stamp = now;
    }
    if (st.cnt <= CMCI_STORM_THRESHOLD)
        return storm_verdict::poll;
    st.state = CMCI_STORM_ACTIVE;
    return storm_verdict::start;
}

struct storm_timer_verdict {
    unsigned long interval;
    bool subsided_message;  // the last storming CPU left the active state
    bool reenable;          // no CPU storms any more: re-arm and recheck
};

// The poll timer's interval hook.  An interval below the storm's poll
// interval means errors are still being found.  `on_cpus` counts the CPUs
// in the active state: anything with dec() (returning the new value) and
// get(), the kernel's atomic or a test's plain counter.
template <class Counter>
storm_timer_verdict cmci_storm_timer(cmci_storm &st, unsigned long iv, Counter &on_cpus)
{
    storm_timer_verdict v{iv, false, false};
    if (iv < CMCI_POLL_INTERVAL || st.state == CMCI_STORM_NONE)
        return v;
    if (st.state == CMCI_STORM_ACTIVE) {
        st.state = CMCI_STORM_SUBSIDED;
        if (on_cpus.dec() == 0)
            v.subsided_message = true;
    }
    if (on_cpus.get() == 0) {
        st.state = CMCI_STORM_NONE;
        v.reenable = true;
    }
    v.interval = CMCI_POLL_INTERVAL;
    return v;
}

// ---- CMCI bank control --------------------------------------------------

inline constexpr u64 MCI_CTL2_CMCI_EN = 1ull << 30;
inline constexpr u64 MCI_CTL2_CMCI_THRESHOLD_MASK = 0x7fff;

struct ctl2_claim {
    u64 value;          // what to write
    bool zero_threshold; // firmware left a threshold of 0 (kept-threshold mode only)
};

// The value written to claim a bank: the system's threshold of 1, or the
// firmware's threshold when it is kept, with a 0 lifted to 1.
inline ctl2_claim cmci_claim_value(u64 ctl2, bool keep_bios_threshold)
{
    ctl2_claim c{ctl2, false};
    if (!keep_bios_threshold) {
        c.value = (c.value & ~MCI_CTL2_CMCI_THRESHOLD_MASK) | 1;
    } else if (!(c.value & MCI_CTL2_CMCI_THRESHOLD_MASK)) {
        c.value |= 1;
        c.zero_threshold = true;
    }
    c.value |= MCI_CTL2_CMCI_EN;
    return c;
}

// ---- AMD threshold blocks -----------------------------------------------

// The block register's high half.
inline constexpr u32 MASK_ERR_COUNT_HI = 0x00000FFF;
inline constexpr u32 MASK_OVERFLOW_HI = 0x00010000;
inline constexpr u32 MASK_INT_TYPE_HI = 0x00060000;
inline constexpr u32 INT_TYPE_APIC = 0x00020000;
inline constexpr u32 MASK_COUNT_EN_HI = 0x00080000;
inline constexpr u32 MASK_LVTOFF_HI = 0x00F00000;
inline constexpr u32 MASK_CNTP_HI = 1u << 30;
inline constexpr u32 MASK_LOCKED_HI = 1u << 29;
inline constexpr u32 MASK_VALID_HI = 1u << 31;
inline constexpr u32 MASK_INT_CAP_HI = 1u << 28;
inline constexpr u32 MASK_BLKPTR_LO = 0xFF000000;
inline constexpr int THRESHOLD_MAX = 0xFFF;
inline constexpr u32 MCG_XBLK_ADDR = 0xC0000400;
inline constexpr int NR_BLOCKS = 9;

// The register of block `block` of a bank whose block 0 is `misc0`, given
// block 0's low half (`low0`) and the previous block's register; 0 when the
// bank has no such block.
inline u32 threshold_block_address(u32 misc0, u32 low0, u32 prev, int block)
{
    if (block == 0)
        return misc0;
    if (block >= NR_BLOCKS)
        return 0;
    if (block == 1) {
        u32 ptr = (low0 & MASK_BLKPTR_LO) >> 24;
        return ptr ? MCG_XBLK_ADDR + 8 * ptr : 0;
    }
    return prev + 1;
}

inline bool threshold_block_usable(u32 high)
{
    return (high & MASK_VALID_HI) && (high & MASK_CNTP_HI) && !(high & MASK_LOCKED_HI);
}

// A limit written through sysfs: 0 becomes 1, beyond the counter's range
// becomes its maximum.
inline u16 threshold_clamp_limit(unsigned long v)
{
    if (v > THRESHOLD_MAX)
        return THRESHOLD_MAX;
    if (v < 1)
        return 1;
    return static_cast<u16>(v);
}

enum class lvt_check { none, ok, failed, mismatch };

struct restart_request {
    int limit;        // the block's limit
    bool reset;       // start counting afresh
    bool set_lvt_off; // program the interrupt offset
    int lvt_off;
    int old_limit;    // non-zero: the limit the counter was preset for
    bool interrupt_capable;
    bool interrupt_enable;
};

struct restart_result {
    u32 high;
    lvt_check lvt;
};

// The block's new high half.  A limit below what was already counted
// forces a reset; otherwise a change of limit shifts the preset so that the
// errors already seen still count.
inline restart_result threshold_restart_high(u32 hi, const restart_request &r)
{
    restart_result out{hi, lvt_check::none};
    bool reset = r.reset;
    if (r.limit < static_cast<int>(hi & THRESHOLD_MAX))
        reset = true;
    if (reset) {
        hi = (hi & ~(MASK_ERR_COUNT_HI | MASK_OVERFLOW_HI)) | static_cast<u32>(THRESHOLD_MAX - r.limit);
    } else if (r.old_limit) {
        int cnt = static_cast<int>(hi & MASK_ERR_COUNT_HI) + r.old_limit - r.limit;
        hi = (hi & ~MASK_ERR_COUNT_HI) | (static_cast<u32>(cnt) & MASK_ERR_COUNT_HI);
    }
    hi &= ~MASK_INT_TYPE_HI;
    if (r.interrupt_capable) {
        if (r.set_lvt_off) {
            int msr_off = static_cast<int>((hi & MASK_LVTOFF_HI) >> 20);
            if (r.lvt_off < 0) {
                out.lvt = lvt_check::failed;
            } else if (r.lvt_off != msr_off) {
                out.lvt = lvt_check::mismatch;
            } else {
                out.lvt = lvt_check::ok;
                hi = (hi & ~MASK_LVTOFF_HI) | (static_cast<u32>(r.lvt_off) << 20);
            }
        }
        if (r.interrupt_enable)
            hi |= INT_TYPE_APIC;
    }
    hi |= MASK_COUNT_EN_HI;
    out.high = hi;
    return out;
}

// Errors counted since the counter was preset for `limit`.
inline unsigned int threshold_error_count(u32 hi, int limit)
{
    return (hi & THRESHOLD_MAX) - (THRESHOLD_MAX - limit);
}

// The record's bank number for an overflowing block: past the real banks,
// nine slots per bank.
inline u8 threshold_record_bank(unsigned int bank, unsigned int block)
{
    return static_cast<u8>(129 + NR_BLOCKS * bank + block);
}

// ---- Thermal events -------------------------------------------------------

inline constexpr u64 CHECK_INTERVAL = 75000;  // ticks: five minutes

struct thermal_record {
    bool new_event;
    int event;
    u64 next_check;
    unsigned long count;
    unsigned long last_count;
};

enum class therm_report { none, active, normal };

// One thermal status seen at tick `now`.  Events are always counted; a
// report (and its message) is due only once per interval, unless nothing
// happened since the last one.
inline therm_report therm_throt_step(thermal_record &s, bool new_event, u64 now)
{
    const bool old_event = s.new_event;
    s.new_event = new_event;
    if (new_event)
        s.count++;
    if (now < s.next_check && s.count != s.last_count)
        return therm_report::none;
    s.next_check = now + CHECK_INTERVAL;
    s.last_count = s.count;
    if (new_event)
        return therm_report::active;
    if (old_event)
        return therm_report::normal;
    return therm_report::none;
}

// The 64-bit tick count does not wrap in a machine's lifetime, so the
// deadlines compare plainly.
// Threshold crossings forwarded to a platform driver, at most once per
// interval.
inline bool thresh_event_valid(thermal_record &s, u64 now)
{
    if (now < s.next_check)
        return false;
    s.next_check = now + CHECK_INTERVAL;
    return true;
}

} // namespace mce_hw
