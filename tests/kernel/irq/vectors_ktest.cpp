// The x86 vector space and the root domain's interrupt entry: the vector
// tables and reserved system vectors after start-up, do_IRQ, the per-CPU
// interrupt stacks, the platform IPI and the statistics.
#include <tovix/ktest.h>
#include <tovix/cpumask.h>
#include <tovix/hardirq.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/oflux.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/string.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/segment.h>

namespace {

// Interrupts in the processor stay off unless a case turns them on; the
// root stage comes back as it was.
class vectors_env {
public:
    vectors_env()
    {
        hard_flags_ = hard_local_irq_save();
        root_stalled_ = oflux_test_root();
    }
    ~vectors_env()
    {
        hard_local_irq_disable();
        __oflux_restore_root_nosync(root_stalled_ ? 0 : X86_EFLAGS_IF_BIT);
        hard_local_irq_restore(hard_flags_);
    }

private:
    unsigned long hard_flags_, root_stalled_;
};

int *vector_entry(unsigned int cpu, unsigned int vector) { return &per_cpu(vector_irq, cpu)[vector]; }

__always_inline unsigned long stack_block_of(unsigned long sp) { return sp & ~(unsigned long)(IRQ_STACK_SIZE - 1); }

__always_inline unsigned long current_sp()
{
    unsigned long sp;
    __asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
    return sp;
}

// ---- The vector tables after start-up.

void system_vectors_on_every_cpu(ktest *t)
{
    const struct {
        unsigned int vector;
        int irq;
    } fixed[] = {
        {0xfd, 2319}, {0xfc, 2318}, {0xfb, 2317}, {0x20, 32},   {0xf8, 2314}, {0xee, 2304},
        {0xf1, 2307}, {0xfa, 2316}, {0xf9, 2315}, {0xef, 2305}, {0xf7, 2313}, {0xf2, 2308},
        {0xff, 2321}, {0xfe, 2320}, {0xf0, 2306}, {0xf6, 2312},
    };
    unsigned int cpu, ncpus = 0;
    for_each_possible_cpu(cpu) {
        ncpus++;
        for (const auto &f : fixed) {
            KT_EXPECT_EQ(t, *vector_entry(cpu, f.vector), f.irq);
            KT_EXPECT(t, test_bit(f.vector, used_vectors));
        }
        // Neither the hypervisor's vector nor the device range is taken.
        KT_EXPECT_EQ(t, *vector_entry(cpu, 0xf3), VECTOR_UNDEFINED);
        KT_EXPECT(t, !test_bit(0xf3, used_vectors));
        KT_EXPECT_EQ(t, *vector_entry(cpu, 0x21), VECTOR_UNDEFINED);
        KT_EXPECT_EQ(t, *vector_entry(cpu, 0x80), VECTOR_UNDEFINED);
        // The legacy IRQs arrive on the boot CPU; once the I/O APIC routes
        // one, on every online CPU of its vector's domain as well.
        for (int irq = 0; irq < 16; irq++) {
            struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
            bool routed_here = cfg && cfg->vector == ISA_IRQ_VECTOR(irq) && cpu_online(cpu) &&
                               cpumask_test_cpu(cpu, &cfg->domain);
            int want = (cpu == 0 || routed_here) && irq < nr_legacy_irqs() ? irq : VECTOR_UNDEFINED;
            KT_EXPECT_EQ(t, *vector_entry(cpu, ISA_IRQ_VECTOR(irq)), want);
        }
    }
    KT_EXPECT_EQ(t, ncpus, cpumask_weight(cpu_possible_mask));
    KT_EXPECT_EQ(t, first_system_vector, 0xee);
    KT_EXPECT(t, vector_used_by_percpu_irq(0xef));
    KT_EXPECT(t, !vector_used_by_percpu_irq(0x80));
    // The cascade is installed on IRQ 2 unless the ACPI tables describe
    // an I/O APIC, which then takes the legacy IRQs.
    KT_EXPECT_EQ(t, irq_to_desc(2)->action == &irq2, !acpi_ioapic);
}

// A new system vector reaches every possible CPU and lowers the mark.
void alloc_system_vector_everywhere(ktest *t)
{
    constexpr int vector = 0xe0;
    unsigned int cpu;
    int saved_first = first_system_vector;
    KT_EXPECT(t, !test_bit(vector, used_vectors));
    alloc_system_vector(vector);
    for_each_possible_cpu(cpu) {
        KT_EXPECT_EQ(t, *vector_entry(cpu, vector), vector + 2066);
        *vector_entry(cpu, vector) = VECTOR_UNDEFINED;
    }
    KT_EXPECT(t, test_bit(vector, used_vectors));
    KT_EXPECT_EQ(t, first_system_vector, vector);
    clear_bit(vector, used_vectors);
    first_system_vector = saved_first;
}

// ---- The interrupt stacks.

void irq_stacks_made_once(ktest *t)
{
    struct irq_stack *hard = this_cpu_read(hardirq_stack), *soft = this_cpu_read(softirq_stack);
    KT_EXPECT(t, hard && soft && hard != soft);
    KT_EXPECT_EQ(t, (unsigned long)hard % IRQ_STACK_SIZE, 0ul);
    KT_EXPECT_EQ(t, (unsigned long)soft % IRQ_STACK_SIZE, 0ul);
    KT_EXPECT_EQ(t, hard->stack[0], 0ul);
    KT_EXPECT_EQ(t, soft->stack[0], 0ul);
    irq_ctx_init(raw_smp_processor_id());
    KT_EXPECT(t, this_cpu_read(hardirq_stack) == hard);
    KT_EXPECT(t, this_cpu_read(softirq_stack) == soft);
}

// What the flow handler saw of its stack, at each nesting level.
struct stack_seen {
    unsigned long block;
    unsigned long saved_sp;
};
stack_seen seen[2];
int depth, nseen;
struct pt_regs *nested_regs;

void probe_flow(unsigned int irq, struct irq_desc *)
{
    struct irq_stack *hard = this_cpu_read(hardirq_stack);
    int d = depth++;
    if (nseen < 2)
        seen[nseen++] = {stack_block_of(current_sp()), hard->stack[0]};
    if (d == 0 && nested_regs)
        handle_irq(irq, nested_regs);
    depth--;
}

// Kernel frames move to the hard-interrupt stack, leaving the interrupted
// stack pointer in its first word; a handler already there stays; user
// frames need no move.
void flow_handler_on_hardirq_stack(ktest *t)
{
    vectors_env env;
    struct irq_desc *desc = irq_to_desc(3);
    irq_flow_handler_t saved = desc->handle_irq;
    desc->handle_irq = probe_flow;
    unsigned long hard = (unsigned long)this_cpu_read(hardirq_stack);
    unsigned long here = stack_block_of(current_sp());

    struct pt_regs kregs = {}, uregs = {};
    kregs.cs = __KERNEL_CS;
    uregs.cs = __USER_CS;

    nseen = depth = 0;
    nested_regs = &kregs;
    KT_EXPECT(t, handle_irq(3, &kregs));
    KT_EXPECT_EQ(t, nseen, 2);
    KT_EXPECT_EQ(t, seen[0].block, hard);
    KT_EXPECT_EQ(t, stack_block_of(seen[0].saved_sp), here);
    KT_EXPECT_EQ(t, seen[1].block, hard);                 // no second switch
    KT_EXPECT_EQ(t, seen[1].saved_sp, seen[0].saved_sp); // nor a second save
    KT_EXPECT_EQ(t, this_cpu_read(hardirq_stack)->stack[0], 0ul);

    nseen = 0;
    nested_regs = nullptr;
    KT_EXPECT(t, handle_irq(3, &uregs));
    KT_EXPECT_EQ(t, nseen, 1);
    KT_EXPECT_EQ(t, seen[0].block, here);

    desc->handle_irq = saved;
    KT_EXPECT(t, !handle_irq((unsigned int)nr_irqs + 5, &kregs));
}

unsigned long tasklet_block, tasklet_saved_sp;

void probe_tasklet(unsigned long)
{
    tasklet_block = stack_block_of(current_sp());
    tasklet_saved_sp = this_cpu_read(softirq_stack)->stack[0];
}

void softirqs_on_softirq_stack(ktest *t)
{
    vectors_env env;
    static DECLARE_TASKLET(probe, probe_tasklet, 0);
    unsigned long here = stack_block_of(current_sp());
    tasklet_block = 0;
    local_irq_disable();
    tasklet_schedule(&probe);
    do_softirq();
    KT_EXPECT_EQ(t, tasklet_block, (unsigned long)this_cpu_read(softirq_stack));
    KT_EXPECT_EQ(t, stack_block_of(tasklet_saved_sp), here);
    KT_EXPECT_EQ(t, this_cpu_read(softirq_stack)->stack[0], 0ul);
}

// ---- do_IRQ.

void count_flow(unsigned int, struct irq_desc *) { nseen++; }

int nmoved;
struct irq_data *moved_data;
void record_move(struct irq_data *data)
{
    nmoved++;
    moved_data = data;
}

// The IRQ of the frame's vector runs its flow handler, after a pending
// affinity change; a vector without a handler is reported, one marked
// re-raised elsewhere is forgotten.
void do_irq_runs_the_vector_irq(ktest *t)
{
    vectors_env env;
    struct irq_desc *desc = irq_to_desc(3);
    irq_flow_handler_t saved_flow = desc->handle_irq;
    struct irq_chip *saved_chip = desc->irq_data.chip;
    struct irq_chip moving = *saved_chip;
    moving.irq_move = record_move;
    desc->handle_irq = count_flow;
    desc->irq_data.chip = &moving;

    struct pt_regs regs = {};
    regs.cs = __KERNEL_CS;
    regs.orig_ax = ~(unsigned long)ISA_IRQ_VECTOR(3);
    nseen = nmoved = 0;
    local_irq_disable();
    struct pt_regs *before = get_irq_regs();
    KT_EXPECT_EQ(t, do_IRQ(&regs), 1u);
    KT_EXPECT_EQ(t, nseen, 1);
    KT_EXPECT_EQ(t, nmoved, 1);
    KT_EXPECT(t, moved_data == &desc->irq_data);
    KT_EXPECT(t, get_irq_regs() == before);
    KT_EXPECT_EQ(t, hardirq_count(), 0u);
    desc->handle_irq = saved_flow;
    desc->irq_data.chip = saved_chip;

    int *entry = vector_entry(raw_smp_processor_id(), 0x80);
    regs.orig_ax = ~0x80ul;
    ktest_capture_begin();
    do_IRQ(&regs);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "do_IRQ: 0.128 No irq handler for vector (irq -1)") != nullptr);
    KT_EXPECT_EQ(t, *entry, VECTOR_UNDEFINED);

    *entry = VECTOR_RETRIGGERED;
    ktest_capture_begin();
    do_IRQ(&regs);
    out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "No irq handler") == nullptr);
    KT_EXPECT_EQ(t, *entry, VECTOR_UNDEFINED);
}

// ---- System-vector handlers and statistics.

int ncallbacks;
void count_callback() { ncallbacks++; }

// The platform IPI is counted and passed on; it enters the statistics only
// while a callback is set, and the posted-interrupt IPI never.
void platform_ipi_counts(ktest *t)
{
    vectors_env env;
    unsigned int cpu = raw_smp_processor_id();
    irq_cpustat_t *s = &per_cpu(irq_stat, cpu);
    struct pt_regs regs = {};
    regs.cs = __KERNEL_CS;
    local_irq_disable();

    unsigned int plt = s->x86_platform_ipis, hvq = s->hvq_posted_intr_ipis;
    u64 sum = arch_irq_stat_cpu(cpu);
    smp_x86_platform_ipi(&regs);
    smp_hvq_posted_intr_ipi(&regs);
    KT_EXPECT_EQ(t, s->x86_platform_ipis, plt + 1);
    KT_EXPECT_EQ(t, s->hvq_posted_intr_ipis, hvq + 1);
    KT_EXPECT_EQ(t, arch_irq_stat_cpu(cpu), sum);

    ncallbacks = 0;
    x86_platform_ipi_callback = count_callback;
    smp_trace_x86_platform_ipi(&regs);
    KT_EXPECT_EQ(t, ncallbacks, 1);
    KT_EXPECT_EQ(t, arch_irq_stat_cpu(cpu), sum + plt + 2);
    x86_platform_ipi_callback = nullptr;

    s->apic_timer_irqs += 3;
    s->irq_hv_callback_count += 5; // not the architecture's to count
    KT_EXPECT_EQ(t, arch_irq_stat_cpu(cpu), sum + 3);
    s->apic_timer_irqs -= 3;
    s->irq_hv_callback_count -= 5;
    KT_EXPECT_EQ(t, arch_irq_stat(), (u64)atomic_read(&irq_err_count));
}

void bad_irq_is_reported(ktest *t)
{
    ktest_capture_begin();
    ack_bad_irq(0x4d);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "unexpected IRQ trap at vector 4d") != nullptr);
}

} // namespace

KTEST_SUITE(vectors,
            KTEST_CASE(system_vectors_on_every_cpu),
            KTEST_CASE(alloc_system_vector_everywhere),
            KTEST_CASE(irq_stacks_made_once),
            KTEST_CASE(flow_handler_on_hardirq_stack),
            KTEST_CASE(softirqs_on_softirq_stack),
            KTEST_CASE(do_irq_runs_the_vector_irq),
            KTEST_CASE(platform_ipi_counts),
            KTEST_CASE(bad_irq_is_reported));
