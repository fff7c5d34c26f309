# Tests of this area.  The arbiter and GPU switching want two VGA cards
# (QEMU's std VGA, the boot device, and a Cirrus): their boots are their
# own.
set(TOVIX_VGAARB_CARDS "--qemu-arg=-vga" "--qemu-arg=std" "--qemu-arg=-device" "--qemu-arg=cirrus-vga")

# ---- /dev/vga_arbiter from user space (tests/user/fb/vgaarb).
tovix_user_program(t_vgaarb SOURCES ${user_src}/fb/vgaarb/vgaarb_test.cpp)
set(TOVIX_VGAARB_USER_ARCHIVE ${TOVIX_USER_DIR}/fb_vgaarb_user.cpio.gz)
configure_file(${CMAKE_SOURCE_DIR}/usr/fb_vgaarb_user.list ${TOVIX_USER_DIR}/fb_vgaarb_user.list COPYONLY)
tovix_newc_archive(fb_vgaarb_user_archive ${TOVIX_USER_DIR}/fb_vgaarb_user.list ${TOVIX_VGAARB_USER_ARCHIVE}
    COMPRESS gzip)
add_dependencies(fb_vgaarb_user_archive user_t_vgaarb)
add_custom_target(fb_vgaarb_user_tests ALL DEPENDS fb_vgaarb_user_archive)
tovix_user_test(user.vgaarb.cards INITRD ${TOVIX_VGAARB_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_vgaarb" EXTRA --init-verdict ${TOVIX_VGAARB_CARDS})

# ---- stress-ng's device stressor on /dev/vga_arbiter, from the
# real-programs archive, alone in its boot on the two cards.
tovix_user_test(real.vgaarb.stress-ng LABEL real TIMEOUT 900 INITRD ${TOVIX_REAL_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} real_only=stress-ng-vga-arbiter.sh real_verbose=1"
    EXTRA --init-verdict --smp 1 --memory 512M --tail 80 --reject-output "segfault at" ${TOVIX_VGAARB_CARDS}
          --expect-output "real: ok stress-ng-vga-arbiter.sh")

# ---- Kernel suites.  fb_vgaarb runs with the other frame-buffer suites on
# the default machine's one card; vgaarb_cards (the decoding moving
# between the cards) and vgaswitch (GPU switching with a test handler and
# two test clients on the two cards) have the two-card boot, with the
# boot frame buffer on the std VGA for the consoles a switch moves.
list(APPEND TOVIX_FB_SUITES fb_vgaarb)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 2")
foreach(smp 1 4)
    set(name kernel.vgaarb.cards)
    if(smp EQUAL 4)
        set(name kernel.vgaarb.cards.smp4)
    endif()
    tovix_boot_test(${name}
        SMP ${smp}
        APPEND "${TOVIX_TEST_CONSOLE} handoff.video=1024x768x32 ktest=vgaarb_cards,vgaswitch"
        RUNNER_ARGS ${TOVIX_VGAARB_CARDS}
        EXPECT "ktest: 8 passed, 0 failed")
endforeach()

# ---- Seventeen cards (the boot VGA and sixteen Cirrus): one file keeps
# sixteen, the seventeenth is its target without a slot.
set(vgaarb_many_cards "--qemu-arg=-vga" "--qemu-arg=std")
foreach(i RANGE 1 16)
    list(APPEND vgaarb_many_cards "--qemu-arg=-device" "--qemu-arg=cirrus-vga")
endforeach()
tovix_user_test(user.vgaarb.many-cards INITRD ${TOVIX_VGAARB_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_vgaarb vgaarb_many=1" EXTRA --init-verdict ${vgaarb_many_cards}
           --expect-output "ok /bin/t_vgaarb seventeenth_card")
