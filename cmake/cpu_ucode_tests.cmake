# Tests of this area.
# ---- Kernel: suite "xcpu_ucode_early" (tests/kernel/microcode/
# ucode_early_ktest.cpp) in boots whose initial archive holds only
# kernel/x86/microcode/GenuineIntel.bin: a matching and a foreign image,
# or a matching and a corrupt one (tests/kernel/microcode/mkucode.py).
# The archives stay uncompressed: the early loader reads them in place.
# The processors ignore every update, so the early path logs nothing.
set(TOVIX_UCODE_DIR ${CMAKE_BINARY_DIR}/ucode)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/microcode/ucode_kept.list)
foreach(kind kept corrupt amd)
    set(dir ${TOVIX_UCODE_DIR}/${kind})
    set(file GenuineIntel.bin)
    if(kind STREQUAL "amd")
        set(file AuthenticAMD.bin)
    endif()
    file(READ ${CMAKE_SOURCE_DIR}/tests/kernel/microcode/ucode_kept.list list_text)
    string(REPLACE "GenuineIntel.bin" "${file}" list_text "${list_text}")
    file(CONFIGURE OUTPUT ${dir}/ucode.list CONTENT "${list_text}" @ONLY)
    add_custom_command(OUTPUT ${dir}/${file}
        COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/kernel/microcode/mkucode.py ${kind} ${dir}/${file}
        DEPENDS ${CMAKE_SOURCE_DIR}/tests/kernel/microcode/mkucode.py
        VERBATIM)
    tovix_newc_archive(ucode_${kind}_archive ${dir}/ucode.list ${dir}/ucode.cpio)
    add_custom_target(ucode_${kind}_initrd ALL DEPENDS ucode_${kind}_archive)
endforeach()
foreach(smp 1 4)
    set(suffix "")
    if(smp EQUAL 4)
        set(suffix ".smp4")
    endif()
    tovix_boot_test(kernel.ucode.early-kept${suffix} SMP ${smp} INITRD ${TOVIX_UCODE_DIR}/kept/ucode.cpio
        APPEND "${TOVIX_TEST_CONSOLE} ktest=xcpu_ucode_early ktest_ucode_kept"
        EXPECT "microcode: CPU0 sig=0x206a1, pf=0x1, revision=0x1"
        REJECT "updated early" "Error creating microcode group")
    tovix_boot_test(kernel.ucode.early-corrupt${suffix} SMP ${smp} INITRD ${TOVIX_UCODE_DIR}/corrupt/ucode.cpio
        APPEND "${TOVIX_TEST_CONSOLE} ktest=xcpu_ucode_early ktest_ucode_corrupt"
        REJECT "updated early")
endforeach()
# The AMD half on -cpu phenom: the early walk finds the patch, the machine
# ignores it, and the container is kept in the patch cache.
tovix_boot_test(kernel.ucode.early-amd CPU phenom INITRD ${TOVIX_UCODE_DIR}/amd/ucode.cpio
    APPEND "${TOVIX_TEST_CONSOLE} ktest=xcpu_ucode_early ktest_ucode_amd"
    EXPECT "microcode: CPU0: patch_level=0x01000065")

# ---- From user space: t_ucode (tests/user/microcode/ucode_test.cpp) on
# SandyBridge with two CPUs (the late Intel path), on -cpu phenom (the AMD
# half refuses user images) and with "dis_ucode_ldr" (no device, no files).
tovix_user_program(t_ucode SOURCES ${CMAKE_SOURCE_DIR}/tests/user/microcode/ucode_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/cpu_ucode_user.list ${TOVIX_USER_DIR}/cpu_ucode_user.list COPYONLY)
tovix_newc_archive(cpu_ucode_user_archive ${TOVIX_USER_DIR}/cpu_ucode_user.list
    ${TOVIX_USER_DIR}/cpu_ucode_user.cpio.gz COMPRESS gzip)
add_dependencies(cpu_ucode_user_archive user_t_ucode)
add_custom_target(cpu_ucode_user_tests ALL DEPENDS cpu_ucode_user_archive)
tovix_user_test(user.ucode INITRD ${TOVIX_USER_DIR}/cpu_ucode_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ucode" EXTRA --smp 2 --init-verdict)
tovix_user_test(user.ucode.phenom CPU phenom INITRD ${TOVIX_USER_DIR}/cpu_ucode_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ucode" EXTRA --init-verdict)
tovix_user_test(user.ucode.disabled INITRD ${TOVIX_USER_DIR}/cpu_ucode_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ucode dis_ucode_ldr" EXTRA --init-verdict
    --reject-output "Microcode Update Driver")
