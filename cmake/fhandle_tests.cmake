# ---- File handles, stacked-filesystem helpers and character sets
# (cmake/fhandle_sources.cmake)

# Handles on the suite's filesystem with its cache dropped, the directory
# search, tmpfs handles, and the size copy read by three other CPUs.
tovix_boot_test(kernel.exportfs SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=exportfs,fsstack")

# The character-set registry, with the test set's module on the RAM disk
# for busybox's modprobe to load when the registry asks for "nls_ktcp".
tovix_module(nls_ktcp IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/nls_ktcp.cpp)
set(nls_demand_dir ${CMAKE_BINARY_DIR}/nls_demand)
foreach(f nls_demand.list modules.dep modules.alias)
    configure_file(${CMAKE_SOURCE_DIR}/usr/nls/${f} ${nls_demand_dir}/${f} COPYONLY)
endforeach()
tovix_newc_archive(nls_demand_archive ${nls_demand_dir}/nls_demand.list
    ${nls_demand_dir}/nls_demand.cpio.gz COMPRESS gzip)
add_dependencies(nls_demand_archive kmod_nls_ktcp busybox_archive)
add_custom_target(nls_demand_initrd ALL DEPENDS nls_demand_archive)
tovix_boot_test(kernel.nls INITRD ${nls_demand_dir}/nls_demand.cpio.gz APPEND "${TOVIX_TEST_CONSOLE} ktest=nls")

# File handles from user space on tmpfs (tests/user/fhandle_test.cpp), as
# /init's stand-in, on one CPU and on four.
tovix_user_program(t_fhandle SOURCES ${user_src}/fhandle_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/fhandle_user.list ${TOVIX_USER_DIR}/fhandle_user.list COPYONLY)
tovix_newc_archive(fhandle_user_archive ${TOVIX_USER_DIR}/fhandle_user.list
    ${TOVIX_USER_DIR}/fhandle_user.cpio.gz COMPRESS gzip)
add_dependencies(fhandle_user_archive user_t_fhandle)
add_custom_target(fhandle_user_tests ALL DEPENDS fhandle_user_archive)
foreach(variant "user.fhandle;1" "user.fhandle-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_user_test(${name} INITRD ${TOVIX_USER_DIR}/fhandle_user.cpio.gz
        APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_fhandle" EXTRA --init-verdict --smp ${smp})
endforeach()
