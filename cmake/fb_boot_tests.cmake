# The frame buffers' kernel suites in one boot: the firmware frame buffer
# in a 1024x768 32-bit mode set by the hand-off, beside the test frame
# buffers the suites make; again under four CPUs.  Each area appends its
# suites to TOVIX_FB_SUITES and its case count to TOVIX_FB_CASES, so a
# suite that silently stops running fails the count.
list(LENGTH TOVIX_FB_SUITES fb_suite_count)
if(fb_suite_count GREATER 0)
    foreach(smp 1 4)
        set(name kernel.fb)
        if(smp EQUAL 4)
            set(name kernel.fb.smp4)
        endif()
        tovix_boot_test(${name}
            SMP ${smp}
            APPEND "${TOVIX_TEST_CONSOLE} handoff.video=1024x768x32 ktest=fb_*"
            EXPECT "ktest: ${TOVIX_FB_CASES} passed, 0 failed")
    endforeach()
endif()
