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

# The kit's connection suite in the platform boot, over an SSDT of its own.
set(TOVIX_KIT_SSDT ${CMAKE_BINARY_DIR}/plat-kit/kit-ssdt.aml)
add_executable(gen_kit_ssdt ${CMAKE_SOURCE_DIR}/tools/aml/gen_kit_ssdt.cpp)
target_compile_options(gen_kit_ssdt PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
add_custom_command(OUTPUT ${TOVIX_KIT_SSDT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/plat-kit
    COMMAND gen_kit_ssdt ${TOVIX_KIT_SSDT}
    DEPENDS gen_kit_ssdt
    COMMENT "The ACPI kit's connection SSDT" VERBATIM)
add_custom_target(plat_kit_ssdt ALL DEPENDS ${TOVIX_KIT_SSDT})
list(APPEND TOVIX_PLAT_SUITES plat_kit)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 2")
list(APPEND TOVIX_PLAT_QEMU "-acpitable file=${TOVIX_KIT_SSDT}")
list(APPEND TOVIX_PLAT_DEPENDS plat_kit_ssdt)

# Coherent windows: an ivshmem device whose BAR 2 is 1 MiB of plain memory,
# declared as its window by the suite.
list(APPEND TOVIX_PLAT_SUITES plat_coherent)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 6")
list(APPEND TOVIX_PLAT_QEMU "-object memory-backend-ram,id=m,size=1M" "-device ivshmem-plain,memdev=m")

# ---- From user space: t_dmabuf (tests/user/dmabuf/t_dmabuf.cpp) over the
# test exporter dmabuf_test: seeks, mappings, a descriptor passed over a
# Unix socket, debugfs dma_buf/bufinfo in its exact format, and bad
# requests refused without a warning.  One boot: nothing here depends on
# more than one CPU.
tovix_module(dmabuf_test IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/dmabuf_test.cpp)
tovix_user_program(t_dmabuf SOURCES ${user_src}/dmabuf/t_dmabuf.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/plat_kitbuf_user.list ${TOVIX_USER_DIR}/plat_kitbuf_user.list COPYONLY)
tovix_newc_archive(plat_kitbuf_user_archive ${TOVIX_USER_DIR}/plat_kitbuf_user.list
    ${TOVIX_USER_DIR}/plat_kitbuf_user.cpio.gz COMPRESS gzip)
add_dependencies(plat_kitbuf_user_archive user_t_dmabuf kmod_dmabuf_test_test)
add_custom_target(plat_kitbuf_user_tests ALL DEPENDS plat_kitbuf_user_archive)
tovix_user_test(user.dmabuf INITRD ${TOVIX_USER_DIR}/plat_kitbuf_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_dmabuf" EXTRA --init-verdict)

# dma-buf's core against the suite's own exporter.
list(APPEND TOVIX_PLAT_SUITES plat_dmabuf)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 5")
