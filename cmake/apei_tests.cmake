# APEI boots.  The generic error source runs on a generated HEST whose
# register and status block sit in a window of memory kept from the kernel;
# the error record store runs on QEMU's acpi-erst device over a file, one
# boot writing and the next reading back.

set(TOVIX_APEI_DIR ${CMAKE_BINARY_DIR}/apei)
set(TOVIX_APEI_WINDOW 0x0F000000)
add_executable(apei_tables ${CMAKE_SOURCE_DIR}/tools/aml/apei_tables.cpp)
target_compile_options(apei_tables PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
add_custom_command(OUTPUT ${TOVIX_APEI_DIR}/hest.bin ${TOVIX_APEI_DIR}/bert.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVIX_APEI_DIR}
    COMMAND apei_tables ${TOVIX_APEI_DIR} ${TOVIX_APEI_WINDOW}
    DEPENDS apei_tables
    COMMENT "HEST and BERT for the APEI boots" VERBATIM)
add_custom_target(apei_tables_files ALL DEPENDS ${TOVIX_APEI_DIR}/hest.bin ${TOVIX_APEI_DIR}/bert.bin)

# Four pages: the registers, the polled source's status block, the boot
# error region, the NMI source's status block.
set(apei_window "memmap=16K$${TOVIX_APEI_WINDOW}")
tovix_boot_test(kernel.apei.ghes
    APPEND "${TOVIX_TEST_CONSOLE} ${apei_window} ktest=apei_ghes"
    QEMU "-acpitable file=${TOVIX_APEI_DIR}/hest.bin" "-acpitable file=${TOVIX_APEI_DIR}/bert.bin"
    EXPECT "HEST: Table parsing has been initialized\\."
           "\\{1\\}\\[Hardware Error\\]: Hardware error from APEI Generic Hardware Error Source: 1"
           "\\[Hardware Error\\]:  fru_text: DIMM_A1"
           "\\[Hardware Error\\]:   physical_address: 0x0000000001234000"
    REJECT "\\{2\\}\\[Hardware Error\\]" "not built: memory_failure_queue" "Invalid address in generic error data")

# The store's file starts empty; the writing boot sets it up for the
# reading one.
set(apei_erst_file ${TOVIX_APEI_DIR}/erst-store.bin)
set(apei_erst_qemu
    "-object memory-backend-file,id=erstnvram,mem-path=${apei_erst_file},size=0x10000,share=on"
    "-device acpi-erst,memdev=erstnvram")
add_test(NAME kernel.apei.erst.fresh COMMAND ${CMAKE_COMMAND} -E rm -f ${apei_erst_file})
set_tests_properties(kernel.apei.erst.fresh PROPERTIES LABELS kernel FIXTURES_SETUP apei_erst_fresh)
tovix_boot_test(kernel.apei.erst.write
    APPEND "${TOVIX_TEST_CONSOLE} ktest=apei_erst_write"
    QEMU ${apei_erst_qemu}
    EXPECT "ERST: Error Record Serialization Table \\(ERST\\) support is initialized\\."
           "apei_erst: stored record 0x[0-9a-f]+")
set_tests_properties(kernel.apei.erst.write PROPERTIES
    FIXTURES_REQUIRED apei_erst_fresh FIXTURES_SETUP apei_erst_store)
tovix_boot_test(kernel.apei.erst.read
    APPEND "${TOVIX_TEST_CONSOLE} ktest=apei_erst_read"
    QEMU ${apei_erst_qemu}
    EXPECT "apei_erst: read back record 0x[0-9a-f]+")
set_tests_properties(kernel.apei.erst.read PROPERTIES FIXTURES_REQUIRED "apei_erst_fresh;apei_erst_store")
