# The platform-bus frameworks' kernel suites in one boot, on one CPU and on
# four: busybox as the modprobe the suites' requests run, the test modules
# (built into ${TOVIX_PLAT_MODULE_DIR}) where modprobe looks, and the
# areas' firmware tables and machine options.  Each area appends to:
#   TOVIX_PLAT_SUITES       its suite names (each begins "plat_");
#   TOVIX_PLAT_CASES        its case count (math(EXPR ...)), so that a
#                           suite that silently stops running fails the count;
#   TOVIX_PLAT_MODULES      the names of its test modules;
#   TOVIX_PLAT_MODULE_DEPS  modules.dep lines of modules needing another
#                           test module ("a.ko: b.ko");
#   TOVIX_PLAT_QEMU         QEMU arguments (an "-acpitable file=..." each);
#   TOVIX_PLAT_APPEND       kernel command-line words (memmap=... reserves);
#   TOVIX_PLAT_DEPENDS      targets that make its tables.
list(LENGTH TOVIX_PLAT_SUITES plat_suite_count)
if(plat_suite_count GREATER 0)
    set(plat_dir ${CMAKE_BINARY_DIR}/plat-boot)
    file(MAKE_DIRECTORY ${plat_dir})
    set(plat_release 3.16.0-9-vesk-686-pae)
    set(plat_list "dir dev 0755 0 0 0\nnod dev/console 0600 0 0 0 c 5 1\nnod dev/null 0666 0 0 0 c 1 3\n")
    string(APPEND plat_list "dir proc 0755 0 0 0\ndir sys 0755 0 0 0\ndir bin 0755 0 0 0\ndir sbin 0755 0 0 0\n")
    string(APPEND plat_list "file bin/busybox ${CMAKE_BINARY_DIR}/busybox/root/bin/busybox 0755 0 0 0\n")
    string(APPEND plat_list "slink sbin/modprobe /bin/busybox 0777 0 0 0\n")
    string(APPEND plat_list "dir lib 0755 0 0 0\ndir lib/modules 0755 0 0 0\ndir lib/modules/${plat_release} 0755 0 0 0\n")
    string(APPEND plat_list "file lib/modules/${plat_release}/modules.dep ${plat_dir}/modules.dep 0644 0 0 0\n")
    set(plat_dep "")
    set(plat_kmods "")
    foreach(m IN LISTS TOVIX_PLAT_MODULES)
        string(APPEND plat_list "file lib/modules/${plat_release}/${m}.ko ${TOVIX_PLAT_MODULE_DIR}/${m}.ko 0644 0 0 0\n")
        set(line "${m}.ko:")
        foreach(d IN LISTS TOVIX_PLAT_MODULE_DEPS)
            if(d MATCHES "^${m}\\.ko:")
                set(line "${d}")
            endif()
        endforeach()
        string(APPEND plat_dep "${line}\n")
        list(APPEND plat_kmods kmod_${m})
    endforeach()
    file(CONFIGURE OUTPUT ${plat_dir}/plat.list CONTENT "${plat_list}")
    file(CONFIGURE OUTPUT ${plat_dir}/modules.dep CONTENT "${plat_dep}")
    tovix_newc_archive(plat_archive ${plat_dir}/plat.list ${plat_dir}/plat.cpio.gz COMPRESS gzip)
    add_dependencies(plat_archive busybox_archive ${plat_kmods} ${TOVIX_PLAT_DEPENDS})
    add_custom_target(plat_initrd ALL DEPENDS plat_archive)
    list(JOIN TOVIX_PLAT_APPEND " " plat_append)
    foreach(smp 1 4)
        set(name kernel.plat)
        if(smp EQUAL 4)
            set(name kernel.plat.smp4)
        endif()
        tovix_boot_test(${name}
            SMP ${smp}
            INITRD ${plat_dir}/plat.cpio.gz
            QEMU ${TOVIX_PLAT_QEMU}
            APPEND "${TOVIX_TEST_CONSOLE} ${plat_append} ktest=plat_*"
            EXPECT "ktest: ${TOVIX_PLAT_CASES} passed, 0 failed")
    endforeach()
endif()
