# The SETovix policy compiler (tools/setovix-polc, a host program) and its
# library, which host tests link to compile policies of their own.  The
# library takes the kernel's class map (classmap.h, plain C++) and nothing
# else of the kernel.
add_library(setovix_polc STATIC ${CMAKE_SOURCE_DIR}/tools/setovix-polc/polc.cpp)
target_compile_options(setovix_polc PRIVATE -std=gnu++20 -O2 -Wall -Wextra -Werror)
target_include_directories(setovix_polc PUBLIC ${CMAKE_SOURCE_DIR}/tools/setovix-polc
    PRIVATE ${CMAKE_SOURCE_DIR}/security/setovix/include)
add_executable(setovix-polc ${CMAKE_SOURCE_DIR}/tools/setovix-polc/main.cpp)
target_compile_options(setovix-polc PRIVATE -std=gnu++20 -O2 -Wall -Wextra -Werror)
target_link_libraries(setovix-polc PRIVATE setovix_polc)
