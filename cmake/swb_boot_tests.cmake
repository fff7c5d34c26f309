# The software PCI bus's kernel suites (AGP, the serial boards' quirks and
# DMA, CompactPCI) in one boot, on one CPU and on four: busybox as the
# modprobe the suites' requests run, the test modules (built into
# ${TOVIX_SWB_MODULE_DIR}) where modprobe looks, and the areas' machine
# options (memmap= reserves for the software devices' BARs).  Each area appends to:
#   TOVIX_SWB_SUITES       its suite names (each begins "swb_");
#   TOVIX_SWB_CASES        its case count (math(EXPR ...)), so that a
#                           suite that silently stops running fails the count;
#   TOVIX_SWB_MODULES      the names of its test modules;
#   TOVIX_SWB_MODULE_DEPS  modules.dep lines of modules needing another
#                           test module ("a.ko: b.ko");
#   TOVIX_SWB_QEMU         QEMU arguments (an "-acpitable file=..." each);
#   TOVIX_SWB_APPEND       kernel command-line words (memmap=... reserves);
#   TOVIX_SWB_DEPENDS      targets that make its tables.
list(LENGTH TOVIX_SWB_SUITES swb_suite_count)
if(swb_suite_count GREATER 0)
    set(swb_dir ${CMAKE_BINARY_DIR}/swb-boot)
    file(MAKE_DIRECTORY ${swb_dir})
    set(swb_release 3.16.0-9-vesk-686-pae)
    set(swb_list "dir dev 0755 0 0 0\nnod dev/console 0600 0 0 0 c 5 1\nnod dev/null 0666 0 0 0 c 1 3\n")
    string(APPEND swb_list "dir proc 0755 0 0 0\ndir sys 0755 0 0 0\ndir bin 0755 0 0 0\ndir sbin 0755 0 0 0\n")
    string(APPEND swb_list "file bin/busybox ${CMAKE_BINARY_DIR}/busybox/root/bin/busybox 0755 0 0 0\n")
    string(APPEND swb_list "slink sbin/modprobe /bin/busybox 0777 0 0 0\n")
    string(APPEND swb_list "dir lib 0755 0 0 0\ndir lib/modules 0755 0 0 0\ndir lib/modules/${swb_release} 0755 0 0 0\n")
    string(APPEND swb_list "file lib/modules/${swb_release}/modules.dep ${swb_dir}/modules.dep 0644 0 0 0\n")
    set(swb_dep "")
    set(swb_kmods "")
    foreach(m IN LISTS TOVIX_SWB_MODULES)
        string(APPEND swb_list "file lib/modules/${swb_release}/${m}.ko ${TOVIX_SWB_MODULE_DIR}/${m}.ko 0644 0 0 0\n")
        set(line "${m}.ko:")
        foreach(d IN LISTS TOVIX_SWB_MODULE_DEPS)
            if(d MATCHES "^${m}\\.ko:")
                set(line "${d}")
            endif()
        endforeach()
        string(APPEND swb_dep "${line}\n")
        list(APPEND swb_kmods kmod_${m})
    endforeach()
    file(CONFIGURE OUTPUT ${swb_dir}/swb.list CONTENT "${swb_list}")
    file(CONFIGURE OUTPUT ${swb_dir}/modules.dep CONTENT "${swb_dep}")
    tovix_newc_archive(swb_archive ${swb_dir}/swb.list ${swb_dir}/swb.cpio.gz COMPRESS gzip)
    add_dependencies(swb_archive busybox_archive ${swb_kmods} ${TOVIX_SWB_DEPENDS})
    add_custom_target(swb_initrd ALL DEPENDS swb_archive)
    list(JOIN TOVIX_SWB_APPEND " " swb_append)
    foreach(smp 1 4)
        set(name kernel.swbus)
        if(smp EQUAL 4)
            set(name kernel.swbus.smp4)
        endif()
        tovix_boot_test(${name}
            SMP ${smp}
            INITRD ${swb_dir}/swb.cpio.gz
            QEMU ${TOVIX_SWB_QEMU}
            APPEND "${TOVIX_TEST_CONSOLE} ${swb_append} ktest=swb_*"
            EXPECT "ktest: ${TOVIX_SWB_CASES} passed, 0 failed")
    endforeach()
endif()
