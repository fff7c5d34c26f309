# ---- The freezer and devices controllers from user space, on one CPU and
# four: t_cgfreezer (tests/user/cgfreezer_test.cpp) freezes and thaws a
# group of spinners and a sleeper and walks the parent and child rows;
# t_devcg (tests/user/devcg_test.cpp) opens and makes device nodes under
# default-deny and default-allow groups, as root and as uid 1000.
tovix_user_program(t_cgfreezer SOURCES ${user_src}/cgfreezer_test.cpp)
tovix_user_program(t_devcg SOURCES ${user_src}/devcg_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/cgfrzdev_user.list ${TOVIX_USER_DIR}/cgfrzdev_user.list COPYONLY)
tovix_newc_archive(cgfrzdev_user_archive ${TOVIX_USER_DIR}/cgfrzdev_user.list
    ${TOVIX_USER_DIR}/cgfrzdev_user.cpio.gz COMPRESS gzip)
add_dependencies(cgfrzdev_user_archive user_t_cgfreezer user_t_devcg)
add_custom_target(cgfrzdev_user_tests ALL DEPENDS cgfrzdev_user_archive)
foreach(prog cgfreezer devcg)
    set(frzdev_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_${prog}")
    tovix_user_test(user.${prog} INITRD ${TOVIX_USER_DIR}/cgfrzdev_user.cpio.gz
        APPEND "${frzdev_append}" EXTRA --init-verdict)
    tovix_user_test(user.${prog}.smp4 INITRD ${TOVIX_USER_DIR}/cgfrzdev_user.cpio.gz
        APPEND "${frzdev_append}" EXTRA --init-verdict --smp 4)
endforeach()
