// Stand-ins for what the boot memory map and setup_arch call in code that
// other parts of the memory bring-up build.  Each function reports itself
// and gives the failure answer its interface allows; each object is only
// the storage its owner defines.  Every entry goes when its owner's real
// definition arrives (a duplicate symbol points at it); the file goes
// when empty.
#include <tovix/bootmem.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/x86/smp.h>

extern "C" {


} // extern "C"
