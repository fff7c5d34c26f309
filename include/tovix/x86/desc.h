// Descriptor tables: the per-CPU GDT, the 24-byte stack-canary area, and
// the interrupt descriptor table with its gates.
//
// The IDT is written once on the boot CPU: the early gates, then
// trap_init, after which the processor reads it only through a read-only
// alias (idt_descr's base).  Later gates (the interrupt vectors) are
// written through idt_table, the ordinary writable address.
#pragma once

#include <tovix/types.h>
#include <tovix/percpu.h>
#include <tovix/x86/segment.h>
#include <uapi/tovix/ldt.h>

struct desc_struct {
    u32 a, b;
};

struct gdt_page {
    desc_struct gdt[GDT_ENTRIES];
} __aligned(4096);

struct gate_desc {
    u32 a, b;
};

// Compiled code reads the canary as %gs:20; GS covers these 24 bytes.
struct stack_canary {
    char __pad[20];
    unsigned long canary;
};
static_assert(sizeof(stack_canary) == 24 || sizeof(long) != 4);

DECLARE_PER_CPU(struct gdt_page, gdt_page);
DECLARE_PER_CPU(struct stack_canary, stack_canary);

// The operand of lidt/lgdt.
struct desc_ptr {
    unsigned short size;
    unsigned long address;
} __attribute__((packed));

// Gate type bytes (bits 8-15 of a gate's high word).
enum gate_type : u8 {
    GATE_INTERRUPT = 0x8e,      // present, privilege 0, 32-bit interrupt gate
    GATE_INTERRUPT_USER = 0xee, // the same, reachable by int from user mode
    GATE_TRAP_USER = 0xef,      // privilege-3 trap gate: IF stays as it was
    GATE_TASK = 0x85,           // present, privilege 0, task gate
};

// A descriptor type for a system segment: an available 32-bit TSS.
#define DESC_TSS 0x89

// A gate to handler addr through the kernel code segment, or a task gate
// to a TSS selector (addr then unused).
static constexpr gate_desc pack_gate(unsigned long addr, u8 type, u16 seg)
{
    if ((type & 0x1f) == (GATE_TASK & 0x1f))
        return gate_desc{(u32)seg << 16, (u32)type << 8};
    return gate_desc{((u32)seg << 16) | (u32)(addr & 0xffff), (u32)(addr & 0xffff0000) | ((u32)type << 8)};
}

// The handler address of an interrupt or trap gate.
static constexpr unsigned long gate_offset(gate_desc g) { return (g.a & 0xffff) | (g.b & 0xffff0000); }
static constexpr u16 gate_segment(gate_desc g) { return (u16)(g.a >> 16); }
static constexpr u8 gate_type_of(gate_desc g) { return (u8)(g.b >> 8); }

// A byte-granular system segment descriptor (TSS) at base with limit.
static constexpr desc_struct pack_tss_desc(unsigned long base, unsigned long limit)
{
    return desc_struct{(u32)((base & 0xffff) << 16) | (u32)(limit & 0xffff),
                       (u32)(base & 0xff000000) | (u32)(limit & 0xf0000) | ((u32)DESC_TSS << 8) |
                           (u32)((base >> 16) & 0xff)};
}

static constexpr unsigned long get_desc_base(const desc_struct &d)
{
    return (d.a >> 16) | ((d.b & 0xff) << 16) | (d.b & 0xff000000);
}

// A program's segment description and the user segment descriptor it
// stands for (always S = 1, privilege 3, L = 0).  An empty description,
// the one get_thread_area gives for an unused slot, stands for the null
// descriptor.
static constexpr bool LDT_empty(const struct user_desc *info)
{
    return info->base_addr == 0 && info->limit == 0 && info->contents == 0 && info->read_exec_only == 1 &&
           info->seg_32bit == 0 && info->limit_in_pages == 0 && info->seg_not_present == 1 &&
           info->useable == 0;
}

static constexpr desc_struct fill_ldt(const struct user_desc *info)
{
    u32 type = ((u32)!info->read_exec_only << 1) | ((u32)info->contents << 2);
    u32 a = ((info->base_addr & 0xffff) << 16) | (info->limit & 0xffff);
    u32 b = (info->base_addr & 0xff000000) | ((info->base_addr >> 16) & 0xff) | (info->limit & 0xf0000) |
            (type << 8) | (1u << 12) /* S */ | (3u << 13) /* DPL */ | ((u32)!info->seg_not_present << 15) |
            ((u32)info->useable << 20) | ((u32)info->seg_32bit << 22) | ((u32)info->limit_in_pages << 23);
    return desc_struct{a, b};
}

static constexpr struct user_desc fill_user_desc(int idx, const desc_struct &desc)
{
    struct user_desc info{};
    info.entry_number = (unsigned int)idx;
    info.base_addr = (unsigned int)get_desc_base(desc);
    info.limit = (desc.a & 0xffff) | (desc.b & 0xf0000);
    info.seg_32bit = (desc.b >> 22) & 1;
    info.contents = (desc.b >> 10) & 3;
    info.read_exec_only = !((desc.b >> 9) & 1);
    info.limit_in_pages = (desc.b >> 23) & 1;
    info.seg_not_present = !((desc.b >> 15) & 1);
    info.useable = (desc.b >> 20) & 1;
    return info;
}

// Rewrites a descriptor's base, keeping its limit and attributes.
static constexpr void set_desc_base(desc_struct *d, unsigned long base)
{
    d->a = (u32)((base << 16) | (d->a & 0xffff));
    d->b = (u32)((base & 0xff000000) | (d->b & 0x00ffff00) | ((base >> 16) & 0xff));
}
// Rewrites a byte-granular limit (at most 20 bits), keeping the rest.
static constexpr void set_desc_limit(desc_struct *d, unsigned long limit)
{
    d->a = (d->a & 0xffff0000u) | (u32)(limit & 0xffff);
    d->b = (d->b & 0xfff0ffffu) | (u32)(limit & 0xf0000);
}

extern "C" {
extern gate_desc idt_table[IDT_ENTRIES];
// lidt's operand: idt_table until trap_init ends, its read-only alias after.
extern struct desc_ptr idt_descr;

// Interrupt gates for vector n.  alloc_intr_gate also claims n in
// used_vectors and refuses (BUG) a vector claimed twice.
void set_intr_gate(unsigned int n, const void *addr);
void alloc_intr_gate(unsigned int n, const void *addr);
// Privilege-3 interrupt gate, privilege-3 trap gate, task gate.
void set_system_intr_gate(unsigned int n, const void *addr);
void set_system_trap_gate(unsigned int n, const void *addr);
void set_task_gate(unsigned int n, unsigned int gdt_entry);
// Writes a system descriptor (TSS) into entry of cpu's GDT.
void __set_tss_desc(unsigned int cpu, unsigned int entry, const void *addr);
}

static inline void load_idt(const struct desc_ptr *dtr) { __asm__ __volatile__("lidt %0" ::"m"(*dtr)); }
static inline void store_idt(struct desc_ptr *dtr) { __asm__ __volatile__("sidt %0" : "=m"(*dtr)); }
static inline void store_gdt(struct desc_ptr *dtr) { __asm__ __volatile__("sgdt %0" : "=m"(*dtr)); }
static inline void load_tr_desc() { __asm__ __volatile__("ltr %w0" ::"q"(GDT_ENTRY_TSS * 8)); }
static inline unsigned long store_tr()
{
    unsigned long tr = 0;
    __asm__ __volatile__("str %w0" : "+q"(tr));
    return tr;
}
