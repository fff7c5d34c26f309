# Written by tools/test-costs.py from a finished `make check`: the long
# tests' seconds, so that CTest starts them first in a fresh clone too.
# Only the order matters; run the tool again when the suites change.
foreach(cost IN ITEMS
        real.programs=235
        kernel.all.smp4=204
        real.programs.smp4=132
        real.hotplug-load.smp4=127
        real.mm.smp4=100
        real.mm=85
        user.all.smp4=77
        user.all=73
        user.all.cpu-max=72
        real.programs.trinity-perf.smp4=65
        net.session.ipv6-hub.smp4=58
        host.host_tests.2=53
        real.stress-ng-smp-all.smp4=50
        real.block.1k-smp4=46
        user.sumivo.smp4=46
        real.block.smp4=43
        real.block=43
        kernel.patch.smp4=42
        kernel.all=40
        host.host_tests.0=40
        kernel.all.cpu-max=39
        kernel.migrate.hotplug=35
        user.cgroup.cpu.smp4=32
        user.sumivo=32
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
    kernel.all.cpu-max.smp4
    kernel.all.smp4
    kernel.mq-smp2
    kernel.netdev
    kernel.netdev-smp2
    kernel.netdev-smp4
    kernel.netdev.after-softirq-suites
    kernel.pci_hotplug.q35.poll
    kernel.pm_core
    kernel.rq
    kernel.rq-smp4
    kernel.smpboot.hotplug-long
    pm.session.hibernate.test-levels
    real.programs.trinity
    real.programs.trinity-perf.smp4
    real.session.s3.ten
    user.all
    user.all.cpu-max
    user.all.smp4
    user.frag6.smp4
    user.ipv6.tcp6
    user.ipv6.tcp6.smp4
    user.mcast
    user.mcast.smp2
    user.mem.procfmt
    user.mem.procfmt-smp2
    user.sumivo
    user.sumivo.smp4
    user.tcp_tcpextra
    user.tcp_tcpextra-smp4
    user.tcp_tcpsock
    )
