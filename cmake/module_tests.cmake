# ---- Loadable modules from user space: init_module and finit_module of
# the test modules (tests/modules, built for the test image), their states,
# references, /proc/modules, /sys/module and /proc/kallsyms entries,
# delete_module's refusals, images broken one field at a time, and hostile
# ones that point outside the image or its tables.  A boot of its own:
# forced loads taint the kernel.
tovix_module(modtest IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/modtest.cpp)
tovix_module(modtest_user IMAGE vmtovix-test USES modtest SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/modtest_user.cpp)
tovix_module(modtest_perm IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/modtest_perm.cpp)

tovix_user_program(t_module SOURCES ${user_src}/module/module_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/module_user.list ${TOVIX_USER_DIR}/module_user.list COPYONLY)
tovix_newc_archive(module_user_archive ${TOVIX_USER_DIR}/module_user.list ${TOVIX_USER_DIR}/module_user.cpio.gz
    COMPRESS gzip)
add_dependencies(module_user_archive user_t_module kmod_modtest kmod_modtest_user kmod_modtest_perm)
add_custom_target(module_user_tests ALL DEPENDS module_user_archive)

# Hostile images must leave no fault report behind, even one the kernel
# survives; a module's debug descriptors and its "dyndbg" are served.
set(module_no_fault --reject-output "Oops|BUG:|WARNING:|general protection fault"
    --reject-output "not built: dynamic debug")
tovix_user_test(user.module INITRD ${TOVIX_USER_DIR}/module_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_module" EXTRA --init-verdict ${module_no_fault})
tovix_user_test(user.module.smp4 INITRD ${TOVIX_USER_DIR}/module_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_module" EXTRA --init-verdict --smp 4 ${module_no_fault})
