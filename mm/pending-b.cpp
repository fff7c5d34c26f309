// Stand-ins for what the x86 memory set-up calls in the other memory
// streams before their work is merged: the slab-side copy helpers.  Each
// function reports itself and gives the failure answer of its interface.
// Each entry goes when its owner's definition arrives (a duplicate-symbol
// link error names it).
#include <tovix/bootmem.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <tovix/x86/setup.h>

extern "C" {

// ---- Slab-side helpers


} // extern "C"
