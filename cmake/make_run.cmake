# ---- `make run`: the machine a user boots, and the sessions that boot it.
#
# The busybox archive's network start (usr/busybox/netstart, run by its
# inittab, acting only on make run's boot option netstart=MODULE), and the
# archive of ARCHIVE=real: the real-programs archive with the busybox
# archive's start-up laid over it (usr/busybox/real-shell.list), the two
# concatenated into one RAM disk, which the kernel unpacks one after the
# other.
foreach(f netstart real-profile real-shell.list)
    configure_file(${CMAKE_SOURCE_DIR}/usr/busybox/${f} ${TOVIX_BUSYBOX_ARCHIVE_DIR}/${f} COPYONLY)
endforeach()
set(real_shell_top ${TOVIX_BUSYBOX_ARCHIVE_DIR}/real-shell-top.cpio.gz)
tovix_newc_archive(real_shell_top ${TOVIX_BUSYBOX_ARCHIVE_DIR}/real-shell.list ${real_shell_top} COMPRESS gzip)
foreach(m IN LISTS TOVIX_NET_MODULES)
    add_dependencies(real_shell_top kmod_${m})
endforeach()
set(TOVIX_REAL_SHELL_ARCHIVE ${TOVIX_BUSYBOX_ARCHIVE_DIR}/real-shell.cpio.gz)
add_custom_command(OUTPUT ${TOVIX_REAL_SHELL_ARCHIVE}
    COMMAND sh -c "cat \"$1\" \"$2\" >\"$3\"" sh ${TOVIX_REAL_ARCHIVE} ${real_shell_top} ${TOVIX_REAL_SHELL_ARCHIVE}
    DEPENDS real_programs_archive real_shell_top ${TOVIX_REAL_ARCHIVE} ${real_shell_top}
    COMMENT "Laying make run's start-up over the real-programs archive"
    VERBATIM)
add_custom_target(real_shell ALL DEPENDS ${TOVIX_REAL_SHELL_ARCHIVE})

# The sessions boot what `make run` boots: the session reads the runner's
# arguments from `make run-args` (which builds nothing) with the variables
# given, so a change to the Makefile is what they test.  Each ends with
# `poweroff`, whose ACPI S5 ends QEMU with status 0.
set(make_run_session ${TOVIX_SESSION} --make-run --make-var BUILD=${CMAKE_BINARY_DIR})
# The defaults (2 CPUs, 512 MiB, ne2k_pci with a lease at boot) and a
# forward of guest port 80; then the same with ARCHIVE=real.
add_test(NAME real.session.make-run
    COMMAND ${make_run_session} --make-var FWD=tcp:80 --script make-run)
add_test(NAME real.session.make-run-real
    COMMAND ${make_run_session} --make-var FWD=tcp:80 --make-var ARCHIVE=real --script make-run-real
            --greeting "^dash on ttyS0")
# NIC=ne2k_isa: the driver finds the card where make run put it.
add_test(NAME real.session.make-run-isa
    COMMAND ${make_run_session} --make-var FWD=tcp:80 --make-var NIC=ne2k_isa --script make-run)
# NET=none: no card, no driver, no lease asked for.
add_test(NAME real.session.make-run-no-net
    COMMAND ${make_run_session} --make-var NET=none --script make-run-no-net)
# The start-up with a card no DHCP server answers (alone on a hub): one
# line says so, and the shell is there all the same.
add_test(NAME real.session.make-run-no-lease
    COMMAND ${make_run_session} --make-var NET=none --make-var APPEND=netstart=ne2kfront --script make-run-no-lease
            "--qemu-arg=-netdev hubport,hubid=0,id=h1" "--qemu-arg=-device ne2k_pci,netdev=h1")
set_tests_properties(real.session.make-run real.session.make-run-real real.session.make-run-isa
    real.session.make-run-no-net real.session.make-run-no-lease PROPERTIES LABELS real TIMEOUT 900)

# The Makefile's run variables, read back through `make run-args` and
# `make help` (no build, no QEMU).
add_test(NAME host.make-run-args
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-make-run.py ${CMAKE_BINARY_DIR})
set_tests_properties(host.make-run-args PROPERTIES LABELS host TIMEOUT 120)
