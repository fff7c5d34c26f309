# Written by tools/test-costs.py from a finished `make check`: the long
# tests' seconds, so that CTest starts them first in a fresh clone too.
# Only the order matters; run the tool again when the suites change.
foreach(cost IN ITEMS
        real.programs=287
        real.mm.smp4=217
        real.programs.smp4=157
        kernel.all.smp4=150
        real.mm=133
        real.hotplug-load.smp4=102
        user.all.smp4=95
        user.all=80
        user.all.cpu-max=79
        host.host_tests.0=78
        real.stress-ng-smp-all.smp4=69
        real.block.smp4=68
        real.block.1k-smp4=67
        host.host_tests.2=61
        real.block=59
        kernel.all=52
        real.programs.trinity=52
        kernel.all.cpu-max=50
        user.tlbshoot.smp4=45
        kernel.lapic_timer.cokernel=43
        user.cgroup.cpu.smp4=41
        user.cgroup.cpu=36
        user.core-copies.smp4=34
        kernel.smpboot.hotplug-long=33
        kernel.time.hpet=32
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
    user.addr
    user.addr.smp2
    user.all
    user.all.cpu-max
    user.mcast
    user.mcast.smp2
    user.mem.procfmt
    user.mem.procfmt-smp2
    user.tcp_tcpextra
    user.tcp_tcpextra-smp4
    user.tcp_tcpsock
    )
