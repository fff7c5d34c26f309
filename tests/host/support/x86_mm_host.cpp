// Stand-ins for the x86 memory code that portable kernel code calls.

extern "C" {

// Copying vmalloc entries into every page directory: the kernel's own does
// nothing either, since every directory shares the kernel's middle-level
// table.
void vmalloc_sync_all(void) {}

} // extern "C"
