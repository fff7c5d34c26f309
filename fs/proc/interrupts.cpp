// /proc/interrupts: one line per interrupt number with its count on each
// online CPU, its chip, flow and handlers, then the architecture's rows.
#include <tovix/cpumask.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/irqnr.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/spinlock.h>
#include <tovix/x86/hw_irq.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Width of the number column: at least 3, one more per decimal digit of
// the number of interrupts beyond that.
int irq_prec(void)
{
    int prec = 3;
    for (int j = 1000; prec < 10 && j <= nr_irqs; ++prec)
        j *= 10;
    return prec;
}

} // namespace

// One row per call; tests read a row without a mounted /proc.
extern "C" int show_interrupts(struct seq_file *p, void *v)
{
    int i = static_cast<int>(*static_cast<loff_t *>(v));
    int j;
    int prec = irq_prec();

    if (i > nr_irqs)
        return 0;
    if (i == nr_irqs)
        return arch_show_interrupts(p, prec);

    if (i == 0) {
        seq_printf(p, "%*s", prec + 8, "");
        for_each_online_cpu(j)
            seq_printf(p, "CPU%-8d", j);
        seq_putc(p, '\n');
    }

    struct irq_desc *desc = irq_to_desc(static_cast<unsigned int>(i));
    if (!desc)
        return 0;

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    unsigned int any_count = 0;
    for_each_online_cpu(j)
        any_count |= kstat_irqs_cpu(static_cast<unsigned int>(i), j);
    struct irqaction *action = desc->action;
    if (!action && !any_count)
        goto out;

    seq_printf(p, "%*d: ", prec, i);
    for_each_online_cpu(j)
        seq_printf(p, "%10u ", kstat_irqs_cpu(static_cast<unsigned int>(i), j));

    if (desc->irq_data.chip) {
        if (desc->irq_data.chip->irq_print_chip)
            desc->irq_data.chip->irq_print_chip(&desc->irq_data, p);
        else if (desc->irq_data.chip->name)
            seq_printf(p, " %8s", desc->irq_data.chip->name);
        else
            seq_printf(p, " %8s", "-");
    } else {
        seq_printf(p, " %8s", "None");
    }
    if (desc->irq_data.domain)
        seq_printf(p, " %*d", prec, static_cast<int>(desc->irq_data.hwirq));
    if (desc->name)
        seq_printf(p, "-%-8s", desc->name);

    if (action) {
        seq_printf(p, "  %s", action->name);
        while ((action = action->next) != nullptr)
            seq_printf(p, ", %s", action->name);
    }
    seq_putc(p, '\n');
out:
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return 0;
}

namespace {

// Positions 0 to nr_irqs inclusive: the last one is the summary rows.
void *int_seq_start(struct seq_file *, loff_t *pos) { return (*pos <= nr_irqs) ? pos : nullptr; }

void *int_seq_next(struct seq_file *, void *, loff_t *pos)
{
    (*pos)++;
    if (*pos > nr_irqs)
        return nullptr;
    return pos;
}

void int_seq_stop(struct seq_file *, void *) {}

const struct seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = show_interrupts,
};

int interrupts_open(struct inode *, struct file *filp) { return seq_open(filp, &int_seq_ops); }

const struct file_operations proc_interrupts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = interrupts_open,
    .release = seq_release,
};

int __init proc_interrupts_init(void)
{
    proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
    return 0;
}

} // namespace

fs_initcall(proc_interrupts_init);
