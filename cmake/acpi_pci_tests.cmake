# The kit's resource templates and _PRT records on the host: a program of
# its own, with the kit's allocation calls on the C library.
if(TOVIX_HOST_TESTS)
    add_executable(acpi_rs_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/acpi_resources_test.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsaml.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsutils.cpp)
    target_link_libraries(acpi_rs_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    gtest_discover_tests(acpi_rs_host_tests PROPERTIES LABELS host DISCOVERY_TIMEOUT 60)
endif()

# Interrupt links against a made-up namespace, through the kit's resource
# code.
if(TOVIX_HOST_TESTS)
    add_executable(acpi_pci_link_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/acpi_pci_link_test.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/pci_link.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsaml.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsutils.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsxface.cpp)
    target_link_libraries(acpi_pci_link_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>"
        GTest::gtest GTest::gtest_main)
    gtest_discover_tests(acpi_pci_link_host_tests PROPERTIES LABELS host DISCOVERY_TIMEOUT 60)
endif()
