# Tests of this area.
# ---- Host: the variable library over a fake firmware store.  The store
# sees what the library queues for a rescan through the work queue's entry.
if(TARGET host_tests)
    target_link_options(host_tests PRIVATE -Wl,--wrap=queue_work_on)
endif()

# ---- The library over the firmware's real store: two EFI boots over one
# kept variable store.  The first starts from the firmware's fresh store
# (the file is removed before it), finds its 37 variables, shows the
# refused writes never reaching the firmware, and leaves a variable; the
# second reads and deletes it.  Only where the EFI image and the firmware
# are built.
if(TARGET vmtovix-test_efi AND DEFINED TOVIX_OVMF_CODE)
    set(efivars_store ${CMAKE_BINARY_DIR}/efivars-kept-store.fd)
    set(efivars_efi_args --kernel ${CMAKE_BINARY_DIR}/vmtovix-test.efi --efi --efi-vars ${efivars_store}
        --smp 4 --rtc 2030-01-01T00:00:00 --timeout ${TOVIX_QEMU_LIMIT})
    add_test(NAME kernel.xk_efivars.fresh_store COMMAND ${CMAKE_COMMAND} -E rm -f ${efivars_store})
    set_tests_properties(kernel.xk_efivars.fresh_store PROPERTIES LABELS kernel
        FIXTURES_SETUP efivars_fresh_store)
    set(efivars_write_line "efivars test: variable left for the next boot")
    set(efivars_read_line "efivars test: the previous boot's variable read and deleted")
    foreach(phase write read)
        add_test(NAME kernel.xk_efivars.${phase}
            COMMAND ${TOVIX_RUNNER} ${efivars_efi_args}
                    --append "${TOVIX_TEST_CONSOLE} efivars_persist_${phase} ktest=xk_efivars"
                    --expect-output "${efivars_${phase}_line}")
        set_tests_properties(kernel.xk_efivars.${phase} PROPERTIES LABELS kernel
            TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT} RESOURCE_LOCK efivars_kept_store)
    endforeach()
    set_tests_properties(kernel.xk_efivars.write PROPERTIES
        FIXTURES_REQUIRED efivars_fresh_store FIXTURES_SETUP efivars_written)
    set_tests_properties(kernel.xk_efivars.read PROPERTIES FIXTURES_REQUIRED efivars_written)
endif()
