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
    target_compile_definitions(acpi_ec_host_tests PRIVATE
        ACPI_CAPTURED_DIR="${CMAKE_SOURCE_DIR}/tests/host/data/acpi")
    foreach(sym acpi_get_table acpi_put_table acpi_install_gpe_handler acpi_remove_gpe_handler
                acpi_enable_gpe acpi_disable_gpe acpi_acquire_global_lock acpi_release_global_lock)
        target_link_options(acpi_ec_host_tests PRIVATE -Wl,--wrap=${sym})
    endforeach()
    target_link_libraries(acpi_ec_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>"
        GTest::gtest GTest::gtest_main)
    gtest_discover_tests(acpi_ec_host_tests PROPERTIES LABELS host DISCOVERY_TIMEOUT 60)
endif()
