# Written by tools/test-costs.py from a finished `make check`: the long
# tests' seconds, so that CTest starts them first in a fresh clone too.
# Only the order matters; run the tool again when the suites change.
foreach(cost IN ITEMS
        real.programs=422
        real.mm.smp4=197
        real.programs.trinity=190
        real.programs.smp4=161
        kernel.all.smp4=147
        real.hotplug-load.smp4=101
        user.all.smp4=95
        real.programs.trinity.smp4=90
        real.mm=85
        user.cgroup.cpu.smp4=77
        user.all.cpu-max=77
        user.all=76
        real.stress-ng-smp-all.smp4=73
        host.host_tests.2=72
        kernel.lapic_timer.cokernel=72
        real.block.1k-smp4=67
        real.block.smp4=58
        real.block=58
        kernel.all=55
        kernel.all.cpu-max=53
        user.cgroup.cpu=50
        user.tlbshoot.smp4=49
        user.blkcg.smp4=49
        host.host_tests.1=44
        host.host_tests.0=42
        kernel.time.hpet=37
        user.core-copies.smp4=35
        kernel.smpboot.hotplug-long=30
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
    user.tcp_tcpextra-smp4
    user.tcp_tcpsock
    )
