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
