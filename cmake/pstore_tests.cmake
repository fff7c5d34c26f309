# Persistent-store boots.  The suites' own in-memory backend is the one
# backend where no error record store is present; the choice of backend
# is checked where acpi-erst is there to be refused.
tovix_boot_test(kernel.pstore
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pstore"
    EXPECT "pstore: Registered ktest as persistent store backend")
tovix_boot_test(kernel.pstore.update
    APPEND "${TOVIX_TEST_CONSOLE} pstore.update_ms=20 ktest=pstore_update")
tovix_boot_test(kernel.pstore.backend_choice
    APPEND "${TOVIX_TEST_CONSOLE} pstore.backend=x ktest=pstore_backend_choice"
    QEMU "-object memory-backend-file,id=erstnvram,mem-path=${CMAKE_BINARY_DIR}/apei/erst-choice.bin,size=0x10000,share=on"
         "-device acpi-erst,memdev=erstnvram"
    EXPECT "ERST: Error Record Serialization Table \\(ERST\\) support is initialized\\."
    REJECT "pstore: Registered" "ERST: Could not register")

# The product image with acpi-erst on a fresh store file, four CPUs and
# "panic=1", and no -no-reboot: busybox's /init (usr/pstore/init) finds
# the store empty, leaves a marker in the log and exits; the panic resets
# the machine a second later and the same QEMU run boots again, finding
# the panic's record.  A second run on the same file finds it empty.
set(pstore_run_dir ${CMAKE_BINARY_DIR}/pstore)
foreach(f pstore.list init)
    configure_file(${CMAKE_SOURCE_DIR}/usr/pstore/${f} ${pstore_run_dir}/${f} COPYONLY)
endforeach()
tovix_newc_archive(pstore_run_archive ${pstore_run_dir}/pstore.list ${pstore_run_dir}/pstore.cpio.gz
    COMPRESS gzip)
add_dependencies(pstore_run_archive busybox_archive)
add_custom_target(pstore_run_initrd ALL DEPENDS pstore_run_archive)

set(pstore_run_file ${pstore_run_dir}/erst-store.bin)
set(pstore_run_args --kernel $<TARGET_FILE:vmtovix> --initrd ${pstore_run_dir}/pstore.cpio.gz
    --timeout ${TOVIX_QEMU_LIMIT} --smp 4 --allow-reboot --expect-status 0 --tail 60
    "--qemu-arg=-object memory-backend-file,id=erstnvram,mem-path=${pstore_run_file},size=0x10000,share=on"
    "--qemu-arg=-device acpi-erst,memdev=erstnvram"
    --reject-output "pstore-run: FAIL" --reject-output "Oops" --reject-output "BUG: ")
add_test(NAME real.pstore.fresh COMMAND ${CMAKE_COMMAND} -E rm -f ${pstore_run_file})
set_tests_properties(real.pstore.fresh PROPERTIES LABELS real FIXTURES_SETUP pstore_run_fresh)
add_test(NAME real.pstore.panic_reboot
    COMMAND ${TOVIX_RUNNER} ${pstore_run_args}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=1 pstore_run=crash"
            --expect-output "(?s)pstore: Registered erst as persistent store backend.*pstore-run: store empty at first boot.*Kernel panic - not syncing: Attempted to kill init!.*Rebooting in 1 seconds.*pstore: Registered erst as persistent store backend.*pstore-run: second boot finds: dmesg-erst-"
            --expect-output "pstore-run: dmesg-erst-[0-9]+ holds Panic#1 Part1, the marker and the panic"
            --expect-output "pstore-run: removed, and a remount shows nothing"
            --expect-output "pstore-run: done")
set_tests_properties(real.pstore.panic_reboot PROPERTIES LABELS real TIMEOUT 400
    FIXTURES_REQUIRED pstore_run_fresh FIXTURES_SETUP pstore_run_store)
add_test(NAME real.pstore.new_run
    COMMAND ${TOVIX_RUNNER} ${pstore_run_args}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=1 pstore_run=empty"
            --expect-output "pstore-run: a new run finds the store empty" --expect-output "pstore-run: done"
            --reject-output "Kernel panic")
set_tests_properties(real.pstore.new_run PROPERTIES LABELS real TIMEOUT 400
    FIXTURES_REQUIRED "pstore_run_fresh;pstore_run_store")
