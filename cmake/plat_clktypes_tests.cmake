# Tests of this area.

# ---- The LPSS controllers of the platform-bus boot: an SSDT whose windows
# lie in the reserve at 0x0E000000 (plain memory, left alone by the
# kernel), and the test driver that binds two of them with run-time PM.
set(TOVIX_LPSS_SSDT ${CMAKE_BINARY_DIR}/plat-lpss/lpss-ssdt.aml)
add_executable(gen_lpss_ssdt ${CMAKE_SOURCE_DIR}/tools/aml/gen_lpss_ssdt.cpp)
target_compile_options(gen_lpss_ssdt PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
add_custom_command(OUTPUT ${TOVIX_LPSS_SSDT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/plat-lpss
    COMMAND gen_lpss_ssdt ${TOVIX_LPSS_SSDT}
    DEPENDS gen_lpss_ssdt
    COMMENT "The LPSS controllers' test SSDT" VERBATIM)
add_custom_target(plat_lpss_ssdt ALL DEPENDS ${TOVIX_LPSS_SSDT})

tovix_module(lpss_test IMAGE vmtovix-test DIR ${TOVIX_PLAT_MODULE_DIR}
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/lpss_test.cpp)

list(APPEND TOVIX_PLAT_SUITES plat_lpss)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 6")
list(APPEND TOVIX_PLAT_MODULES lpss_test)
list(APPEND TOVIX_PLAT_QEMU "-acpitable file=${TOVIX_LPSS_SSDT}")
list(APPEND TOVIX_PLAT_APPEND "memmap=512K\$0x0E000000")
list(APPEND TOVIX_PLAT_DEPENDS plat_lpss_ssdt)

# ---- Clocks of every basic type over a register file in plain memory.
tovix_module(clk_test IMAGE vmtovix-test DIR ${TOVIX_PLAT_MODULE_DIR}
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/clk_test.cpp)
list(APPEND TOVIX_PLAT_SUITES plat_clktypes)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 9")
list(APPEND TOVIX_PLAT_MODULES clk_test)

# ---- From user space: t_lpss (tests/user/lpss/t_lpss.cpp) over lpss_test:
# INT33C4:00's lpss_ltr files after tolerances written to
# power/pm_qos_latency_tolerance_us, and EAGAIN while it is suspended.
tovix_user_program(t_lpss SOURCES ${user_src}/lpss/t_lpss.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/plat_lpss_user.list ${TOVIX_USER_DIR}/plat_lpss_user.list COPYONLY)
tovix_newc_archive(plat_lpss_user_archive ${TOVIX_USER_DIR}/plat_lpss_user.list
    ${TOVIX_USER_DIR}/plat_lpss_user.cpio.gz COMPRESS gzip)
add_dependencies(plat_lpss_user_archive user_t_lpss kmod_lpss_test plat_lpss_ssdt)
add_custom_target(plat_lpss_user_tests ALL DEPENDS plat_lpss_user_archive)
tovix_user_test(user.lpss INITRD ${TOVIX_USER_DIR}/plat_lpss_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} memmap=512K\$0x0E000000 rdinit=/bin/t_lpss"
    EXTRA --init-verdict --qemu-arg "-acpitable file=${TOVIX_LPSS_SSDT}")
