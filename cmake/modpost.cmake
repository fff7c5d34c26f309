# The module tool (tools/modpost, a host program): the image's export
# tables and symbol-version file, and each module's checks and generated
# object.  Its host tests are in modpost_tests.cmake.

set(TOVIX_MODPOST_SOURCES
    ${CMAKE_SOURCE_DIR}/tools/modpost/elf_object.cpp
    ${CMAKE_SOURCE_DIR}/tools/modpost/dwarf.cpp
    ${CMAKE_SOURCE_DIR}/tools/modpost/modpost.cpp)
add_library(modpost_lib STATIC ${TOVIX_MODPOST_SOURCES})
target_compile_options(modpost_lib PRIVATE -std=gnu++20 -O2 -Wall -Wextra -Werror)
target_include_directories(modpost_lib PUBLIC ${CMAKE_SOURCE_DIR}/tools/modpost ${CMAKE_SOURCE_DIR}/include)
add_executable(modpost ${CMAKE_SOURCE_DIR}/tools/modpost/modpost_main.cpp)
target_compile_options(modpost PRIVATE -std=gnu++20 -O2 -Wall -Wextra -Werror)
target_link_libraries(modpost PRIVATE modpost_lib)
