# Written by tools/test-costs.py from a finished `make check`: the long
# tests' seconds, so that CTest starts them first in a fresh clone too.
# Only the order matters; run the tool again when the suites change.
foreach(cost IN ITEMS
        real.mm.smp4=443
        real.programs.smp4=416
        real.programs=393
        real.mm=286
        kernel.all.smp4=271
        kernel.all.cpu-max.smp4=260
        real.programs.trinity=179
        real.hotplug-load.smp4=167
        real.block.1k-smp4=134
        user.core-copies.smp4=132
        kernel.lapic_timer.cokernel=128
        real.block.smp4=119
        real.block=115
        user.nosep=113
        real.programs.trinity.smp4=112
        user.tlbshoot.smp4=111
        user.norandmaps=110
        user.tlbshoot.tlbsizes.smp4=109
        user.novdso=105
        kernel.all=104
        kernel.all.cpu-max=104
        kernel.time.lockup.nmi-watchdog-panic=103
        kernel.time.lockup=100
        kernel.time.lockup.softlockup-panic-1=98
        user.core-copies=97
        kernel.time.hpet=95
        user.timers.hres-no-hpet=93
        user.core-copies.cpu-max=92
        kernel.time.tick-sched.hres-smp4=92
        kernel.time.tick-sched.hres-no-hpet=90
        user.all.cpu-max.smp4=80
        user.timers.lowres=80
        user.all.cpu-max=79
        kernel.smpboot.hotplug-long=75
        user.timers.periodic=70
        user.timers.hres=70
        user.all.smp4=69
        user.all=67
        kernel.time.tick-sched.lowres=65
        kernel.time.tick-sched.nohz-off=62
        kernel.time.tick-sched.hres=61
        kernel.time.tick-sched.periodic=56
        real.stress-ng-smp-all.smp4=54
        kernel.time.hung_task=41
        kernel.time.hung_task.hung-task-panic-1=39
        )
    string(REPLACE "=" ";" pair "${cost}")
    list(GET pair 0 name)
    list(GET pair 1 seconds)
    if(TEST ${name})
        set_tests_properties(${name} PROPERTIES COST ${seconds})
    endif()
endforeach()
