# Sources of this area; appended to TOVIX_KERNEL_SOURCES.  The arbiter's
# start-up (level 4) follows the PCI scan and the misc registry at the same
# level: these files link after theirs.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/gpu/vga/vgaarb.cpp
    drivers/gpu/vga/vga_switcheroo.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/fb/vgaarb_ktest.cpp
    tests/kernel/fb/vgaarb_cards_ktest.cpp
    tests/kernel/fb/vgaarb_switch_ktest.cpp
)
