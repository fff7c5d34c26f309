// What the platform's chipset fix-ups reach beyond PCI, for the host tests
// that link them: the HPET and interrupt-layer switches they set.
#include <tovix/interrupt.h>
#include <tovix/irqdesc.h>
#include <tovix/x86/hpet.h>

extern "C" {

int hpet_force_user;
int no_irq_affinity;
bool noirqdebug;

int noirqdebug_setup(char *)
{
    noirqdebug = true;
    return 1;
}

} // extern "C"
