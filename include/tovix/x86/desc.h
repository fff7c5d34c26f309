// Descriptor tables: the per-CPU GDT and the 24-byte stack-canary area.
#pragma once

#include <tovix/types.h>
#include <tovix/percpu.h>
#include <tovix/x86/segment.h>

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

extern "C" {
extern gate_desc idt_table[IDT_ENTRIES];
}
