// Running the fix-ups of one phase on a function: every row of that
// phase's table whose vendor, device and class match, in table order.  The
// rows are placed by DECLARE_PCI_FIXUP_* into one linker section per phase;
// a phase without rows runs nothing.
#include <tovix/pci.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>

extern "C" {
extern const struct pci_fixup __start_pci_fixups_early[], __end_pci_fixups_early[];
extern const struct pci_fixup __start_pci_fixups_header[], __end_pci_fixups_header[];
extern const struct pci_fixup __start_pci_fixups_final[], __end_pci_fixups_final[];
extern const struct pci_fixup __start_pci_fixups_enable[], __end_pci_fixups_enable[];
extern const struct pci_fixup __start_pci_fixups_resume[], __end_pci_fixups_resume[];
extern const struct pci_fixup __start_pci_fixups_resume_early[], __end_pci_fixups_resume_early[];
extern const struct pci_fixup __start_pci_fixups_suspend[], __end_pci_fixups_suspend[];
}

namespace {

void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f, const struct pci_fixup *end)
{
    for (; f < end; f++) {
        if ((f->class_ == (u32)(dev->class_ >> f->class_shift) || f->class_ == PCI_ANY_ID) &&
            (f->vendor == dev->vendor || f->vendor == (u16)PCI_ANY_ID) &&
            (f->device == dev->device || f->device == (u16)PCI_ANY_ID)) {
            dev_dbg(&dev->dev, "calling %pF\n", f->hook);
            f->hook(dev);
        }
    }
}

} // namespace

extern "C" {

void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
    const struct pci_fixup *start, *end;
    switch (pass) {
    case pci_fixup_early:
        start = __start_pci_fixups_early;
        end = __end_pci_fixups_early;
        break;
    case pci_fixup_header:
        start = __start_pci_fixups_header;
        end = __end_pci_fixups_header;
        break;
    case pci_fixup_final:
        start = __start_pci_fixups_final;
        end = __end_pci_fixups_final;
        break;
    case pci_fixup_enable:
        start = __start_pci_fixups_enable;
        end = __end_pci_fixups_enable;
        break;
    case pci_fixup_resume:
        start = __start_pci_fixups_resume;
        end = __end_pci_fixups_resume;
        break;
    case pci_fixup_resume_early:
        start = __start_pci_fixups_resume_early;
        end = __end_pci_fixups_resume_early;
        break;
    case pci_fixup_suspend:
        start = __start_pci_fixups_suspend;
        end = __end_pci_fixups_suspend;
        break;
    default:
        return;
    }
    pci_do_fixups(dev, start, end);
}

} // extern "C"
