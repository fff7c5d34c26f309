# Written by tools/test-costs.py from a finished `make check`: the long
# tests' seconds, so that CTest starts them first in a fresh clone too.
# Only the order matters; run the tool again when the suites change.
foreach(cost IN ITEMS
        real.mm.smp4=294
        real.programs=287
        real.programs.smp4=162
        kernel.all.smp4=158
        real.mm=124
        real.hotplug-load.smp4=109
        user.all.smp4=96
        user.all.cpu-max=80
        user.all=80
        host.host_tests.2=79
        real.stress-ng-smp-all.smp4=71
        real.block.1k-smp4=66
        real.block.smp4=64
        real.block=62
        kernel.all=59
        kernel.all.cpu-max=58
        host.host_tests.0=55
        user.cgroup.cpu.smp4=50
        kernel.lapic_timer.cokernel=50
        user.tlbshoot.smp4=48
        host.host_tests.1=47
        user.cgroup.cpu=40
        user.core-copies.smp4=38
        real.programs.trinity=35
        user.core-copies=34
        kernel.smpboot.hotplug-long=33
        user.tlbshoot.tlbsizes.smp4=33
        user.core-copies.cpu-max=33
        kernel.time.hpet=32
        real.session.tmpfs=31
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
