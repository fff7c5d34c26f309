# Initial root filesystem archives: the newc generator (a host tool) and
# tovix_newc_archive, which makes an archive from a list file at build time.

add_library(gen_newc_lib STATIC ${CMAKE_SOURCE_DIR}/tools/gen_newc/gen_newc.cpp)
target_compile_options(gen_newc_lib PRIVATE -std=gnu++20 -O2 -Wall -Wextra -Werror)
target_include_directories(gen_newc_lib PUBLIC ${CMAKE_SOURCE_DIR}/tools/gen_newc)
add_executable(gen_newc ${CMAKE_SOURCE_DIR}/tools/gen_newc/gen_newc_main.cpp)
target_compile_options(gen_newc PRIVATE -std=gnu++20 -O2 -Wall -Wextra -Werror)
target_link_libraries(gen_newc PRIVATE gen_newc_lib)

set(TOVIX_COMPRESS ${CMAKE_SOURCE_DIR}/tools/compress-file.sh)

# tovix_newc_archive(<target> <listfile> <out> [COMPRESS gzip|xz|lzma|lzo|lz4|none])
# Builds <out> (relative paths: in the current binary directory) from the
# entries of <listfile> (relative paths: in the current source directory),
# compressed with the method named (none when not given), and a target
# <target> that depends on it.  The bodies the list names are dependencies.
function(tovix_newc_archive target listfile out)
    cmake_parse_arguments(A "" "COMPRESS" "" ${ARGN})
    if(NOT A_COMPRESS)
        set(A_COMPRESS none)
    endif()
    if(NOT A_COMPRESS MATCHES "^(gzip|xz|lzma|lzo|lz4|none)$")
        message(FATAL_ERROR "tovix_newc_archive: unknown compression '${A_COMPRESS}'")
    endif()
    get_filename_component(list ${listfile} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(out ${out} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
    get_filename_component(list_dir ${list} DIRECTORY)

    # The bodies: the third field of every "file" line.
    set(bodies)
    file(STRINGS ${list} lines)
    foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*file[ \t]+[^ \t]+[ \t]+([^ \t#]+)")
            get_filename_component(body ${CMAKE_MATCH_1} ABSOLUTE BASE_DIR ${list_dir})
            list(APPEND bodies ${body})
        endif()
    endforeach()
    # A changed list may name other bodies.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})

    get_filename_component(out_dir ${out} DIRECTORY)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
        COMMAND $<TARGET_FILE:gen_newc> -o ${out}.newc ${list}
        COMMAND sh ${TOVIX_COMPRESS} ${A_COMPRESS} ${out}.newc ${out}
        DEPENDS gen_newc ${list} ${bodies} ${TOVIX_COMPRESS}
        COMMENT "Generating the ${A_COMPRESS} newc archive ${out}"
        VERBATIM)
    add_custom_target(${target} DEPENDS ${out})
endfunction()

# ---- the busybox archive (`make run`, the `real` shell sessions): the
# distribution's busybox-static as /init, its applets' links from
# usr/busybox_applets.list, the /etc files beside it.  The package is
# unpacked into build/busybox/ at configure time (cmake/user.cmake); the
# archive is built when it is.
set(TOVIX_BUSYBOX_ARCHIVE_DIR ${CMAKE_BINARY_DIR}/busybox-archive)
set(TOVIX_BUSYBOX_ARCHIVE ${TOVIX_BUSYBOX_ARCHIVE_DIR}/busybox.cpio.gz)
file(MAKE_DIRECTORY ${TOVIX_BUSYBOX_ARCHIVE_DIR})
file(READ ${CMAKE_SOURCE_DIR}/usr/busybox.list busybox_list)
file(STRINGS ${CMAKE_SOURCE_DIR}/usr/busybox_applets.list busybox_applets REGEX "^[^#]")
string(APPEND busybox_list "# The applets (usr/busybox_applets.list).\n")
foreach(applet IN LISTS busybox_applets)
    string(STRIP "${applet}" applet)
    if(applet)
        string(APPEND busybox_list "slink ${applet} /bin/busybox 0777 0 0 0\n")
    endif()
endforeach()
file(CONFIGURE OUTPUT ${TOVIX_BUSYBOX_ARCHIVE_DIR}/busybox.list CONTENT "${busybox_list}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/usr/busybox.list ${CMAKE_SOURCE_DIR}/usr/busybox_applets.list)
foreach(f passwd group inittab udhcpc.script setovix)
    configure_file(${CMAKE_SOURCE_DIR}/usr/busybox/${f} ${TOVIX_BUSYBOX_ARCHIVE_DIR}/${f} COPYONLY)
endforeach()
# Sumivo's loader, /sbin/sumivo-init, and the policy texts it writes
# (usr/sumivo, installed as /etc/sumivo).
configure_file(${CMAKE_SOURCE_DIR}/usr/busybox/sumivo-init ${TOVIX_BUSYBOX_ARCHIVE_DIR}/sumivo-init COPYONLY)
foreach(f profile exception_policy domain_policy manager)
    configure_file(${CMAKE_SOURCE_DIR}/usr/sumivo/${f} ${TOVIX_BUSYBOX_ARCHIVE_DIR}/sumivo/${f} COPYONLY)
endforeach()
file(CREATE_LINK ${CMAKE_BINARY_DIR}/busybox/root/bin/busybox ${TOVIX_BUSYBOX_ARCHIVE_DIR}/busybox SYMBOLIC)
tovix_newc_archive(busybox_archive ${TOVIX_BUSYBOX_ARCHIVE_DIR}/busybox.list ${TOVIX_BUSYBOX_ARCHIVE}
    COMPRESS gzip)
add_custom_target(busybox_initramfs ALL DEPENDS busybox_archive)
