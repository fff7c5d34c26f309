# The ACPI kit's namespace and AML interpreter: its host tests (a program
# of their own, linked with a fake OS layer) and the hostile SSDTs the
# AML builder writes for -acpitable.

set(TOVIX_ACPI_KIT_SOURCES
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/object.cpp
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/namespace.cpp
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/interp.cpp
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/region.cpp
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/evaluate.cpp
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/init.cpp)

set(TOVIX_ACPI_HOSTILE ${CMAKE_BINARY_DIR}/acpi-hostile)
add_executable(gen_hostile_ssdts ${CMAKE_SOURCE_DIR}/tools/aml/gen_hostile_ssdts.cpp)
target_compile_options(gen_hostile_ssdts PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
set(hostile_names truncated-pkglength package-count opcode-method opcode-table outside-scope
    while-one self-recursion mutual-recursion)
set(hostile_files)
foreach(h IN LISTS hostile_names)
    list(APPEND hostile_files ${TOVIX_ACPI_HOSTILE}/hostile-${h}.aml)
endforeach()
add_custom_command(OUTPUT ${hostile_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVIX_ACPI_HOSTILE}
    COMMAND gen_hostile_ssdts ${TOVIX_ACPI_HOSTILE}
    DEPENDS gen_hostile_ssdts
    COMMENT "Hostile SSDTs for the ACPI tests" VERBATIM)
add_custom_target(acpi_hostile_ssdts ALL DEPENDS ${hostile_files})

if(TOVIX_HOST_TESTS)
    add_executable(acpi_kit_host_tests ${TOVIX_ACPI_KIT_SOURCES}
                   ${CMAKE_SOURCE_DIR}/tests/host/support/acpi_os_fake.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/acpi_kit_test.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/acpi_kit_fixture_test.cpp)
    target_include_directories(acpi_kit_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/aml
                               ${CMAKE_SOURCE_DIR}/tests/host)
    target_compile_definitions(acpi_kit_host_tests PRIVATE
        ACPI_CAPTURED_DIR="${CMAKE_SOURCE_DIR}/tests/host/data/acpi")
    target_link_libraries(acpi_kit_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    gtest_discover_tests(acpi_kit_host_tests PROPERTIES LABELS host DISCOVERY_TIMEOUT 60)
endif()
