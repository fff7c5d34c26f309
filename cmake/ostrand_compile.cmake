# The Ostrand profile compiler (tools/ostrand-compile, a host program) and
# its library, which the host tests link to compile profiles and read them
# back with the kernel's own unpacker.
add_library(ostrand_compile STATIC ${CMAKE_SOURCE_DIR}/tools/ostrand-compile/compile.cpp)
target_compile_options(ostrand_compile PRIVATE -std=gnu++20 -O2 -Wall -Wextra -Werror)
target_include_directories(ostrand_compile PUBLIC ${CMAKE_SOURCE_DIR}/tools/ostrand-compile)
add_executable(ostrand-compile ${CMAKE_SOURCE_DIR}/tools/ostrand-compile/main.cpp)
target_compile_options(ostrand-compile PRIVATE -std=gnu++20 -O2 -Wall -Wextra -Werror)
target_link_libraries(ostrand-compile PRIVATE ostrand_compile)

# Host tests: compiled texts unpacked and matched by the kernel's code; the
# compiler is built a second time with the host tests' sanitizers.
if(TOVIX_HOST_TESTS)
    ostrand_host_test(ostrand_compile_host_tests COMPILER SOURCES ${CMAKE_SOURCE_DIR}/tests/host/ostrand_compile_test.cpp)
    # (on the one source: a path define on the target makes every object
    # differ from tree to tree)
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/host/ostrand_compile_test.cpp APPEND PROPERTY
        COMPILE_DEFINITIONS OSTRAND_PROFILES_DOC="${CMAKE_SOURCE_DIR}/docs/ostrand-profiles.md")
endif()
