// The legacy 8259A pair: masking, acknowledging and initialising the two
// chips, and the no-op record for machines without them.
//
// Every port access except the shutdown and the edge/level registers runs
// under `i8259A_lock`, a hard spinlock: the co-kernel masks and
// acknowledges these interrupts from the head domain too.  The masks are
// written from `cached_irq_mask` only; the in-service register is read only
// to tell a spurious interrupt from a real one.
#include <tovix/atomic.h>
#include <tovix/delay.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/init.h>
#include <tovix/oflux.h>
#include <tovix/printk.h>
#include <tovix/syscore_ops.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/hw_irq.h>

extern "C" {
unsigned int cached_irq_mask = 0xffff;
DEFINE_OFLUX_SPINLOCK(i8259A_lock);
int i8259A_auto_eoi;
}

namespace {

// The edge/level registers, kept across suspend.
u8 elcr_saved[2];

__always_inline u8 cached_master() { return (u8)(cached_irq_mask & 0xff); }
__always_inline u8 cached_slave() { return (u8)((cached_irq_mask >> 8) & 0xff); }

// Writes the mask register of the chip that owns irq from the cache.
__always_inline void write_owning_mask(unsigned int irq)
{
    if (irq & 8)
        outb(cached_slave(), PIC_SLAVE_IMR);
    else
        outb(cached_master(), PIC_MASTER_IMR);
}

// The IRQ is in service at its chip: a real interrupt, not a spurious
// one.  Leaves the chip in read-IRR mode.
int i8259A_irq_real(unsigned int irq)
{
    unsigned int irqmask = 1u << irq;
    if (irq < 8) {
        outb(0x0b, PIC_MASTER_CMD);
        int value = inb(PIC_MASTER_CMD) & irqmask;
        outb(0x0a, PIC_MASTER_CMD);
        return value;
    }
    outb(0x0b, PIC_SLAVE_CMD);
    int value = inb(PIC_SLAVE_CMD) & (irqmask >> 8);
    outb(0x0a, PIC_SLAVE_CMD);
    return value;
}

// Initialisation words need a pause after each write.
void outb_pic(unsigned int v, u16 port)
{
    outb((u8)v, port);
    udelay(2);
}

void legacy_pic_noop(void) {}
void legacy_pic_uint_noop(unsigned int) {}
void legacy_pic_int_noop(int) {}
int legacy_pic_irq_pending_noop(unsigned int) { return 0; }

} // namespace

extern "C" {

struct irq_chip i8259A_chip = {
    .name = "XT-PIC",
    .irq_startup = nullptr,
    .irq_shutdown = nullptr,
    .irq_enable = nullptr,
    .irq_disable = disable_8259A_irq,
    .irq_ack = nullptr,
    .irq_mask = disable_8259A_irq,
    .irq_mask_ack = mask_and_ack_8259A,
    .irq_unmask = enable_8259A_irq,
    .irq_eoi = nullptr,
    .irq_set_affinity = nullptr,
    .irq_retrigger = nullptr,
    .irq_set_type = nullptr,
    .irq_set_wake = nullptr,
    .irq_bus_lock = nullptr,
    .irq_bus_sync_unlock = nullptr,
    .irq_move = nullptr,
    .irq_hold = nullptr,
    .irq_release = nullptr,
    .irq_cpu_online = nullptr,
    .irq_cpu_offline = nullptr,
    .irq_suspend = nullptr,
    .irq_resume = nullptr,
    .irq_pm_shutdown = nullptr,
    .irq_calc_mask = nullptr,
    .irq_print_chip = nullptr,
    .irq_request_resources = nullptr,
    .irq_release_resources = nullptr,
    .flags = 0,
};

struct legacy_pic default_legacy_pic = {
    .nr_legacy_irqs = NR_IRQS_LEGACY,
    .chip = &i8259A_chip,
    .mask = mask_8259A_irq,
    .unmask = unmask_8259A_irq,
    .mask_all = mask_8259A,
    .restore_mask = unmask_8259A,
    .init = init_8259A,
    .irq_pending = i8259A_irq_pending,
    .make_irq = make_8259A_irq,
};

struct legacy_pic null_legacy_pic = {
    .nr_legacy_irqs = 0,
    .chip = &dummy_irq_chip,
    .mask = legacy_pic_uint_noop,
    .unmask = legacy_pic_uint_noop,
    .mask_all = legacy_pic_noop,
    .restore_mask = legacy_pic_noop,
    .init = legacy_pic_int_noop,
    .irq_pending = legacy_pic_irq_pending_noop,
    .make_irq = legacy_pic_uint_noop,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;

// The cascade: IRQ 2 carries the slave's interrupts, never its own.
struct irqaction irq2 = {
    .handler = no_action,
    .dev_id = nullptr,
    .percpu_dev_id = nullptr,
    .next = nullptr,
    .thread_fn = nullptr,
    .thread = nullptr,
    .irq = 0,
    .flags = IRQ_REQ_NO_THREAD,
    .thread_flags = 0,
    .thread_mask = 0,
    .name = "cascade",
    .dir = nullptr,
};

// Masking from the root domain also holds the IRQ back in the pipeline, so
// an occurrence already logged is not replayed while the line is masked.
void mask_8259A_irq(unsigned int irq)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&i8259A_lock);
    if (__oflux_root_p())
        __oflux_lock_irq(irq);
    cached_irq_mask |= 1u << irq;
    write_owning_mask(irq);
    __oflux_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void unmask_8259A_irq(unsigned int irq)
{
    unsigned int mask = 1u << irq;
    unsigned long flags = __oflux_spin_lock_irqsave(&i8259A_lock);
    if (cached_irq_mask & mask) {
        cached_irq_mask &= ~mask;
        write_owning_mask(irq);
        if (__oflux_root_p())
            __oflux_unlock_irq(irq);
    }
    __oflux_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void disable_8259A_irq(struct irq_data *data) { mask_8259A_irq(data->irq); }

void enable_8259A_irq(struct irq_data *data) { unmask_8259A_irq(data->irq); }

void mask_8259A(void)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&i8259A_lock);
    outb(0xff, PIC_MASTER_IMR);
    outb(0xff, PIC_SLAVE_IMR);
    __oflux_spin_unlock_irqrestore(&i8259A_lock, flags);
}

void unmask_8259A(void)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&i8259A_lock);
    outb(cached_master(), PIC_MASTER_IMR);
    outb(cached_slave(), PIC_SLAVE_IMR);
    __oflux_spin_unlock_irqrestore(&i8259A_lock, flags);
}

int i8259A_irq_pending(unsigned int irq)
{
    unsigned int mask = 1u << irq;
    int ret;
    unsigned long flags = __oflux_spin_lock_irqsave(&i8259A_lock);
    if (irq < 8)
        ret = inb(PIC_MASTER_CMD) & mask;
    else
        ret = inb(PIC_SLAVE_CMD) & (mask >> 8);
    __oflux_spin_unlock_irqrestore(&i8259A_lock, flags);
    return ret;
}

void make_8259A_irq(unsigned int irq)
{
    disable_irq_nosync(irq);
    io_apic_irqs &= ~(1ul << irq);
    irq_set_chip_and_handler_name(irq, &i8259A_chip, handle_level_irq, i8259A_chip.name);
    enable_irq(irq);
}

namespace {

// The acknowledge holds the chip's lock with hardware interrupts off for
// a few port accesses and nothing in between consults a stage's stall bit,
// so it leaves the stages alone; the other holders stall as usual.
__always_inline unsigned long ack_lock()
{
    unsigned long flags = hard_local_irq_save();
    arch_spin_lock(&i8259A_lock.arch_lock);
    return flags;
}

__always_inline void ack_unlock(unsigned long flags)
{
    arch_spin_unlock(&i8259A_lock.arch_lock);
    hard_local_irq_restore(flags);
}

// Out of the acknowledge's way: it is rare.  printk must not unstall the
// root stage (and so replay its log with hardware interrupts on) under the
// lock, so the root stage stays stalled around it.
noinline void spurious_8259A_irq(unsigned int irq)
{
    static int spurious_irq_mask;
    int irqmask = 1 << irq;
    if (!(spurious_irq_mask & irqmask)) {
        unsigned long stalled = oflux_test_and_stall_root();
        printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
        __oflux_restore_root_nosync(stalled ? 0 : X86_EFLAGS_IF_BIT);
        spurious_irq_mask |= irqmask;
    }
    atomic_inc(&irq_err_count);
}

} // namespace

// The acknowledge, run by the pipeline when the interrupt arrives.  The
// line is masked and then given a specific EOI, so that another IRQ of
// lower priority can come in while the handler waits in the log.  An IRQ
// that is masked already yet arrives was not raised by the device if it is
// not in service: the chip's spurious IRQ 7 (or 15).  It is counted,
// reported once, and acknowledged all the same.
void mask_and_ack_8259A(struct irq_data *data)
{
    unsigned int irq = data->irq;
    unsigned int irqmask = 1u << irq;
    unsigned long flags = ack_lock();

    if (cached_irq_mask & irqmask) {
        if (!i8259A_irq_real(irq))
            spurious_8259A_irq(irq);
    } else if (irq == 0) {
        // The timer: one specific EOI, the line stays unmasked.
        outb(0x60, PIC_MASTER_CMD);
        ack_unlock(flags);
        return;
    } else {
        cached_irq_mask |= irqmask;
    }

    if (irq & 8) {
        inb(PIC_SLAVE_IMR); // a dummy read, as the chip wants
        outb(cached_slave(), PIC_SLAVE_IMR);
        outb((u8)(0x60 + (irq & 7)), PIC_SLAVE_CMD);
        outb((u8)(0x60 + PIC_CASCADE_IR), PIC_MASTER_CMD);
    } else {
        inb(PIC_MASTER_IMR);
        outb(cached_master(), PIC_MASTER_IMR);
        outb((u8)(0x60 + irq), PIC_MASTER_CMD);
    }
    ack_unlock(flags);
}

void init_8259A(int auto_eoi)
{
    i8259A_auto_eoi = auto_eoi;
    unsigned long flags = __oflux_spin_lock_irqsave(&i8259A_lock);

    // A master whose mask register does not keep what is written to it is
    // no 8259: run on the no-op record for good.
    outb(0xff, PIC_SLAVE_IMR);
    outb(0xfb, PIC_MASTER_IMR);
    if (inb(PIC_MASTER_IMR) != 0xfb) {
        printk(KERN_INFO "Using NULL legacy PIC\n");
        legacy_pic = &null_legacy_pic;
        __oflux_spin_unlock_irqrestore(&i8259A_lock, flags);
        return;
    }
    outb(0xff, PIC_MASTER_IMR);

    // Master: ICW1 edge/cascade/ICW4, IRQ 0-7 on vectors 0x30-0x37, the
    // slave on input 2, then the EOI mode.
    outb_pic(0x11, PIC_MASTER_CMD);
    outb_pic(0x30, PIC_MASTER_IMR);
    outb_pic(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);
    outb_pic(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);
    // Slave: IRQ 8-15 on vectors 0x38-0x3f, identity 2, always normal EOI.
    outb_pic(0x11, PIC_SLAVE_CMD);
    outb_pic(0x38, PIC_SLAVE_IMR);
    outb_pic(PIC_CASCADE_IR, PIC_SLAVE_IMR);
    outb_pic(0x01, PIC_SLAVE_IMR);

    // In auto-EOI mode the chip ends each interrupt itself.
    i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

    udelay(100);
    outb(cached_master(), PIC_MASTER_IMR);
    outb(cached_slave(), PIC_SLAVE_IMR);
    __oflux_spin_unlock_irqrestore(&i8259A_lock, flags);
}

// IRQs 0, 1, 2, 8 and 13 are never level-triggered.
int i8259A_suspend(void)
{
    elcr_saved[0] = inb(PIC_ELCR1) & 0xf8;
    elcr_saved[1] = inb(PIC_ELCR2) & 0xde;
    return 0;
}

void i8259A_resume(void)
{
    init_8259A(i8259A_auto_eoi);
    outb(elcr_saved[0], PIC_ELCR1);
    outb(elcr_saved[1], PIC_ELCR2);
}

void i8259A_shutdown(void)
{
    outb(0xff, PIC_MASTER_IMR);
    outb(0xff, PIC_SLAVE_IMR);
}

// The chips keep their masks across a shutdown's last steps only if
// nothing else touches them: they go last and come back first.
struct syscore_ops i8259_syscore_ops = {{}, i8259A_suspend, i8259A_resume, i8259A_shutdown};

int i8259A_init_ops(void)
{
    if (legacy_pic == &default_legacy_pic)
        register_syscore_ops(&i8259_syscore_ops);
    return 0;
}

void init_ISA_irqs(void)
{
    struct irq_chip *chip = legacy_pic->chip;
    legacy_pic->init(0);
    for (int i = 0; i < nr_legacy_irqs(); i++)
        irq_set_chip_and_handler_name((unsigned int)i, chip, handle_level_irq, chip->name);
}

} // extern "C"

device_initcall(i8259A_init_ops);
