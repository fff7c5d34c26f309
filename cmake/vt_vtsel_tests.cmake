# ---- Console maps on the host (program host_consolemap): the same
# drivers/tty/vt/consolemap.cpp as the kernel, seeing a console record
# of just the fields it reads (tests/host/vt/consolemap_shadow) and a
# console table of the test's own.
if(TARGET tovix_host_lib)
    add_executable(host_consolemap
        ${CMAKE_SOURCE_DIR}/drivers/tty/vt/consolemap.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/vt/consolemap_host.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/vt/consolemap_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_include_directories(host_consolemap BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/vt/consolemap_shadow)
    target_link_libraries(host_consolemap PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>"
        GTest::gtest GTest::gtest_main)
    tovix_host_test_program(host_consolemap)
endif()
