// The crash half of kexec: the reserved crash region, the per-CPU register
// notes and the VMCOREINFO note a capture kernel finds in the dead one's
// memory, and the start of the capture kernel from panic and oops.
//
// The note builders and the "crashkernel=" parser are portable (host tests
// run them); they write fixed little-endian 32-bit words, never a host
// record.  The crash path itself never sleeps and never waits for a lock:
// it only tries kexec_mutex, so a panic during a load does nothing.
#pragma once

#include <tovix/types.h>

struct pt_regs;
struct task_struct;
struct resource;

// ---- note layout
// A note: 12-byte header (name size with NUL, descriptor size, type), the
// name and the descriptor each padded to 4 bytes; a list ends with 12
// zero bytes.
constexpr size_t CRASH_NOTE_HEADER_BYTES = 12;
// The register note: "CORE", type 1, the 144-byte i386 process status.
constexpr unsigned int CRASH_PRSTATUS_BYTES = 144;
constexpr unsigned int CRASH_PRSTATUS_PID_OFFSET = 24;
constexpr unsigned int CRASH_PRSTATUS_REGS_OFFSET = 72;
constexpr unsigned int CRASH_PRSTATUS_NREGS = 17;
// Note plus end marker: the size of each CPU's crash_notes buffer (176).
constexpr size_t CRASH_CORE_NOTE_BYTES = CRASH_NOTE_HEADER_BYTES + 8 + CRASH_PRSTATUS_BYTES + CRASH_NOTE_HEADER_BYTES;
static_assert(CRASH_CORE_NOTE_BYTES == 176);

constexpr size_t VMCOREINFO_BYTES = 4096;
// "VMCOREINFO" note with its whole data buffer and the end marker (4132).
constexpr size_t VMCOREINFO_NOTE_SIZE = CRASH_NOTE_HEADER_BYTES + 12 + VMCOREINFO_BYTES + CRASH_NOTE_HEADER_BYTES;
static_assert(VMCOREINFO_NOTE_SIZE == 4132);
constexpr size_t VMCOREINFO_LINE_BYTES = 80;

// Writes one note (header, padded name, padded descriptor) at `buf` and
// returns the byte after it.
u8 *crash_append_note(u8 *buf, u32 type, const char *name, const void *data, size_t data_len);
// Writes the 12-byte end marker.
void crash_final_note(u8 *buf);
// The register note of a CPU: pid and the 17 registers in note order (ebx,
// ecx, edx, esi, edi, ebp, eax, ds, es, fs, gs, orig_eax, eip, cs, eflags,
// esp, ss), segment registers already masked; then the end marker.
// Writes CRASH_CORE_NOTE_BYTES.
void crash_build_register_note(u8 *buf, int pid, const u32 regs[CRASH_PRSTATUS_NREGS]);

// ---- "crashkernel="
// 0 with size (and base, 0 when none) filled in, or -EINVAL when the
// option is absent or malformed (the reason printed at warning level).
int parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
                      unsigned long long *crash_base);
int parse_crashkernel_high(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
                           unsigned long long *crash_base);
int parse_crashkernel_low(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
                          unsigned long long *crash_base);

#if !defined(TOVIX_HOST)
extern "C" {
// "Crash kernel": busy memory, start and end 0 until reserved.
extern struct resource crashk_res;

// Each possible CPU's CRASH_CORE_NOTE_BYTES note buffer (drivers/base/cpu).
// Writes the register note of `cpu` into its buffer; CPUs out of range
// and a missing buffer are ignored.
void crash_save_cpu(struct pt_regs *regs, int cpu);

extern u8 vmcoreinfo_data[VMCOREINFO_BYTES];
extern size_t vmcoreinfo_size;
extern size_t vmcoreinfo_max_size;
extern u32 vmcoreinfo_note[VMCOREINFO_NOTE_SIZE / 4];
__attribute__((format(printf, 1, 2))) void vmcoreinfo_append_str(const char *fmt, ...);
void crash_save_vmcoreinfo(void);
unsigned long paddr_vmcoreinfo_note(void);
// The architecture's lines ("CONFIG_X86_PAE=y").
void arch_crash_save_vmcoreinfo(void);

// Starts the capture kernel if one is loaded; otherwise returns.
void crash_kexec(struct pt_regs *regs);
// Whether an oops of `task` must start the capture kernel.
bool kexec_should_crash(struct task_struct *task);

// Size of the crash region (0 when none); shrinking it gives the pages
// above the new end back: 0, -EINVAL (growing), -ENOENT (an image is
// loaded) or -ENOMEM.
size_t crash_get_memory_size(void);
int crash_shrink_memory(unsigned long new_size);
void crash_map_reserved_pages(void);
void crash_unmap_reserved_pages(void);

// Start-up: reserves the region "crashkernel=" asks for (after the memory
// map and memblock are set up).
void reserve_crashkernel(void);

// Stops every other CPU with an NMI after running callback(cpu, regs) there.
typedef void (*nmi_shootdown_cb)(int cpu, struct pt_regs *regs);
void nmi_shootdown_cpus(nmi_shootdown_cb callback);
// Exported for a hypervisor module: clears the VMCSs loaded on this CPU.
extern void (*crash_vmclear_loaded_vmcss)(void);
}
#endif
