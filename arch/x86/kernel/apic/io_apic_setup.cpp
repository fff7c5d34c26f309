// Bringing the I/O APICs up at boot, the timer check, shutdown and
// suspend.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/x86/io_apic.h>

extern "C" {

struct io_apic_i8259_pin ioapic_i8259 = {-1, -1};
int timer_through_8259;
int no_timer_check;
int disable_timer_pin_1;
int show_lapic = 1;

void native_io_apic_init_mappings(void) { NOT_BUILT("native_io_apic_init_mappings"); }
void enable_IO_APIC(void) { NOT_BUILT("enable_IO_APIC"); }
void setup_IO_APIC(void) { NOT_BUILT("setup_IO_APIC"); }
void setup_ioapic_dest(void) { NOT_BUILT("setup_ioapic_dest"); }
void pre_init_apic_IRQ0(void) { NOT_BUILT("pre_init_apic_IRQ0"); }
int ioapic_insert_resources(void) { return 0; }
void setup_ioapic_ids_from_mpc(void) { NOT_BUILT("setup_ioapic_ids_from_mpc (I/O APIC set-up)"); }
void disable_IO_APIC(void) { NOT_BUILT("disable_IO_APIC"); }
void native_disable_io_apic(void) { NOT_BUILT("disable_IO_APIC"); }
int save_ioapic_entries(void)
{
    NOT_BUILT("save_ioapic_entries");
    return -ENOSYS;
}
void mask_ioapic_entries(void) { NOT_BUILT("mask_ioapic_entries"); }
int restore_ioapic_entries(void)
{
    NOT_BUILT("restore_ioapic_entries");
    return -ENOSYS;
}
void ioapic_resume(void) { NOT_BUILT("ioapic_resume"); }

} // extern "C"
