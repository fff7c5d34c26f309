// The legacy option ROMs below 1 MiB (video, adapter, extension and
// system ROMs) and their resources.
#include <tovix/not_built.h>
#include <tovix/x86/setup.h>

extern "C" void probe_roms(void)
{
    NOT_BUILT("probe_roms (legacy option ROMs)");
}
