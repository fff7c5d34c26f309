# Host tests of the SETovix policy compiler: errors with their lines, and
# each construct's bytes in the image, read back by the test's own walk of
# the image format.  The compiler library is built a second time with the
# host tests' sanitizers.
if(TOVIX_HOST_TESTS)
    add_executable(setovix_polc_host_tests ${CMAKE_SOURCE_DIR}/tests/host/setovix_polc_test.cpp
        ${CMAKE_SOURCE_DIR}/tools/setovix-polc/polc.cpp)
    target_include_directories(setovix_polc_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/setovix-polc
        ${CMAKE_SOURCE_DIR}/security/setovix/include)
    # At -O0 as the other test programs: the two sources are among the
    # host build's largest, and the tests run for a second either way.
    target_compile_options(setovix_polc_host_tests PRIVATE ${TOVIX_HOST_FLAGS})
    target_link_options(setovix_polc_host_tests PRIVATE -fsanitize=address,undefined)
    target_link_libraries(setovix_polc_host_tests PRIVATE GTest::gtest GTest::gtest_main)
    # The project's own policies must compile: the test reads them.
    # (on the one source: a path define on the target makes every object
    # differ from tree to tree)
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/host/setovix_polc_test.cpp APPEND PROPERTY
        COMPILE_DEFINITIONS SETOVIX_POLICY_DIR="${CMAKE_SOURCE_DIR}/policy/setovix")
    tovix_build_relative(polc_path $<TARGET_FILE:setovix-polc>)
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/host/setovix_polc_test.cpp APPEND PROPERTY
        COMPILE_DEFINITIONS SETOVIX_POLC_PATH="${polc_path}")
    add_dependencies(setovix_polc_host_tests setovix-polc)
    tovix_host_test_program(setovix_polc_host_tests)
endif()

# The busybox archive's confined demo program, which its SETovix start-up
# (usr/busybox/setovix) installs as /tmp/stx-demo.
tovix_user_program(stx-demo SOURCES ${CMAKE_SOURCE_DIR}/tests/user/setovix/stx_demo.cpp)
add_dependencies(busybox_archive user_stx-demo)
add_dependencies(real_shell_top user_stx-demo)

# `make run` under SETovix: the busybox archive's start-up loads its policy,
# the shell stays unconfined, the demo program is refused with its avc
# record (permissive mode records it only); with ARCHIVE=real getfattr and
# setfattr show and change labels and an audit rule on the demo's type
# records its calls, also after the policy is loaded again; the same on four
# CPUs; and with another module chosen no setovixfs exists.
set(setovix_session ${make_run_session} --make-var NET=none)
set(setovix_on "--make-var=APPEND=security=setovix enforcing=1")
add_test(NAME real.session.setovix COMMAND ${setovix_session} ${setovix_on} --script setovix)
add_test(NAME real.session.setovix-real
    COMMAND ${setovix_session} ${setovix_on} --make-var ARCHIVE=real --greeting "^dash on ttyS0"
            --script setovix-real)
add_test(NAME real.session.setovix-real.smp4
    COMMAND ${setovix_session} ${setovix_on} --make-var ARCHIVE=real --make-var SMP=4
            --greeting "^dash on ttyS0" --script setovix-real)
add_test(NAME real.session.setovix-off
    COMMAND ${setovix_session} --make-var APPEND=security=sumivo --script setovix-off)
set_tests_properties(real.session.setovix real.session.setovix-real real.session.setovix-real.smp4
    real.session.setovix-off PROPERTIES LABELS real TIMEOUT 900)
