// /proc/oflux: the pipeline's release in "version", and one file per
// domain listing, for every valid pipeline IRQ, whether the domain handles
// it (with its handler), whether it is held back, and whether it is
// virtual.  A domain's file walks the table under the domain's mutex, so
// unregistration, which takes that mutex, waits for a reader inside.
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mutex.h>
#include <tovix/oflux.h>
#include <tovix/oflux_proc.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>

extern "C" {
struct proc_dir_entry *oflux_proc_root;
}

namespace {

int version_show(struct seq_file *m, void *)
{
    seq_printf(m, "%d\n", OFLUX_CORE_RELEASE);
    return 0;
}

int version_open(struct inode *, struct file *file) { return single_open(file, version_show, nullptr); }

constinit const struct file_operations version_fops = [] {
    struct file_operations f = {};
    f.llseek = seq_lseek;
    f.read = seq_read;
    f.open = version_open;
    f.release = single_release;
    return f;
}();

bool listed_irq(unsigned int irq)
{
    return irq < OFLUX_FIRST_APIC_IRQ + OFLUX_NR_APIC_IRQS || __oflux_virq_allocated(irq);
}

int domain_show(struct seq_file *m, void *)
{
    auto *ipd = static_cast<struct oflux_domain *>(m->private_data);
    seq_puts(m, "        +--- Handled\n");
    seq_puts(m, "        |+-- Locked\n");
    seq_puts(m, "        ||+- Virtual\n");
    seq_puts(m, " [IRQ]  |||  Handler\n");
    mutex_lock(&ipd->mutex);
    for (unsigned int irq = 0; irq < OFLUX_NR_IRQS; irq++) {
        if (!listed_irq(irq))
            continue;
        unsigned long control = __atomic_load_n(&ipd->irqs[irq].control, __ATOMIC_ACQUIRE);
        char l = (control & OFLUX_LOCK_FLAG) ? 'L' : '.';
        char v = oflux_virtual_irq_p(irq) ? 'V' : '.';
        if (control & OFLUX_HANDLE_FLAG)
            seq_printf(m, " %4u:  %c%c%c  %pf\n", irq, 'H', l, v, (void *)ipd->irqs[irq].handler);
        else
            seq_printf(m, " %4u:  %c%c%c\n", irq, '.', l, v);
    }
    mutex_unlock(&ipd->mutex);
    return 0;
}

int domain_open(struct inode *inode, struct file *file)
{
    // The whole table in one record: some 2300 lines.
    return single_open_size(file, domain_show, PDE_DATA(inode), 64 * 1024);
}

constinit const struct file_operations domain_fops = [] {
    struct file_operations f = {};
    f.llseek = seq_lseek;
    f.read = seq_read;
    f.open = domain_open;
    f.release = single_release;
    return f;
}();

} // namespace

extern "C" {

void __oflux_add_domain_proc(struct oflux_domain *ipd)
{
    if (oflux_proc_root)
        proc_create_data(ipd->name, 0444, oflux_proc_root, &domain_fops, ipd);
}

void __oflux_remove_domain_proc(struct oflux_domain *ipd)
{
    if (oflux_proc_root)
        remove_proc_entry(ipd->name, oflux_proc_root);
}

void __init __oflux_init_proc(void)
{
    oflux_proc_root = proc_mkdir("oflux", nullptr);
    if (!oflux_proc_root)
        return;
    proc_create("version", 0444, oflux_proc_root, &version_fops);
    __oflux_add_domain_proc(&oflux_root);
}

} // extern "C"

namespace {

int __init oflux_proc_init(void)
{
    __oflux_init_proc();
    return 0;
}

} // namespace

fs_initcall(oflux_proc_init);
