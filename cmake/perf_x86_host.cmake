# A host program of x86 PMU tests over the fake PMU model: the x86 core
# sources (TOVIX_PX86_PMU_SOURCES), the fake (MSRs, CPUID, counters, the
# event core's recording doubles, PCI, APIC and I/O windows) and the given
# sources, tests and drivers, relative to the source tree.  The drivers'
# hotplug notifiers are collected by the fake, which sends the tests' CPU
# events to them.
include_guard(GLOBAL)
function(tovix_perf_x86_host_program target)
    cmake_parse_arguments(arg "" "" "SOURCES" ${ARGN})
    set(srcs)
    foreach(src IN LISTS TOVIX_PX86_PMU_SOURCES arg_SOURCES)
        list(APPEND srcs ${CMAKE_SOURCE_DIR}/${src})
    endforeach()
    set(fake ${CMAKE_SOURCE_DIR}/tests/host/support)
    add_executable(${target} ${srcs}
        ${fake}/pmu_fake.cpp
        ${fake}/pmu_fake_core.cpp
        ${fake}/pmu_fake_platform.cpp
        ${fake}/security_framework_standins.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/host)
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>"
        GTest::gtest GTest::gtest_main)
    target_link_options(${target} PRIVATE -Wl,--wrap=register_cpu_notifier)
    tovix_host_test_program(${target})
endfunction()
