// User mappings of PCI memory BARs (the sysfs resource files and the
// /proc/bus/pci function files).  Port space cannot be mapped on x86.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/pci.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/processor.h>

extern "C" {

int pci_mmap_page_range(struct pci_dev *, struct vm_area_struct *vma, int mmap_state, int write_combine)
{
    if (mmap_state == pci_mmap_io)
        return -EINVAL;

    unsigned long prot = pgprot_val(vma->vm_page_prot) & ~_PAGE_CACHE_MASK;
    if (write_combine) {
        // Without the attribute table there is no write-combining type.
        if (!pat_enabled)
            return -EINVAL;
        prot |= _PAGE_CACHE_WC;
    } else if (pat_enabled || boot_cpu_data.x86 > 3) {
        // Uncached-minus lets a range register still ask for
        // write-combining; the oldest processors have no PCD support.
        prot |= _PAGE_CACHE_UC_MINUS;
    }
    vma->vm_flags |= VMA_DEVICE_IO;
    vma->vm_page_prot = __pgprot(prot);

    if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot))
        return -EAGAIN;
    return 0;
}

} // extern "C"
