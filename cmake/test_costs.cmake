# Written by tools/test-costs.py from a finished `make check`: the long
# tests' seconds, so that CTest starts them first in a fresh clone too.
# Only the order matters; run the tool again when the suites change.
foreach(cost IN ITEMS
        real.programs.smp4=410
        real.programs=405
        real.mm.smp4=373
        kernel.all.smp4=312
        real.mm=262
        kernel.all.cpu-max.smp4=233
        user.core-copies.smp4=219
        real.programs.trinity=187
        kernel.lapic_timer.cokernel=166
        kernel.time.lockup.nmi-watchdog-panic=158
        user_long.tlbshoot.smp4=158
        user.tlbshoot.smp4=157
        user.tlbshoot.tlbsizes.smp4=157
        user.core-copies=154
        kernel.time.lockup=152
        kernel.time.tick-sched.hres-smp4=150
        user.core-copies.cpu-max=140
        user.norandmaps=124
        real.programs.trinity.smp4=123
        real.hotplug-load.smp4=120
        user.novdso=118
        user.timers.periodic=115
        real.block.1k-smp4=114
        user.nosep=112
        user.timers.hres-no-hpet=106
        real.block.smp4=106
        kernel.time.tick-sched.hres-no-hpet=105
        real.block=104
        kernel.all=104
        kernel.all.cpu-max=103
        kernel.time.lockup.softlockup-panic-1=102
        kernel.time.hpet=99
        user.timers.lowres=93
        user.timers.hres=90
        user.all.cpu-max=88
        kernel.smpboot.hotplug-long=82
        kernel.time.tick-sched.lowres=77
        kernel.time.tick-sched.nohz-off=76
        kernel.time.tick-sched.hres=72
        kernel.time.tick-sched.periodic=69
        user.all.cpu-max.smp4=68
        user.all=65
        user.all.smp4=65
        kernel.time.hung_task=63
        kernel.time.hung_task.hung-task-panic-1=58
        kernel.time.tick-broadcast=46
        OfluxLogTest.RemoteMarksSurviveOwnerUpdates=37
        OfluxCriticalTest.EveryOtherCpuIsHeldAndSyncsOncePerSection=36
        IntervalTree.RandomOperationsMatchScan=31
        )
    string(REPLACE "=" ";" pair "${cost}")
    list(GET pair 0 name)
    list(GET pair 1 seconds)
    if(TEST ${name})
        set_tests_properties(${name} PROPERTIES COST ${seconds})
    endif()
endforeach()
