# Written by tools/test-costs.py from a finished `make check`: the long
# tests' seconds, so that CTest starts them first in a fresh clone too.
# Only the order matters; run the tool again when the suites change.
foreach(cost IN ITEMS
        kernel.all.smp4=359
        real.programs=352
        real.mm.smp4=328
        real.programs.trinity=164
        real.mm=156
        real.programs.smp4=155
        real.hotplug-load.smp4=151
        real.programs.trinity.smp4=119
        user.all.smp4=117
        kernel.all=56
        kernel.all.cpu-max=56
        kernel.lapic_timer.cokernel=80
        real.block.1k-smp4=77
        user.nosep=72
        real.stress-ng-smp-all.smp4=71
        user.all.cpu-max=71
        host.host_tests.2=70
        user.novdso=68
        user.all=68
        user.norandmaps=68
        Lockref.ConcurrentGetsAndPutsStayExact=67
        real.block.smp4=64
        real.block=58
        kernel.time.lockup.nmi-watchdog-panic=57
        kernel.time.lockup=53
        user.tlbshoot.smp4=50
        user.tlbshoot.tlbsizes.smp4=49
        kernel.time.tick-sched.hres-smp4=49
        host.host_tests.1=46
        user.swap_rt.mq.tmpfs_round_trip=42
        kernel.time.lockup.softlockup-panic-1=39
        user.core-copies.smp4=37
        kernel.time.hpet=35
        host.host_tests.0=34
        kernel.smpboot.hotplug-long=33
        ResourceRam.ExclusiveMemory=32
        user.core-copies=32
        user.all.cpu-max.smp4=32
        user.core-copies.cpu-max=30
        user.swap_rt.mq.anon_on_swap_file=30
        )
    string(REPLACE "=" ";" pair "${cost}")
    list(GET pair 0 name)
    list(GET pair 1 seconds)
    if(TEST ${name})
        set_tests_properties(${name} PROPERTIES COST ${seconds})
    endif()
endforeach()

# The boots that spend most of their time waiting on the guest's clock
# (timers, sleeps, a protocol's own time-outs): one slot each.
set(TOVIX_WAITING_TESTS
    kernel.mq
    kernel.mq-smp2
    kernel.mq-smp4
    kernel.netdev
    kernel.netdev-smp2
    kernel.netdev-smp4
    kernel.netdev.after-softirq-suites
    kernel.pci_hotplug.q35.poll
    kernel.rq
    kernel.rq-smp4
    real.programs.trinity
    real.programs.trinity.smp4
    user.addr
    user.addr.smp2
    user.all
    user.all.cpu-max
    user.mcast
    user.mcast.smp2
    user.mem.procfmt
    user.mem.procfmt-smp2
    user.norandmaps
    user.nosep
    user.novdso
    user.tcp_tcpextra-smp4
    user.tcp_tcpsock
    )
