# Tests of this area.
# ---- Host: the variable library over a fake firmware store.  The store
# sees what the library queues for a rescan through the work queue's entry.
if(TARGET host_tests)
    target_link_options(host_tests PRIVATE -Wl,--wrap=queue_work_on)
endif()
