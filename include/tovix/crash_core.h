// The crash half of kexec: the reserved crash region, the per-CPU register
// notes and the VMCOREINFO note a capture kernel finds in the dead one's
// memory, and the start of the capture kernel from panic and oops.  The
// interfaces shared with the image loader are in <tovix/kexec.h>.
//
// The note builders and the "crashkernel=" parser are portable (host tests
// run them); they write fixed little-endian 32-bit words, never a host
// record.  The crash path never sleeps and never waits for a lock: it only
// tries kexec_mutex, so a panic during a load does nothing.
#pragma once

#include <tovix/kexec.h>
#include <tovix/types.h>

struct pt_regs;

// ---- note layout
// A note: 12-byte header (name size with NUL, descriptor size, type), the
// name and the descriptor each padded to 4 bytes; a list ends with 12
// zero bytes.
constexpr size_t CRASH_NOTE_HEADER_BYTES = 12;
// The register note's descriptor: the 144-byte i386 process status, with
// the pid and the 17 registers at these offsets.
constexpr unsigned int CRASH_PRSTATUS_PID_OFFSET = 24;
constexpr unsigned int CRASH_PRSTATUS_REGS_OFFSET = 72;
constexpr unsigned int CRASH_PRSTATUS_NREGS = 17;
static_assert(CRASH_PRSTATUS_REGS_OFFSET + 4 * CRASH_PRSTATUS_NREGS + 4 == KEXEC_CORE_NOTE_DESC_BYTES);
static_assert(CRASH_NOTE_HEADER_BYTES + 8 + KEXEC_CORE_NOTE_DESC_BYTES + CRASH_NOTE_HEADER_BYTES == KEXEC_NOTE_BYTES);
static_assert(CRASH_NOTE_HEADER_BYTES + 12 + VMCOREINFO_BYTES + CRASH_NOTE_HEADER_BYTES == VMCOREINFO_NOTE_SIZE);
// vmcoreinfo_append_str formats into a buffer of this size.
constexpr size_t VMCOREINFO_LINE_BYTES = 80;

// Writes one note (header, padded name, padded descriptor) at `buf` and
// returns the byte after it.
u8 *crash_append_note(u8 *buf, u32 type, const char *name, const void *data, size_t data_len);
// Writes the 12-byte end marker.
void crash_final_note(u8 *buf);
// The register note of a CPU ("CORE", type 1) and the end marker:
// KEXEC_NOTE_BYTES at `buf`.  `regs` in note order (ebx, ecx, edx, esi,
// edi, ebp, eax, ds, es, fs, gs, orig_eax, eip, cs, eflags, esp, ss);
// segment registers are masked to 16 bits here.
void crash_build_register_note(u8 *buf, int pid, const u32 regs[CRASH_PRSTATUS_NREGS]);

#if !defined(TOVIX_HOST)
extern "C" {
// Start-up: reserves the region "crashkernel=" asks for (memblock and the
// memory map set up, before the resource tree is filled).
void reserve_crashkernel(void);

// Stops every other CPU with an NMI after running callback(cpu, regs) there.
typedef void (*nmi_shootdown_cb)(int cpu, struct pt_regs *regs);
void nmi_shootdown_cpus(nmi_shootdown_cb callback);
// Set by a hypervisor module: clears the VMCSs loaded on this CPU.
extern void (*crash_vmclear_loaded_vmcss)(void);
}
#endif
