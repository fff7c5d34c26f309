# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The hand-off's real-mode video BIOS call runs before paging, like the
# rest of the hand-off.
list(APPEND TOVIX_SHIM_SOURCES arch/x86/boot/vbe_stub.S)
# The boot display's platform device and the three boot frame buffers.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/sysfb.cpp
    arch/x86/kernel/sysfb_simplefb.cpp
    drivers/video/fbdev/simplefb.cpp
    drivers/video/fbdev/efifb.cpp
    drivers/video/fbdev/vesafb.cpp
    drivers/video/fbdev/vesafb_pmi.cpp
)
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/fb/fbboot_ktest.cpp)
