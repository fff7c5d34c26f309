# trinity, the system-call fuzzer, as nobody for 20,000 calls with every
# kind of descriptor (usr/real-programs/tests/trinity.sh, alone in its
# boot), on one CPU and on four.  A run takes about three minutes of a
# quiet host on one CPU.
foreach(smp 1 4)
    set(name real.programs.trinity)
    if(NOT smp EQUAL 1)
        set(name real.programs.trinity.smp${smp})
    endif()
    tovix_user_test(${name} LABEL real TIMEOUT 900 INITRD ${TOVIX_REAL_ARCHIVE}
        APPEND "${TOVIX_TEST_CONSOLE} real_only=trinity.sh real_verbose=1"
        EXTRA --init-verdict --smp ${smp} --memory 512M --tail 80 --expect-output "real: ok trinity.sh")
endforeach()
