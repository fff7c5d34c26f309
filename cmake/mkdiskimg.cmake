# mkdiskimg: the host tool that writes disk images with partition tables.
add_executable(mkdiskimg ${CMAKE_SOURCE_DIR}/tools/mkdiskimg/mkdiskimg_main.cpp
    ${CMAKE_SOURCE_DIR}/tools/mkdiskimg/disk_images.cpp
    ${CMAKE_SOURCE_DIR}/tools/mkdiskimg/tbfs_writer.cpp)
target_compile_options(mkdiskimg PRIVATE -std=gnu++20 -O2 -Wall -Wextra -Werror)
find_package(ZLIB REQUIRED)
target_link_libraries(mkdiskimg PRIVATE ZLIB::ZLIB)
