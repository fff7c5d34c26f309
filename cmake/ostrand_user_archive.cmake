# The Ostrand user programs share one archive (usr/ostrand_user.list),
# booted with security=ostrand once per CPU count behind /bin/t_oz_init,
# which loads the compiled profiles of /etc/ostrand/load and runs every
# program /bin/t_oz_* (tests/user/ostrand/oz_init.cpp).  The profile
# texts (policy/ostrand-tests) are compiled at build time by the host's
# ostrand-compile; those the programs load, replace or bend themselves lie
# in /etc/ostrand/aux.

set(TOVIX_OSTRAND_USER_ARCHIVE ${TOVIX_USER_DIR}/ostrand_user.cpio.gz)
set(ostrand_boot_profiles file exec ns ns2 attr cap fs smp-a)
set(ostrand_aux_profiles file file-cache fs-complain blob blob-complain smp-a smp-b smp-final)
set(ostrand_blobs)
foreach(kind boot aux)
    if(kind STREQUAL boot)
        set(dir load)
    else()
        set(dir aux)
    endif()
    foreach(p IN LISTS ostrand_${kind}_profiles)
        set(src ${CMAKE_SOURCE_DIR}/policy/ostrand-tests/${p}.prof)
        set(out ${TOVIX_USER_DIR}/ostrand/${dir}/${p}.bin)
        add_custom_command(OUTPUT ${out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVIX_USER_DIR}/ostrand/${dir}
            COMMAND $<TARGET_FILE:ostrand-compile> -o ${out} ${src}
            DEPENDS ostrand-compile ${src}
            COMMENT "Compiling the Ostrand test profile ${p} (${dir})"
            VERBATIM)
        list(APPEND ostrand_blobs ${out})
    endforeach()
endforeach()
add_custom_target(ostrand_user_profiles DEPENDS ${ostrand_blobs})

configure_file(${CMAKE_SOURCE_DIR}/usr/ostrand_user.list ${TOVIX_USER_DIR}/ostrand_user.list @ONLY)
tovix_newc_archive(ostrand_user_archive ${TOVIX_USER_DIR}/ostrand_user.list ${TOVIX_OSTRAND_USER_ARCHIVE}
    COMPRESS gzip)
add_custom_target(ostrand_user_tests ALL DEPENDS ostrand_user_archive)
add_dependencies(ostrand_user_archive ostrand_user_profiles)

set(ostrand_user_src ${CMAKE_SOURCE_DIR}/tests/user/ostrand)
# init, then one program per area (t_oz_zlock last: it locks the policy).
foreach(p init:oz_init file:file_test exec:exec_test attr:attr_test cap:cap_test fs:fs_test blob:blob_test
        smp:smp_test zlock:zlock_test)
    string(REPLACE ":" ";" pair ${p})
    list(GET pair 0 name)
    list(GET pair 1 src)
    tovix_user_program(t_oz_${name} SOURCES ${ostrand_user_src}/${src}.cpp)
    add_dependencies(ostrand_user_archive user_t_oz_${name})
endforeach()

set(TOVIX_OSTRAND_USER_APPEND "${TOVIX_TEST_CONSOLE} security=ostrand rdinit=/bin/t_oz_init")
tovix_user_test(user.ostrand INITRD ${TOVIX_OSTRAND_USER_ARCHIVE}
    APPEND "${TOVIX_OSTRAND_USER_APPEND}" EXTRA --init-verdict)
# The replacement race needs its three CPUs beside the writer's.
tovix_user_test(user.ostrand.smp4 INITRD ${TOVIX_OSTRAND_USER_ARCHIVE}
    APPEND "${TOVIX_OSTRAND_USER_APPEND}" EXTRA --init-verdict --smp 4)
