// The x86 interrupt vector space.  Shared by assembly and C++: #defines only.
//
//   0x00 - 0x1f  processor exceptions
//   0x20         IRQ-move clean-up (pipeline IRQ 32 on every CPU)
//   0x21 - ...   device vectors, handed out in steps of 16
//   0x30 - 0x3f  the legacy IRQs 0-15 through the 8259s (CPU 0)
//   0xee - 0xff  system vectors of the local APIC; each is pipeline IRQ
//                2304 + vector - 0xee on every CPU
#pragma once

#define NR_VECTORS 256
#define FIRST_EXTERNAL_VECTOR 0x20
#define NR_EXTERNAL_VECTORS (NR_VECTORS - FIRST_EXTERNAL_VECTOR)

#define IRQ_MOVE_CLEANUP_VECTOR FIRST_EXTERNAL_VECTOR
#define IRQ_MOVE_CLEANUP_IRQ 32

// Legacy IRQ i arrives on vector ISA_IRQ_VECTOR(i).
#define IRQ0_VECTOR 0x30
#define ISA_IRQ_VECTOR(irq) (IRQ0_VECTOR + (irq))

// The system vectors.
#define OFLUX_RESCHEDULE_VECTOR 0xee
#define LOCAL_TIMER_VECTOR 0xef
#define OFLUX_HRTIMER_VECTOR 0xf0
#define OFLUX_CRITICAL_VECTOR 0xf1
#define POSTED_INTR_VECTOR 0xf2
#define HYPERVISOR_CALLBACK_VECTOR 0xf3
#define IRQ_WORK_VECTOR 0xf6
#define X86_PLATFORM_IPI_VECTOR 0xf7
#define REBOOT_VECTOR 0xf8
#define THRESHOLD_APIC_VECTOR 0xf9
#define THERMAL_APIC_VECTOR 0xfa
#define CALL_FUNCTION_SINGLE_VECTOR 0xfb
#define CALL_FUNCTION_VECTOR 0xfc
#define RESCHEDULE_VECTOR 0xfd
#define ERROR_APIC_VECTOR 0xfe
#define SPURIOUS_APIC_VECTOR 0xff

// A system vector's pipeline IRQ is the vector plus this.
#define SYSTEM_VECTOR_IRQ_OFFSET 2066

// Entries of vector_irq that name no IRQ: never assigned, and assigned but
// re-raised on another CPU while this one went offline (to be forgotten at
// its next arrival).
#define VECTOR_UNDEFINED (-1)
#define VECTOR_RETRIGGERED (-2)
