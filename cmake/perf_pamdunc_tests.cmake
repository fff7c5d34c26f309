# Host tests of the AMD core PMU, IBS and the Intel uncore PMUs over the
# fake PMU model: a program of its own, built from the drivers' sources.
if(TOVIX_HOST_TESTS)
    set(perf_pamdunc_sources)
    foreach(src IN LISTS TOVIX_PAMDUNC_DRIVER_SOURCES)
        list(APPEND perf_pamdunc_sources ${CMAKE_SOURCE_DIR}/${src})
    endforeach()
    add_executable(perf_pamdunc_host_tests ${perf_pamdunc_sources}
        ${CMAKE_SOURCE_DIR}/tests/host/perf_amd_core_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/perf_amd_ibs_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/perf_uncore_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/scaffold_pamdunc.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    target_include_directories(perf_pamdunc_host_tests PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(perf_pamdunc_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(perf_pamdunc_host_tests)
endif()
