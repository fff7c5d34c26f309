# Sumivo's control files from user space: the test loader of the user
# archive (/sbin/t_su_loader, run by the kernel at the trigger's first
# execution: the four test profiles and every /bin/t_su_* program a
# manager), and t_su_ctrl (version, stat counters and quotas, the manager
# refusal, the profile file's config rules, self_domain, .process_status,
# selections, line buffering), in the user.sumivo boots at one and four
# CPUs.
tovix_user_program(t_su_loader SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/loader.cpp)
tovix_user_program(t_su_ctrl SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/ctrl_test.cpp)
add_dependencies(sumivo_user_archive user_t_su_loader user_t_su_ctrl)

# `make run` under Sumivo: the busybox archive's loader (/sbin/sumivo-init)
# runs at /init, the module activates, the shell works, the demo domain is
# refused with its audit record, the shell as manager reads the policy back
# and rewrites it; again at four CPUs; and with another module chosen no
# "sumivo" directory exists.
set(sumivo_session ${make_run_session} --make-var NET=none)
add_test(NAME real.session.sumivo
    COMMAND ${sumivo_session} "--make-var=APPEND=security=sumivo Sumivo_trigger=/init" --script sumivo)
add_test(NAME real.session.sumivo.smp4
    COMMAND ${sumivo_session} "--make-var=APPEND=security=sumivo Sumivo_trigger=/init" --make-var SMP=4
            --script sumivo)
add_test(NAME real.session.sumivo-off
    COMMAND ${sumivo_session} --make-var APPEND=security=ostrand --script sumivo-off)
set_tests_properties(real.session.sumivo real.session.sumivo.smp4 real.session.sumivo-off
    PROPERTIES LABELS real TIMEOUT 900)

# Before activation: a relative name or a symbolic link of the trigger
# starts no loader, and a missing loader leaves the module inactive until
# the trigger's next execution (t_su_init's) finds it.
tovix_user_program(t_su_pre_loader SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/loader_pre_test.cpp)
add_dependencies(sumivo_user_archive user_t_su_pre_loader)

# A loader that writes no policy: the kernel domain's profile 0 is then
# undefined and activation stops the kernel, naming what is missing.
add_test(NAME kernel.sumivo.activation-stop
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --timeout ${TOVIX_QEMU_LIMIT} --expect-status 37
            --append "${TOVIX_TEST_CONSOLE} ktest.panic_exit security=sumivo Sumivo_loader=/bin/true Sumivo_trigger=/init"
            --expect-output "Calling /bin/true to load policy. Please wait."
            --expect-output "Profile 0 \\(used by '<kernel>'\\) is not defined\\."
            --expect-output "Kernel panic - not syncing: STOP!")
set_tests_properties(kernel.sumivo.activation-stop PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
