# Ostrand's profiles for the archives `make run` boots (policy/ostrand,
# compiled at build time by tools/ostrand-compile), the start-up that
# loads them, and the shell sessions that boot make run's machine with the
# module chosen.
#
#   ostrand_compile_profile(<out> <source>)
#       a custom command making the policy stream <out> from the text
#       <source> (absolute paths)
function(ostrand_compile_profile out src)
    get_filename_component(name ${out} NAME)
    add_custom_command(OUTPUT ${out}
        COMMAND $<TARGET_FILE:ostrand-compile> -o ${out} ${src}
        DEPENDS ostrand-compile ${src}
        COMMENT "Compiling the Ostrand profiles ${name}"
        VERBATIM)
endfunction()

# The demo profile as written, and the same text in complain mode: the
# replacement the session (and a user) writes to .replace while the demo's
# profile is loaded.
set(ostrand_demo_src ${CMAKE_SOURCE_DIR}/policy/ostrand/demo.prof)
set(ostrand_demo_out ${TOVIX_BUSYBOX_ARCHIVE_DIR}/ostrand)
file(MAKE_DIRECTORY ${ostrand_demo_out})
file(READ ${ostrand_demo_src} ostrand_demo_text)
string(REPLACE "profile /demo/busybox enforce {" "profile /demo/busybox complain {" ostrand_demo_complain
    "${ostrand_demo_text}")
if(ostrand_demo_complain STREQUAL ostrand_demo_text)
    message(FATAL_ERROR "policy/ostrand/demo.prof: no enforcing /demo/busybox profile to make a complain copy of")
endif()
file(CONFIGURE OUTPUT ${ostrand_demo_out}/demo-complain.prof CONTENT "${ostrand_demo_complain}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ostrand_demo_src})
ostrand_compile_profile(${ostrand_demo_out}/demo.bin ${ostrand_demo_src})
ostrand_compile_profile(${ostrand_demo_out}/demo-complain.bin ${ostrand_demo_out}/demo-complain.prof)
configure_file(${CMAKE_SOURCE_DIR}/usr/busybox/ostrand ${TOVIX_BUSYBOX_ARCHIVE_DIR}/ostrand-start COPYONLY)

# The sessions of make run's machine with the module chosen (tools/
# shell-session.py, scripts "ostrand" and "ostrand-off"): the demo refused
# with its record, the listing, a live .replace; at one CPU and at four,
# and over ARCHIVE=real; with another module chosen nothing of Ostrand.
set(ostrand_session ${make_run_session} --make-var NET=none)
add_test(NAME real.session.ostrand
    COMMAND ${ostrand_session} --make-var APPEND=security=ostrand --script ostrand)
add_test(NAME real.session.ostrand.smp4
    COMMAND ${ostrand_session} --make-var APPEND=security=ostrand --make-var SMP=4 --script ostrand)
# The same over the real-programs archive (dash runs the start-up).
add_test(NAME real.session.ostrand-real
    COMMAND ${ostrand_session} --make-var APPEND=security=ostrand --make-var ARCHIVE=real
            --greeting "^dash on ttyS0" --script ostrand)
add_test(NAME real.session.ostrand-off
    COMMAND ${ostrand_session} --make-var APPEND=security=setovix --script ostrand-off)
set_tests_properties(real.session.ostrand real.session.ostrand.smp4 real.session.ostrand-real
    real.session.ostrand-off
    PROPERTIES LABELS real TIMEOUT 900)

# The bench archive's profile (bench/user_bench.cpp, "bench_ostrand"): the
# profile that attaches to /init, with 50 file rules, the one for the
# benchmarks' tmpfs file last.
set(ostrand_bench_text "# Written by cmake/ostrand_demo.cmake.\nprofile /init enforce {\n")
string(APPEND ostrand_bench_text "    /init rm,\n    /dev/console rw,\n    /proc/*/attr/current r,\n    /proc/*/stat r,\n")
foreach(i RANGE 1 45)
    string(APPEND ostrand_bench_text "    /tmp/shm/other${i} r,\n")
endforeach()
string(APPEND ostrand_bench_text "    /tmp/shm/file r,\n}\n")
file(CONFIGURE OUTPUT ${TOVIX_USER_DIR}/ostrand-bench.prof CONTENT "${ostrand_bench_text}" @ONLY)
ostrand_compile_profile(${TOVIX_USER_DIR}/ostrand-bench.bin ${TOVIX_USER_DIR}/ostrand-bench.prof)
