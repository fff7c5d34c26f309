# Tests of this area.
# The ACPI kit's connection records and Connection terms on the host: the
# AML builder's descriptors through the kit's resource code, and field
# lists through the interpreter over the fake OS layer.
if(TOVIX_HOST_TESTS)
    add_executable(acpi_kitbuf_host_tests ${TOVIX_ACPI_KIT_SOURCES}
                   ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsaml.cpp
                   ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsutils.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/support/acpi_os_fake.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/acpikit_rs/kitbuf_test.cpp)
    target_include_directories(acpi_kitbuf_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/aml
                               ${CMAKE_SOURCE_DIR}/tests/host)
    # The kit fixture names a directory of captured machines; these tests load none.
    target_compile_definitions(acpi_kitbuf_host_tests PRIVATE ACPI_CAPTURED_DIR="")
    target_link_libraries(acpi_kitbuf_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(acpi_kitbuf_host_tests)
endif()
