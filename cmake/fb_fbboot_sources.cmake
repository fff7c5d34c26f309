# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The hand-off's real-mode video BIOS call runs before paging, like the
# rest of the hand-off.
list(APPEND TOVIX_SHIM_SOURCES arch/x86/boot/vbe_stub.S)
