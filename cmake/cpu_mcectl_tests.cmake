# Tests of this area.
# The controls' rules run in the whole-suite boots (suite "mce_ctl").
# Machine-check records in the error-record store: one boot stores them on
# acpi-erst over a fresh file, the next boot on the same file reads them.
set(mcectl_erst_file ${CMAKE_BINARY_DIR}/mcectl/erst-store.bin)
set(mcectl_erst_qemu
    "-object memory-backend-file,id=erstnvram,mem-path=${mcectl_erst_file},size=0x10000,share=on"
    "-device acpi-erst,memdev=erstnvram")
add_test(NAME kernel.mce.apei.fresh COMMAND ${CMAKE_COMMAND} -E rm -f ${mcectl_erst_file})
add_test(NAME kernel.mce.apei.dir COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/mcectl)
set_tests_properties(kernel.mce.apei.fresh kernel.mce.apei.dir PROPERTIES LABELS kernel FIXTURES_SETUP mce_apei_fresh)
tovix_boot_test(kernel.mce.apei.write
    APPEND "${TOVIX_TEST_CONSOLE} ktest=xcpu_mce_apei_write"
    QEMU ${mcectl_erst_qemu}
    EXPECT "mce_apei: stored records, foreign 0x[0-9a-f]+")
set_tests_properties(kernel.mce.apei.write PROPERTIES
    FIXTURES_REQUIRED mce_apei_fresh FIXTURES_SETUP mce_apei_store)
tovix_boot_test(kernel.mce.apei.read
    APPEND "${TOVIX_TEST_CONSOLE} ktest=xcpu_mce_apei_read"
    QEMU ${mcectl_erst_qemu}
    EXPECT "mce_apei: read back 0x[0-9a-f]+, left 0x[0-9a-f]+")
set_tests_properties(kernel.mce.apei.read PROPERTIES FIXTURES_REQUIRED "mce_apei_fresh;mce_apei_store")

# /dev/mcelog and the machinecheck files from user space, on two CPUs with
# known, repeated and unknown "mce=" values.
tovix_user_program(t_mcectl SOURCES ${user_src}/mce/ctl_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/cpu_mcectl_user.list ${TOVIX_USER_DIR}/cpu_mcectl_user.list COPYONLY)
tovix_newc_archive(cpu_mcectl_user_archive ${TOVIX_USER_DIR}/cpu_mcectl_user.list
    ${TOVIX_USER_DIR}/cpu_mcectl_user.cpio.gz COMPRESS gzip)
add_dependencies(cpu_mcectl_user_archive user_t_mcectl)
add_custom_target(cpu_mcectl_user_tests ALL DEPENDS cpu_mcectl_user_archive)
tovix_user_test(user.mce.ctl INITRD ${TOVIX_USER_DIR}/cpu_mcectl_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} mce=2,500 mce=dont_log_ce mce=bogus rdinit=/bin/t_mcectl"
    EXTRA --init-verdict --smp 2)

# A machine-check panic's record across a reboot, next to a 288-byte record
# of the persistent store with the same creator: the panic boot, then the
# user program reading /dev/mcelog on the same store, then a boot that
# finds the other record left alone.
set(mcectl_panic_file ${CMAKE_BINARY_DIR}/mcectl/erst-panic.bin)
set(mcectl_panic_qemu
    "-object memory-backend-file,id=erstnvram,mem-path=${mcectl_panic_file},size=0x10000,share=on"
    "-device acpi-erst,memdev=erstnvram")
add_test(NAME kernel.mce.apei_panic.fresh COMMAND ${CMAKE_COMMAND} -E rm -f ${mcectl_panic_file})
set_tests_properties(kernel.mce.apei_panic.fresh PROPERTIES LABELS kernel
    FIXTURES_SETUP mce_apei_panic_fresh FIXTURES_REQUIRED mce_apei_fresh)
tovix_boot_test(kernel.mce.apei_panic.panic EXPECT_FAILURE
    APPEND "${TOVIX_TEST_CONSOLE} ktest=xcpu_mce_apei_panic"
    QEMU ${mcectl_panic_qemu}
    RUNNER_ARGS "--monitor-after" "mce_apei: waiting for the machine check=mce 0 4 0xb200000000000000 0x5 0x0 0x0"
    EXPECT "mce: \\[Hardware Error\\]: CPU 0: Machine Check Exception: 5 Bank 4: b200000000000000"
           "Kernel panic - not syncing: Fatal [Mm]achine check"
    REJECT "no machine check arrived")
set_tests_properties(kernel.mce.apei_panic.panic PROPERTIES
    FIXTURES_REQUIRED mce_apei_panic_fresh FIXTURES_SETUP mce_apei_panic_store)
tovix_user_test(user.mce.apei_panic.read INITRD ${TOVIX_USER_DIR}/cpu_mcectl_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} mce=2,500 mce=dont_log_ce mce=bogus mcectl_store=panic rdinit=/bin/t_mcectl"
    EXTRA --init-verdict --smp 2 "--qemu-arg=-object memory-backend-file,id=erstnvram,mem-path=${mcectl_panic_file},size=0x10000,share=on"
          "--qemu-arg=-device acpi-erst,memdev=erstnvram")
set_tests_properties(user.mce.apei_panic.read PROPERTIES
    FIXTURES_REQUIRED "mce_apei_panic_fresh;mce_apei_panic_store" FIXTURES_SETUP mce_apei_panic_read)
tovix_boot_test(kernel.mce.apei_panic.left
    APPEND "${TOVIX_TEST_CONSOLE} ktest=xcpu_mce_apei_left"
    QEMU ${mcectl_panic_qemu}
    EXPECT "mce_apei: the persistent-store record 0x[0-9a-f]+ is left")
set_tests_properties(kernel.mce.apei_panic.left PROPERTIES
    FIXTURES_REQUIRED "mce_apei_panic_fresh;mce_apei_panic_store;mce_apei_panic_read")
