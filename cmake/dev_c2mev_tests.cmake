# Tests of this area.
#
# The modules: the C2 port core "core", the mevolo core "mevolo", the 8255
# driver "ppidio" on top of it, and the two test boards.
tovix_module(core IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/drivers/misc/c2port/core.cpp
    ${CMAKE_SOURCE_DIR}/drivers/misc/c2port/c2port_proto.cpp)
tovix_module(mevolo IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/drivers/mevolo/mevolo_dev.cpp
    ${CMAKE_SOURCE_DIR}/drivers/mevolo/mevolo_lib.cpp)
tovix_module(ppidio IMAGE vmtovix-test USES mevolo SOURCES ${CMAKE_SOURCE_DIR}/drivers/mevolo/ppidio.cpp)
tovix_module(c2port_test IMAGE vmtovix-test USES core SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/c2port_test.cpp)
tovix_module(mevolo_board_test IMAGE vmtovix-test USES mevolo ppidio
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/mevolo_board_test.cpp)

# ---- From user space, in one boot: the C2 port files over the simulated
# target, and the mevolo device with ppidio over four isa-debugcon ports
# standing in for an 8255 at 0x300 (each reads 0x5a and keeps what is
# written to it in its own file, which the runner checks afterwards) and
# with the board module's own 8255.
tovix_user_program(t_c2mev SOURCES ${user_src}/c2mev/c2mev_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/dev_c2mev_user.list ${TOVIX_USER_DIR}/dev_c2mev_user.list COPYONLY)
tovix_newc_archive(dev_c2mev_user_archive ${TOVIX_USER_DIR}/dev_c2mev_user.list
    ${TOVIX_USER_DIR}/dev_c2mev_user.cpio.gz COMPRESS gzip)
add_dependencies(dev_c2mev_user_archive user_t_c2mev kmod_core kmod_mevolo kmod_ppidio kmod_c2port_test
    kmod_mevolo_board_test)
add_custom_target(dev_c2mev_user_tests ALL DEPENDS dev_c2mev_user_archive)
# The same boot on one CPU and on four (the board's interrupt, the module
# pins and the port files under SMP).
foreach(c2mev_cpus 1 4)
    if(c2mev_cpus EQUAL 1)
        set(c2mev_name user.dev_c2mev)
    else()
        set(c2mev_name user.dev_c2mev.smp4)
    endif()
    add_test(NAME ${c2mev_name}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/user/c2mev/debugcon_run.py
                --dir ${CMAKE_BINARY_DIR}/dev_c2mev-${c2mev_cpus} --
                ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout 300 --smp ${c2mev_cpus}
                --initrd ${TOVIX_USER_DIR}/dev_c2mev_user.cpio.gz
                --append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_c2mev" --init-verdict
                --reject-output "Oops|BUG:|WARNING:|general protection fault")
    set_tests_properties(${c2mev_name} PROPERTIES LABELS user TIMEOUT 330)
endforeach()
