# The embedded controller on the host: its engine and driver against a
# model of a controller, over the kit's namespace and resource code and
# the fake OS layer.  The kit's GPE and global-lock calls and the ECDT
# lookup are the test's own (linker wraps).
if(TOVIX_HOST_TESTS)
    add_executable(acpi_ec_host_tests ${TOVIX_ACPI_KIT_SOURCES}
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsaml.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsutils.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsxface.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/utils.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/ec.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/acpi_os_fake.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/acpi_ec_test.cpp)
    target_include_directories(acpi_ec_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/aml
                               ${CMAKE_SOURCE_DIR}/tests/host)
    foreach(sym acpi_get_table acpi_put_table acpi_install_gpe_handler acpi_remove_gpe_handler
                acpi_enable_gpe acpi_disable_gpe acpi_acquire_global_lock acpi_release_global_lock)
        target_link_options(acpi_ec_host_tests PRIVATE -Wl,--wrap=${sym})
    endforeach()
    target_link_libraries(acpi_ec_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>"
        GTest::gtest GTest::gtest_main)
    tovix_host_test_program(acpi_ec_host_tests)
endif()

# In the kernel: an SSDT with a PNP0C09 device beside the machine's own
# tables; the boot finds it in the namespace, the driver binds it, and the
# suite runs the engine against a model of a controller.
set(TOVIX_EC_SSDT ${CMAKE_BINARY_DIR}/acpi-ec/ec-ssdt.aml)
add_executable(gen_ec_ssdt ${CMAKE_SOURCE_DIR}/tools/aml/gen_ec_ssdt.cpp)
target_compile_options(gen_ec_ssdt PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
add_custom_command(OUTPUT ${TOVIX_EC_SSDT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/acpi-ec
    COMMAND gen_ec_ssdt ${TOVIX_EC_SSDT}
    DEPENDS gen_ec_ssdt
    COMMENT "The embedded controller's test SSDT" VERBATIM)
add_custom_target(acpi_ec_ssdt ALL DEPENDS ${TOVIX_EC_SSDT})
tovix_boot_test(kernel.acpi_ec.pc MACHINE pc SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} ktest=acpi_ec"
    QEMU "-acpitable file=${TOVIX_EC_SSDT}"
    EXPECT "ACPI : EC: GPE = 0xf, I/O: command/status = 0x66, data = 0x62"
           "ktest: 4 passed, 0 failed"
    REJECT "Unable to load the System Description Tables")
