// The performance-events interface shared with user space: the attribute
// record perf_event_open takes, the event file's ioctl commands and read
// formats, the control page and records of the mapped ring, the sample
// layout bits and the x86-32 user register numbers.  Little-endian; every
// layout below is checked against its fixed offsets.
#pragma once

// The fixed-width u32/u64 of the kernel, the host and user programs alike.
#include <tovix/types.h>
// bp_type and bp_len values of breakpoint events.
#include <uapi/tovix/hw_breakpoint.h>

// ---------------------------------------------------------------------------
// Event types (attr.type).  Dynamic PMU types start at PERF_TYPE_MAX.
enum perf_type_id {
    PERF_TYPE_HARDWARE = 0,
    PERF_TYPE_SOFTWARE = 1,
    PERF_TYPE_TRACEPOINT = 2,
    PERF_TYPE_HW_CACHE = 3,
    PERF_TYPE_RAW = 4,
    PERF_TYPE_BREAKPOINT = 5,
    PERF_TYPE_MAX = 6,
};

// Generic hardware events (config of a PERF_TYPE_HARDWARE event), in the
// order the "cpu" PMU's events directory lists them.
enum perf_hw_id {
    PERF_COUNT_HW_CPU_CYCLES = 0,
    PERF_COUNT_HW_INSTRUCTIONS = 1,
    PERF_COUNT_HW_CACHE_REFERENCES = 2,
    PERF_COUNT_HW_CACHE_MISSES = 3,
    PERF_COUNT_HW_BRANCH_INSTRUCTIONS = 4,
    PERF_COUNT_HW_BRANCH_MISSES = 5,
    PERF_COUNT_HW_BUS_CYCLES = 6,
    PERF_COUNT_HW_STALLED_CYCLES_FRONTEND = 7,
    PERF_COUNT_HW_STALLED_CYCLES_BACKEND = 8,
    PERF_COUNT_HW_REF_CPU_CYCLES = 9,
    PERF_COUNT_HW_MAX = 10,
};

// Hardware cache events: config = id | (op << 8) | (result << 16).
enum perf_hw_cache_id {
    PERF_COUNT_HW_CACHE_L1D = 0,
    PERF_COUNT_HW_CACHE_L1I = 1,
    PERF_COUNT_HW_CACHE_LL = 2,
    PERF_COUNT_HW_CACHE_DTLB = 3,
    PERF_COUNT_HW_CACHE_ITLB = 4,
    PERF_COUNT_HW_CACHE_BPU = 5,
    PERF_COUNT_HW_CACHE_NODE = 6,
    PERF_COUNT_HW_CACHE_MAX = 7,
};

enum perf_hw_cache_op_id {
    PERF_COUNT_HW_CACHE_OP_READ = 0,
    PERF_COUNT_HW_CACHE_OP_WRITE = 1,
    PERF_COUNT_HW_CACHE_OP_PREFETCH = 2,
    PERF_COUNT_HW_CACHE_OP_MAX = 3,
};

enum perf_hw_cache_op_result_id {
    PERF_COUNT_HW_CACHE_RESULT_ACCESS = 0,
    PERF_COUNT_HW_CACHE_RESULT_MISS = 1,
    PERF_COUNT_HW_CACHE_RESULT_MAX = 2,
};

// Software events (config of a PERF_TYPE_SOFTWARE event).  0 and 1 are
// served by the clock PMUs; 7 to 9 open but are never counted.
enum perf_sw_ids {
    PERF_COUNT_SW_CPU_CLOCK = 0,
    PERF_COUNT_SW_TASK_CLOCK = 1,
    PERF_COUNT_SW_PAGE_FAULTS = 2,
    PERF_COUNT_SW_CONTEXT_SWITCHES = 3,
    PERF_COUNT_SW_CPU_MIGRATIONS = 4,
    PERF_COUNT_SW_PAGE_FAULTS_MIN = 5,
    PERF_COUNT_SW_PAGE_FAULTS_MAJ = 6,
    PERF_COUNT_SW_ALIGNMENT_FAULTS = 7,
    PERF_COUNT_SW_EMULATION_FAULTS = 8,
    PERF_COUNT_SW_DUMMY = 9,
    PERF_COUNT_SW_MAX = 10,
};

// ---------------------------------------------------------------------------
// attr.sample_type: what a SAMPLE record carries.  Bits from 18 up are
// refused.
enum perf_event_sample_format {
    PERF_SAMPLE_IP = 1U << 0,
    PERF_SAMPLE_TID = 1U << 1,
    PERF_SAMPLE_TIME = 1U << 2,
    PERF_SAMPLE_ADDR = 1U << 3,
    PERF_SAMPLE_READ = 1U << 4,
    PERF_SAMPLE_CALLCHAIN = 1U << 5,
    PERF_SAMPLE_ID = 1U << 6,
    PERF_SAMPLE_CPU = 1U << 7,
    PERF_SAMPLE_PERIOD = 1U << 8,
    PERF_SAMPLE_STREAM_ID = 1U << 9,
    PERF_SAMPLE_RAW = 1U << 10,
    PERF_SAMPLE_BRANCH_STACK = 1U << 11,
    PERF_SAMPLE_REGS_USER = 1U << 12,
    PERF_SAMPLE_STACK_USER = 1U << 13,
    PERF_SAMPLE_WEIGHT = 1U << 14,
    PERF_SAMPLE_DATA_SRC = 1U << 15,
    PERF_SAMPLE_IDENTIFIER = 1U << 16,
    PERF_SAMPLE_TRANSACTION = 1U << 17,
    PERF_SAMPLE_MAX = 1U << 18,
};

// attr.branch_sample_type.  The first three are privilege levels, the rest
// branch kinds; a branch sample needs at least one kind.  Bits from 11 up
// are refused.
enum perf_branch_sample_type {
    PERF_SAMPLE_BRANCH_USER = 1U << 0,
    PERF_SAMPLE_BRANCH_KERNEL = 1U << 1,
    PERF_SAMPLE_BRANCH_HV = 1U << 2,
    PERF_SAMPLE_BRANCH_ANY = 1U << 3,
    PERF_SAMPLE_BRANCH_ANY_CALL = 1U << 4,
    PERF_SAMPLE_BRANCH_ANY_RETURN = 1U << 5,
    PERF_SAMPLE_BRANCH_IND_CALL = 1U << 6,
    PERF_SAMPLE_BRANCH_ABORT_TX = 1U << 7,
    PERF_SAMPLE_BRANCH_IN_TX = 1U << 8,
    PERF_SAMPLE_BRANCH_NO_TX = 1U << 9,
    PERF_SAMPLE_BRANCH_COND = 1U << 10,
    PERF_SAMPLE_BRANCH_MAX = 1U << 11,
};

constexpr u64 PERF_SAMPLE_BRANCH_PLM_ALL =
    PERF_SAMPLE_BRANCH_USER | PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV;

// The ABI of the user registers in a REGS_USER sample.
enum perf_sample_regs_abi {
    PERF_SAMPLE_REGS_ABI_NONE = 0,
    PERF_SAMPLE_REGS_ABI_32 = 1,
    PERF_SAMPLE_REGS_ABI_64 = 2,
};

// attr.read_format: what read() and READ samples return.  Bits from 4 up
// are refused.
enum perf_event_read_format {
    PERF_FORMAT_TOTAL_TIME_ENABLED = 1U << 0,
    PERF_FORMAT_TOTAL_TIME_RUNNING = 1U << 1,
    PERF_FORMAT_ID = 1U << 2,
    PERF_FORMAT_GROUP = 1U << 3,
    PERF_FORMAT_MAX = 1U << 4,
};

// Attribute sizes: the smallest record accepted (everything up to
// bp_len/config2) and the size of this version.
constexpr u32 PERF_ATTR_SIZE_VER0 = 64;
constexpr u32 PERF_ATTR_SIZE_VER3 = 96;

// Largest attr.size the kernel looks at; beyond it the call fails with
// -E2BIG whatever the bytes hold.
constexpr u32 PERF_ATTR_SIZE_LIMIT = 4096;

// The attribute record.  Unions share one word: the period or, with freq,
// the target frequency; the sample count or, with watermark, the byte
// count; the breakpoint address and length or a PMU's extension words.
struct perf_event_attr {
    u32 type;
    u32 size; // 0 means PERF_ATTR_SIZE_VER0
    u64 config;
    union {
        u64 sample_period;
        u64 sample_freq;
    };
    u64 sample_type;
    u64 read_format;

    u64 disabled : 1,     // off until enabled
        inherit : 1,        // children inherit it
        pinned : 1,         // must always be on the PMU
        exclusive : 1,      // alone on the PMU while scheduled
        exclude_user : 1,
        exclude_kernel : 1,
        exclude_hv : 1,
        exclude_idle : 1,
        mmap : 1,           // MMAP records for executable mappings
        comm : 1,           // COMM records
        freq : 1,           // sample_freq instead of sample_period
        inherit_stat : 1,   // per-task counts at context switch
        enable_on_exec : 1, // enabled when the task execs
        task : 1,           // FORK and EXIT records
        watermark : 1,      // wakeup_watermark instead of wakeup_events
        precise_ip : 2,     // 0 arbitrary skid .. 3 no skid
        mmap_data : 1,      // MMAP records for data mappings
        sample_id_all : 1,  // trailer on every non-sample record
        exclude_host : 1,
        exclude_guest : 1,
        exclude_callchain_kernel : 1,
        exclude_callchain_user : 1,
        mmap2 : 1,          // MMAP2 in place of MMAP
        comm_exec : 1,      // tells that COMM records may carry the exec bit
        __reserved_1 : 39;  // must be 0

    union {
        u32 wakeup_events;
        u32 wakeup_watermark;
    };
    u32 bp_type;
    union {
        u64 bp_addr;
        u64 config1;
    };
    union {
        u64 bp_len;
        u64 config2;
    };
    u64 branch_sample_type;
    u64 sample_regs_user;
    u32 sample_stack_user; // bytes; a multiple of 8 below 65535
    u32 __reserved_2;
};
static_assert(sizeof(struct perf_event_attr) == PERF_ATTR_SIZE_VER3);
static_assert(__builtin_offsetof(struct perf_event_attr, config) == 8);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_period) == 16);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_type) == 24);
static_assert(__builtin_offsetof(struct perf_event_attr, read_format) == 32);
static_assert(__builtin_offsetof(struct perf_event_attr, wakeup_events) == 48);
static_assert(__builtin_offsetof(struct perf_event_attr, bp_type) == 52);
static_assert(__builtin_offsetof(struct perf_event_attr, bp_addr) == 56);
static_assert(__builtin_offsetof(struct perf_event_attr, bp_len) == 64);
static_assert(__builtin_offsetof(struct perf_event_attr, branch_sample_type) == 72);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_regs_user) == 80);
static_assert(__builtin_offsetof(struct perf_event_attr, sample_stack_user) == 88);
static_assert(__builtin_offsetof(struct perf_event_attr, __reserved_2) == 92);

// The flag word at offset 40 as one value, bit by bit as the bit-fields
// above lay it out; user programs and the copy-in test bits through these.
constexpr u64 PERF_ATTR_FLAG_DISABLED = 1ULL << 0;
constexpr u64 PERF_ATTR_FLAG_INHERIT = 1ULL << 1;
constexpr u64 PERF_ATTR_FLAG_PINNED = 1ULL << 2;
constexpr u64 PERF_ATTR_FLAG_EXCLUSIVE = 1ULL << 3;
constexpr u64 PERF_ATTR_FLAG_EXCLUDE_USER = 1ULL << 4;
constexpr u64 PERF_ATTR_FLAG_EXCLUDE_KERNEL = 1ULL << 5;
constexpr u64 PERF_ATTR_FLAG_EXCLUDE_HV = 1ULL << 6;
constexpr u64 PERF_ATTR_FLAG_EXCLUDE_IDLE = 1ULL << 7;
constexpr u64 PERF_ATTR_FLAG_MMAP = 1ULL << 8;
constexpr u64 PERF_ATTR_FLAG_COMM = 1ULL << 9;
constexpr u64 PERF_ATTR_FLAG_FREQ = 1ULL << 10;
constexpr u64 PERF_ATTR_FLAG_INHERIT_STAT = 1ULL << 11;
constexpr u64 PERF_ATTR_FLAG_ENABLE_ON_EXEC = 1ULL << 12;
constexpr u64 PERF_ATTR_FLAG_TASK = 1ULL << 13;
constexpr u64 PERF_ATTR_FLAG_WATERMARK = 1ULL << 14;
constexpr u64 PERF_ATTR_FLAG_PRECISE_IP_SHIFT = 15; // two bits
constexpr u64 PERF_ATTR_FLAG_MMAP_DATA = 1ULL << 17;
constexpr u64 PERF_ATTR_FLAG_SAMPLE_ID_ALL = 1ULL << 18;
constexpr u64 PERF_ATTR_FLAG_EXCLUDE_HOST = 1ULL << 19;
constexpr u64 PERF_ATTR_FLAG_EXCLUDE_GUEST = 1ULL << 20;
constexpr u64 PERF_ATTR_FLAG_EXCLUDE_CALLCHAIN_KERNEL = 1ULL << 21;
constexpr u64 PERF_ATTR_FLAG_EXCLUDE_CALLCHAIN_USER = 1ULL << 22;
constexpr u64 PERF_ATTR_FLAG_MMAP2 = 1ULL << 23;
constexpr u64 PERF_ATTR_FLAG_COMM_EXEC = 1ULL << 24;
constexpr unsigned PERF_ATTR_FLAG_RESERVED_SHIFT = 25; // bits 25..63 are 0
constexpr unsigned PERF_ATTR_FLAGS_OFFSET = 40;

// ---------------------------------------------------------------------------
// perf_event_open's flags (fifth argument); any other bit is -EINVAL.
constexpr unsigned long PERF_FLAG_FD_NO_GROUP = 1UL << 0; // group_fd only names the output
constexpr unsigned long PERF_FLAG_FD_OUTPUT = 1UL << 1;   // write into group_fd's ring
constexpr unsigned long PERF_FLAG_PID_CGROUP = 1UL << 2;  // pid is a cgroup directory's fd
constexpr unsigned long PERF_FLAG_FD_CLOEXEC = 1UL << 3;  // close-on-exec descriptor
constexpr unsigned long PERF_FLAG_ALL = 0xF;

// ioctl commands of an event descriptor (magic '$', numbers of the 32-bit
// ABI).  ENABLE, DISABLE and RESET take PERF_IOC_FLAG_GROUP to act on the
// whole group.
constexpr unsigned int PERF_EVENT_IOC_ENABLE = 0x2400;
constexpr unsigned int PERF_EVENT_IOC_DISABLE = 0x2401;
constexpr unsigned int PERF_EVENT_IOC_REFRESH = 0x2402;     // int: overflows before disable
constexpr unsigned int PERF_EVENT_IOC_RESET = 0x2403;
constexpr unsigned int PERF_EVENT_IOC_PERIOD = 0x40082404;  // u64 *
constexpr unsigned int PERF_EVENT_IOC_SET_OUTPUT = 0x2405;  // descriptor or -1
constexpr unsigned int PERF_EVENT_IOC_SET_FILTER = 0x40042406; // char *; always -ENOENT
constexpr unsigned int PERF_EVENT_IOC_ID = 0x80042407;      // u64 *

enum perf_event_ioc_flags {
    PERF_IOC_FLAG_GROUP = 1U << 0,
};

// ---------------------------------------------------------------------------
// The control page: page 0 of a mapping of the event.  The kernel bumps
// `lock` before and after each update of index .. time_zero; a reader
// retries while it changes.  data_head and data_tail are the ring's
// positions (only the low 32 bits count).
struct perf_event_mmap_page {
    u32 version;        // 0
    u32 compat_version; // 0
    u32 lock;
    u32 index;          // counter index + 1 for a user-space read, 0 for none
    s64 offset;         // added to the counter read by user space
    u64 time_enabled;
    u64 time_running;
    union {
        u64 capabilities;
        struct {
            u64 cap_bit0 : 1,             // always 0
                cap_bit0_is_deprecated : 1, // always 1
                cap_user_rdpmc : 1,
                cap_user_time : 1,
                cap_user_time_zero : 1,
                cap_____res : 59;
        };
    };
    u16 pmc_width;
    u16 time_shift;
    u32 time_mult;
    u64 time_offset;
    u64 time_zero;
    u32 size; // 76: the bytes of this header part
    u8 __reserved[118 * 8 + 4];

    u64 data_head; // written by the kernel
    u64 data_tail; // written by the reader (writable mappings)
};
static_assert(__builtin_offsetof(struct perf_event_mmap_page, index) == 12);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, offset) == 16);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, capabilities) == 40);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, pmc_width) == 48);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, time_mult) == 52);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, time_zero) == 64);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, size) == 72);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, __reserved) == 76);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, data_head) == 1024);
static_assert(__builtin_offsetof(struct perf_event_mmap_page, data_tail) == 1032);
static_assert(sizeof(struct perf_event_mmap_page) == 1040);

constexpr u32 PERF_EVENT_MMAP_PAGE_HEADER_SIZE = 76;

// ---------------------------------------------------------------------------
// Every record in the ring starts with this header; size is the whole
// record's, header included, a multiple of 8.
struct perf_event_header {
    u32 type;
    u16 misc;
    u16 size;
};
static_assert(sizeof(struct perf_event_header) == 8);

// header.misc: the CPU mode of a sample in bits 0-2, then flags.
constexpr u16 PERF_RECORD_MISC_CPUMODE_MASK = 7 << 0;
constexpr u16 PERF_RECORD_MISC_CPUMODE_UNKNOWN = 0;
constexpr u16 PERF_RECORD_MISC_KERNEL = 1;
constexpr u16 PERF_RECORD_MISC_USER = 2;
constexpr u16 PERF_RECORD_MISC_HYPERVISOR = 3;
constexpr u16 PERF_RECORD_MISC_GUEST_KERNEL = 4;
constexpr u16 PERF_RECORD_MISC_GUEST_USER = 5;
// Bit 13: an MMAP/MMAP2 of a non-executable mapping, or a COMM at exec.
constexpr u16 PERF_RECORD_MISC_MMAP_DATA = 1 << 13;
constexpr u16 PERF_RECORD_MISC_COMM_EXEC = 1 << 13;
// Bit 14: the sample's IP is the exact instruction.
constexpr u16 PERF_RECORD_MISC_EXACT_IP = 1 << 14;

// Record types.  Bodies, after the header (each ends with the
// sample_id_all trailer when that bit is set, except SAMPLE):
//   MMAP       pid, tid u32; addr, len, pgoff u64; filename (NUL, padded to 8)
//   LOST       id, lost u64
//   COMM       pid, tid u32; comm (NUL, padded to 8)
//   EXIT, FORK pid, ppid, tid, ptid u32; time u64
//   THROTTLE, UNTHROTTLE  time, id, stream_id u64
//   READ       pid, tid u32; the read values
//   SAMPLE     in PERF_SAMPLE_* order: IDENTIFIER, IP, TID (pid, tid),
//              TIME, ADDR, ID, STREAM_ID, CPU (cpu, res), PERIOD, READ,
//              CALLCHAIN (nr, ips), RAW (size u32, data), BRANCH_STACK (nr,
//              entries), REGS_USER (abi, regs), STACK_USER (size, data,
//              dyn_size), WEIGHT, DATA_SRC, TRANSACTION
//   MMAP2      as MMAP to pgoff; maj, min u32; ino, ino_generation u64;
//              prot, flags u32; filename
// The trailer: TID (pid, tid), TIME, ID, STREAM_ID, CPU (cpu, res),
// IDENTIFIER, each only if selected by sample_type.
enum perf_event_type {
    PERF_RECORD_MMAP = 1,
    PERF_RECORD_LOST = 2,
    PERF_RECORD_COMM = 3,
    PERF_RECORD_EXIT = 4,
    PERF_RECORD_THROTTLE = 5,
    PERF_RECORD_UNTHROTTLE = 6,
    PERF_RECORD_FORK = 7,
    PERF_RECORD_READ = 8,
    PERF_RECORD_SAMPLE = 9,
    PERF_RECORD_MMAP2 = 10,
    PERF_RECORD_MAX = 11,
};

// MMAP2's prot and flags words.
constexpr u32 PERF_MMAP2_PROT_READ = 1;
constexpr u32 PERF_MMAP2_PROT_WRITE = 2;
constexpr u32 PERF_MMAP2_PROT_EXEC = 4;
constexpr u32 PERF_MMAP2_MAP_SHARED = 1;
constexpr u32 PERF_MMAP2_MAP_PRIVATE = 2;
constexpr u32 PERF_MMAP2_MAP_DENYWRITE = 0x800;
constexpr u32 PERF_MMAP2_MAP_EXECUTABLE = 0x1000;
constexpr u32 PERF_MMAP2_MAP_LOCKED = 0x2000;
constexpr u32 PERF_MMAP2_MAP_HUGETLB = 0x40000;

// ---------------------------------------------------------------------------
// Call chains: markers in the ip list introduce each section.  Values at or
// above (u64)PERF_CONTEXT_MAX are markers, not addresses.
enum perf_callchain_context : s64 {
    PERF_CONTEXT_HV = -32,
    PERF_CONTEXT_KERNEL = -128,
    PERF_CONTEXT_USER = -512,
    PERF_CONTEXT_GUEST = -2048,
    PERF_CONTEXT_GUEST_KERNEL = -2176,
    PERF_CONTEXT_GUEST_USER = -2560,
    PERF_CONTEXT_MAX = -4095,
};

// Entries of a call chain, markers included.
constexpr unsigned PERF_MAX_STACK_DEPTH = 127;

// One taken branch of a BRANCH_STACK sample (24 bytes).
struct perf_branch_entry {
    u64 from;
    u64 to;
    u64 mispred : 1, // the target was mispredicted
        predicted : 1,  // the target was predicted
        in_tx : 1,      // in a transaction
        abort : 1,      // a transaction abort
        reserved : 60;
};
static_assert(sizeof(struct perf_branch_entry) == 24);

// The DATA_SRC word of a sample: five fields packed into one u64.
union perf_mem_data_src {
    u64 val;
    struct {
        u64 mem_op : 5, // PERF_MEM_OP_*
            mem_lvl : 14,   // PERF_MEM_LVL_*
            mem_snoop : 5,  // PERF_MEM_SNOOP_*
            mem_lock : 2,   // PERF_MEM_LOCK_*
            mem_dtlb : 7,   // PERF_MEM_TLB_*
            mem_rsvd : 31;
    };
};
static_assert(sizeof(union perf_mem_data_src) == 8);

constexpr unsigned PERF_MEM_OP_SHIFT = 0;
constexpr u64 PERF_MEM_OP_NA = 0x1;
constexpr u64 PERF_MEM_OP_LOAD = 0x2;
constexpr u64 PERF_MEM_OP_STORE = 0x4;

constexpr unsigned PERF_MEM_LVL_SHIFT = 5;
constexpr u64 PERF_MEM_LVL_NA = 0x1;
constexpr u64 PERF_MEM_LVL_HIT = 0x2;
constexpr u64 PERF_MEM_LVL_MISS = 0x4;
constexpr u64 PERF_MEM_LVL_L1 = 0x8;
constexpr u64 PERF_MEM_LVL_LFB = 0x10;
constexpr u64 PERF_MEM_LVL_L2 = 0x20;
constexpr u64 PERF_MEM_LVL_L3 = 0x40;
constexpr u64 PERF_MEM_LVL_LOC_RAM = 0x80;
constexpr u64 PERF_MEM_LVL_REM_RAM1 = 0x100;
constexpr u64 PERF_MEM_LVL_REM_CCE1 = 0x400;
constexpr u64 PERF_MEM_LVL_IO = 0x1000;
constexpr u64 PERF_MEM_LVL_UNC = 0x2000;

constexpr unsigned PERF_MEM_SNOOP_SHIFT = 19;
constexpr u64 PERF_MEM_SNOOP_NA = 0x1;
constexpr u64 PERF_MEM_SNOOP_NONE = 0x2;
constexpr u64 PERF_MEM_SNOOP_HIT = 0x4;
constexpr u64 PERF_MEM_SNOOP_MISS = 0x8;
constexpr u64 PERF_MEM_SNOOP_HITM = 0x10;

constexpr unsigned PERF_MEM_LOCK_SHIFT = 24;
constexpr u64 PERF_MEM_LOCK_NA = 0x1;
constexpr u64 PERF_MEM_LOCK_LOCKED = 0x2;

constexpr unsigned PERF_MEM_TLB_SHIFT = 26;
constexpr u64 PERF_MEM_TLB_NA = 0x1;
constexpr u64 PERF_MEM_TLB_HIT = 0x2;
constexpr u64 PERF_MEM_TLB_MISS = 0x4;
constexpr u64 PERF_MEM_TLB_L1 = 0x8;
constexpr u64 PERF_MEM_TLB_L2 = 0x10;

// A field value moved into its place: PERF_MEM_S(LVL, HIT).
#define PERF_MEM_S(a, s) (((u64)PERF_MEM_##a##_##s) << PERF_MEM_##a##_SHIFT)

// The TRANSACTION word: flags in bits 0-7, the abort code in bits 32-63.
constexpr u64 PERF_TXN_ELISION = 1ULL << 0;        // an elided-lock (HLE) abort
constexpr u64 PERF_TXN_TRANSACTION = 1ULL << 1;    // a transaction (RTM) abort
constexpr u64 PERF_TXN_SYNC = 1ULL << 2;           // caused by an instruction
constexpr u64 PERF_TXN_ASYNC = 1ULL << 3;          // not caused by an instruction
constexpr u64 PERF_TXN_RETRY = 1ULL << 4;          // a retry may succeed
constexpr u64 PERF_TXN_CONFLICT = 1ULL << 5;       // a data conflict
constexpr u64 PERF_TXN_CAPACITY_WRITE = 1ULL << 6; // out of write capacity
constexpr u64 PERF_TXN_CAPACITY_READ = 1ULL << 7;  // out of read capacity
constexpr u64 PERF_TXN_MAX = 1ULL << 8;
constexpr u64 PERF_TXN_ABORT_MASK = 0xffffffffULL << 32;
constexpr unsigned PERF_TXN_ABORT_SHIFT = 32;

// ---------------------------------------------------------------------------
// User registers of a REGS_USER sample on x86-32 (bit n of
// sample_regs_user selects register n).  16-23 name the 64-bit registers,
// which do not exist here and are refused.
enum perf_event_x86_regs {
    PERF_REG_X86_AX = 0,
    PERF_REG_X86_BX = 1,
    PERF_REG_X86_CX = 2,
    PERF_REG_X86_DX = 3,
    PERF_REG_X86_SI = 4,
    PERF_REG_X86_DI = 5,
    PERF_REG_X86_BP = 6,
    PERF_REG_X86_SP = 7,
    PERF_REG_X86_IP = 8,
    PERF_REG_X86_FLAGS = 9,
    PERF_REG_X86_CS = 10,
    PERF_REG_X86_SS = 11,
    PERF_REG_X86_DS = 12,
    PERF_REG_X86_ES = 13,
    PERF_REG_X86_FS = 14,
    PERF_REG_X86_GS = 15,
    PERF_REG_X86_R8 = 16,
    PERF_REG_X86_R9 = 17,
    PERF_REG_X86_R10 = 18,
    PERF_REG_X86_R11 = 19,
    PERF_REG_X86_R12 = 20,
    PERF_REG_X86_R13 = 21,
    PERF_REG_X86_R14 = 22,
    PERF_REG_X86_R15 = 23,
    PERF_REG_X86_32_MAX = PERF_REG_X86_GS + 1,
    PERF_REG_X86_64_MAX = PERF_REG_X86_R15 + 1,
};
