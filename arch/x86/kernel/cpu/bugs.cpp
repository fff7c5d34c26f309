// The boot processor's last start-up checks.  Early identification knew
// just enough for the page tables; by now the vendor code, the boot
// options and the FPU set-up have had their say, and the processor is
// identified in full before anything is chosen by its features.
#include <tovix/alternative.h>
#include <tovix/x86/processor.h>

extern "C" void check_bugs(void)
{
    identify_boot_cpu();
    alternative_instructions();
}
