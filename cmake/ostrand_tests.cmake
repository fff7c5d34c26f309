# Ostrand's host tests, built against the framework's stand-ins; those that
# compile profiles (COMPILER) build the profile compiler in with the host
# tests' sanitizers.
function(ostrand_host_test name)
    cmake_parse_arguments(arg "COMPILER" "" "SOURCES" ${ARGN})
    set(sources ${arg_SOURCES} ${CMAKE_SOURCE_DIR}/tests/host/support/security_framework_standins.cpp)
    if(arg_COMPILER)
        list(APPEND sources ${CMAKE_SOURCE_DIR}/tools/ostrand-compile/compile.cpp)
    endif()
    add_executable(${name} ${sources})
    if(arg_COMPILER)
        target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tools/ostrand-compile)
    endif()
    target_link_libraries(${name} PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(${name})
endfunction()

# Host tests of Ostrand's automata and policy stream unpacker, on streams
# and table sets a small encoder in the test writes.
if(TOVIX_HOST_TESTS)
    ostrand_host_test(ostrand_unpack_host_tests SOURCES ${CMAKE_SOURCE_DIR}/tests/host/ostrand_unpack_test.cpp)
endif()
