// What the mode code links against outside itself: the global "video="
// mode, the boot EDID, the PCI bus the firmware-EDID lookup compares with,
// and the warning path, which here only logs (the panic machinery behind
// the kernel's own is not part of this program).
#include <tovix/bug.h>
#include <tovix/fb.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/stdarg.h>
#include <tovix/x86/setup.h>

extern "C" {
char *fb_mode_option;

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    va_list ap;
    printk(KERN_WARNING "WARNING: at %s:%d\n", file, line);
    va_start(ap, fmt);
    vprintk(fmt, ap);
    va_end(ap);
}

void warn_slowpath_null(const char *file, int line) { printk(KERN_WARNING "WARNING: at %s:%d\n", file, line); }
}
struct edid_info edid_info;
struct bus_type pci_bus_type;
