# Written by tools/test-costs.py from a finished `make check`: the long
# tests' seconds, so that CTest starts them first in a fresh clone too.
# Only the order matters; run the tool again when the suites change.
# These are a two-core run's (CI's smallest machine, two tests at once):
# the twenty longest measured, the others scaled below them from a run
# on many cores.
foreach(cost IN ITEMS
        real.mm.smp4=1230
        real.programs.smp4=350
        real.programs=304
        real.programs.trinity=174
        real.mm=171
        user.tlbshoot.tlbsizes.smp4=154
        user.tlbshoot.smp4=153
        kernel.all.smp4=152
        real.hotplug-load.smp4=123
        real.block.1k-smp4=115
        user.all.smp4=108
        kernel.all=107
        kernel.all.cpu-max=106
        user.norandmaps=85
        real.stress-ng-smp-all.smp4=75
        user.nosep=75
        user.novdso=70
        user.core-copies.smp4=69
        kernel.lapic_timer.cokernel=67
        real.block.smp4=62
        real.block=60
        real.programs.trinity.smp4=59
        kernel.time.lockup.nmi-watchdog-panic=54
        kernel.time.lockup=52
        kernel.time.lockup.softlockup-panic-1=51
        user.core-copies=51
        kernel.time.hpet=50
        user.timers.hres-no-hpet=49
        kernel.time.tick-sched.hres-smp4=48
        user.core-copies.cpu-max=48
        kernel.time.tick-sched.hres-no-hpet=47
        user.timers.lowres=42
        user.all.cpu-max=41
        kernel.smpboot.hotplug-long=39
        user.timers.hres=37
        user.timers.periodic=37
        user.all=35
        kernel.time.tick-sched.lowres=34
        kernel.time.tick-sched.hres=32
        kernel.time.tick-sched.nohz-off=32
        kernel.time.tick-sched.periodic=29
        user.all.cpu-max.smp4=22
        kernel.time.hung_task=21
        kernel.time.hung_task.hung-task-panic-1=20
        kernel.all.cpu-max.smp4=5
        )
    string(REPLACE "=" ";" pair "${cost}")
    list(GET pair 0 name)
    list(GET pair 1 seconds)
    if(TEST ${name})
        set_tests_properties(${name} PROPERTIES COST ${seconds})
    endif()
endforeach()
