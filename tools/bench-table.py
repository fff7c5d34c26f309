#!/usr/bin/env python3
"""Prints the table of `make bench`: every hot path's figure beside its floor
and its budget, from the "bench-data: KEY FIGURE FLOOR" lines that the
kernel's benchmarks (bench/mm_bench.cpp, bench/irq_bench.cpp) and the
user-space ones (bench/user_bench.cpp) print.  Figures are guest
instructions per operation (the counter ticks under -icount shift=0).

The budgets live here, in PATHS.  A budget is a number of instructions, or
a multiple of the path's floor ("2.5x"), that multiple plus another path's
figure ("3x+lapic_timer"), a multiple of another path's figure
("1.25*pipe_pingpong"), the same with that figure as the row's floor
("1.2@tmpfs_stat": a path measured in another boot, held to its figure
there), or None for a figure shown only to be watched.  Exit status: 1 when a path that has a budget printed no figure
(or, with --strict, when one is over its budget), else 0.
"""
import argparse
import re
import sys

# key, what, budget
PATHS = [
    ("getpid_int80", "getpid through int 0x80", 100),
    ("getpid_vsyscall", "getpid through __kernel_vsyscall", 90),
    # The same call of a task with an audit context; floor: the trap.
    ("audit_getpid", "getpid of an audited task, no rules", "4x"),
    ("audit_getpid_16rules", "getpid of an audited task, 16 exit rules missing", "5x"),
    ("signal", "signal round trip (kill, handler, rt_sigreturn)", 2400),
    ("pipe_pingpong", "pipe-pair ping-pong, one round trip", 5000),
    # The same trip of two tasks in a cpu control group two levels deep,
    # against the trip of the same run in the root group.
    ("pipe_pingpong_cgroup", "pipe-pair ping-pong, in a cpu group 2 deep", "1.25*pipe_pingpong"),
    # A counting task-clock event on each side of the trip: its context
    # switches in and out twice a trip.
    ("pipe_pingpong_taskclock", "pipe-pair ping-pong, task-clock counter each", "1.3*pipe_pingpong"),
    ("page_alloc", "order-0 page alloc+free", 200),
    # 256 KiB of text with colour sequences written to the visible tty1
    # (hardware scrolling), a KiB at a time; floor: the same KiB through a
    # raw pseudo-terminal pair, written and read back.  The console parses,
    # maps and stores every byte where the pair copies it twice: the 2x
    # wanted of it is not reached yet.
    ("vt_write_tty1_kib", "1 KiB of coloured text to tty1 (floor: pty pair)", "2x"),
    # The boot frame buffer at 1024x768x32; floor: a bare copy of the
    # screen's 3 MiB into it.
    ("fb_fillrect_screen", "full-screen cfb_fillrect, 1024x768x32", "1.5x"),
    # The frame-buffer console's whole 128x48 screen of text moved up a
    # line by redrawing (the boot frame buffer cannot pan).
    ("fb_scroll_line", "one-line scroll of a 128x48 console on fb0", "4x"),
    ("kmalloc64", "kmalloc(64)+kfree", 100),
    # Floor: one trace_clock_local() read and an 8-byte copy.
    ("trace_ring_write8", "trace ring reserve+commit, 8 bytes", "4x"),
    # Socket buffers: floors kmalloc+kfree of 1500 bytes, then the buffer's
    # own alloc+free (a fast clone must cost less than a whole buffer).
    ("skb_alloc_free", "alloc_skb(1500)+kfree_skb", "2x"),
    ("skb_fclone", "skb_clone (fast)+kfree_skb", "1x"),
    # A GPIO line's value read and written through the library; floor: the
    # chip's own get and set.
    ("gpio_get_set", "gpiod_get_value+gpiod_set_value, non-sleeping chip", "2x"),
    # One 4-byte SPI transfer through the queued pump; floor: queueing a
    # kthread work item and waiting for it.
    ("spi_sync_4", "spi_sync of one 4-byte transfer", "1.5x"),
    # The crypto API; floor: a bare copy of the same 4 KiB (4 bytes an
    # instruction).  MD5 is 64 blocks of about 600 simple instructions, AES
    # about 700 a block by table lookups.  The older hash interface over two
    # scatterlist entries stands against the synchronous hash's figure.
    ("crypto_md5_4k", "MD5 of 4 KiB, crypto_shash_digest", "50x"),
    ("crypto_sha1_4k", "SHA-1 of 4 KiB, crypto_shash_digest", "120x"),
    ("crypto_aes128_4k", "AES-128 of 4 KiB, 256 single blocks", "200x"),
    ("crypto_md5_hash_sg", "MD5 of 4 KiB, older interface, 2 entries", "1.1x"),
    ("pipe_throughput", "pipe throughput per 4 KiB (64 KiB writes)", "2.5x"),
    # Local sockets; floors: the pipe throughput and the pipe-pair
    # ping-pong of the same run.
    ("unix_throughput", "local stream socket throughput per 4 KiB", "1.5x"),
    ("unix_pingpong", "local stream socket ping-pong, 1 byte", "1.5x"),
    ("unix_dgram_pingpong", "local datagram socket ping-pong, 1 byte", "1.5x"),
    # Floor: the local datagram ping-pong of the same run.
    ("icmp_echo_lo", "56-byte ICMP echo round trip on lo, raw socket", "3x"),
    # The same echo to ::1 through a raw ICMPv6 socket; floor: the IPv4
    # echo of the run.
    ("icmp6_echo_lo", "56-byte ICMPv6 echo round trip to ::1, raw socket", "1.25x"),
    # TCP and UDP over lo.  The stream's floor is a bare page copy; a
    # stream copies each byte twice, as a pipe does, so its budget sits
    # within 6 % of the pipe's.  The request/response trips' floor: the
    # local stream socket ping-pong of the same run.  The UDP stream (its
    # drops printed beside it) against one way of the UDP trip (half of
    # it); the connect/accept/close cycle against the TCP trip.
    ("tcp_throughput", "TCP stream over lo per 4 KiB (64 KiB writes)", "2.6x"),
    ("tcp_pingpong", "TCP request/response over lo, 1 byte", "2.2x"),
    # Floor: the unsigned TCP request/response of the same run.
    ("tcp_md5_pingpong", "TCP request/response over lo, 1 byte, MD5", "1.5x"),
    ("udp_pingpong", "UDP request/response over lo, 1 byte", "3x"),
    ("udp_stream", "UDP stream over lo, per 1472-byte datagram", "2x"),
    # The same over ::1; floor of each: its IPv4 figure of the run.
    ("tcp6_throughput", "TCP stream over ::1 per 4 KiB (64 KiB writes)", "1.1x"),
    ("tcp6_pingpong", "TCP request/response over ::1, 1 byte", "1.15x"),
    ("udp6_pingpong", "UDP request/response over ::1, 1 byte", "1.15x"),
    ("tcp_connect", "TCP connect+accept+close over lo", "2x"),
    ("fault", "first-touch anonymous page fault", 2200),
    # The same faults, each sampled by a period-1 page-fault event into a
    # mapped ring (IP, TID, TIME, ADDR).
    ("fault_sampled", "first-touch fault, sampled into a ring", "1.3*fault"),
    ("mmap_munmap", "mmap+munmap of one page", 2000),
    # Floors of these three: the pipe ping-pong, and the system-call floor
    # (an uncontended lock must not enter the kernel).
    ("futex_pingpong", "futex ping-pong between two threads", "1.2x"),
    ("mutex_pair", "uncontended mutex lock+unlock", "1x"),
    ("pi_mutex_pair", "uncontended PI mutex lock+unlock", "1x"),
    # Floor: the 8-byte pipe write+read of the same run.
    ("pipe_rw8", "pipe write+read of 8 bytes", None),
    ("eventfd_rw", "eventfd write+read of 8 bytes", "1x"),
    # Floor: the 64-byte pipe write+read of the same run.
    ("pipe_rw64", "pipe write+read of 64 bytes", None),
    ("sysv_msg64", "System V msgsnd+msgrcv of 64 bytes", "1.5x"),
    ("sysv_semop", "System V semop, one element", "1x"),
    # Floor: poll() on the one ready descriptor.
    ("epoll_wait_1000", "epoll_wait, 1 ready of 1,000 watched pipes", "2x"),
    # Block devices (the test block driver's disk): a cached read's floor is
    # the same read of a tmpfs file; direct I/O's a bare 1 MiB copy.
    ("bdev_pread4k", "cached 4 KiB pread of a block device", "1.5x"),
    ("bdev_dio_write1m", "O_DIRECT 1 MiB write of a block device", "2x"),
    ("bdev_dio_read1m", "O_DIRECT 1 MiB read of a block device", "2x"),
    # Floor: the same read of a disk of the same run without run-time PM.
    ("bdev_dio_read1m_rpm", "O_DIRECT 1 MiB read, queue under run-time PM", "1.05x"),
    # Floor: a minor fault of a cached tmpfs page in the same run; each
    # access swaps one page in and another out (1.5x RAM cycled).
    ("swap_fault", "swap round trip per access", "10x"),
    # With memory groups on: the first-touch fault of a task in a group far
    # under its limit, against the same fault in the root group of the run.
    ("fault_memcg_root", "anonymous first-touch fault, root memory group", None),
    ("fault_memcg", "anonymous first-touch fault in a memory group", "1.15*fault_memcg_root"),
    # Floor: a 64-byte socket buffer's alloc_skb+kfree_skb of the same run.
    ("netdev_lo_xmit", "64-byte frame, dev_queue_xmit on lo to packet_type", "4x"),
    # Floor: the IPv4 output route lookup to 127.0.0.1 of the same run.
    ("route6_output", "ip6_route_output to a cached clone", "2x"),
    # A UDP datagram over lo through each family with an accept-all
    # packet hook at every point; floor: the same datagram, no hook.
    ("zarkle_udp4_lo", "UDP datagram over lo, IPv4, accept hooks", "1.2x"),
    ("zarkle_udp6_lo", "UDP datagram over lo, IPv6, accept hooks", "1.2x"),
    # Floor: the same frame sent on lo and taken by recvfrom.
    ("packet_ring", "64-byte frame on lo, taken from a TPACKET_V3 ring", "1x"),
    ("irq_head", "IRQ 0 stub to head handler (median)", 300),
    ("irq_root", "IRQ 0 stub to root handler (median)", 700),
    ("irq_head_stalled", "IRQ 0 to head handler, root stalled", None),
    ("irq_root_stalled", "IRQ 0 to root handler, root stalled", None),
    ("irq_root_unstall", "  of it, unstall to root handler", None),
    # IRQ 0's early acknowledge: the 8259's EOI, or the local APIC's for an
    # I/O APIC edge pin; and the local APIC timer's vector to the tick
    # handler, kept within a tenth of the 8259 path's 582.
    ("irq_ack", "IRQ 0 early acknowledge", None),
    ("lapic_eoi", "local APIC EOI (timer vector acknowledge)", None),
    ("lapic_timer", "APIC timer vector to tick handler (median)", 640),
    ("irq_disable_enable", "local_irq_disable+local_irq_enable", None),
    ("irq_save_restore", "local_irq_save+local_irq_restore", None),
    # Across CPUs (four of them).  The IPI round trip's floor is the same
    # call to the caller's own CPU; its budget adds the one interrupt the
    # target takes, the APIC timer's path above.
    ("ipi_round_trip", "smp_call_function_single to CPU 1, waited", "3x+lapic_timer"),
    ("remote_wake", "futex wake-up to running on another CPU", "1.5x"),
    ("tlb_shootdown", "mprotect pair, one page flushed on 3 other CPUs", "4x"),
    # The start-up (tools/boot-bench.py): vmtovix with the busybox archive,
    # startup_32 to the first instruction of /init.  Watched: over half of
    # it is the waits the hardware's protocols set for devices that are
    # not there (the ISA Plug and Play isolation on every read-data port,
    # the serial ports' FIFO measurement, the PM timer's rate check) and
    # the APIC timer's calibration over its ticks; boot-bench prints the
    # steps.
    ("boot", "start-up, first kernel instruction to /init's", None),
    # Many CPUs at once, each against the same work alone: kswapd's run time
    # per mapped page it reclaims while the space runs on another CPU (floor:
    # running nowhere); fork+exit+wait of a 1 MiB process on four CPUs at
    # once and pipe ping-pong pairs on two CPU pairs at once, per operation
    # of them all (floors: one CPU, one pair).  The balance is watched: the
    # ticks until 8 busy processes started on CPU 0 run two to a CPU (floor:
    # one scheduler tick).
    ("reclaim_mapped", "kswapd reclaim per mapped page, space on another CPU", "1.5x"),
    ("fork_smp4", "fork+exit+wait of a 1 MiB process, 4 CPUs at once", "1.3x"),
    ("pipe_pairs_smp4", "pipe ping-pong, pairs on 2 CPU pairs at once", "1.2x"),
    ("balance_8_on_0", "load balance, 8 busy from CPU 0 to two a CPU", None),
    # Under SETovix, enforcing, in a confined domain (the bench archive's
    # boot of its own); floor of each: the same path of the run without a
    # module, whose rows come first.
    ("tmpfs_open_close", "open+close of a tmpfs file", None),
    ("tmpfs_stat", "stat of a tmpfs file", None),
    ("tmpfs_read4k", "cached 4 KiB pread of an open tmpfs file", None),
    ("stx_tmpfs_open_close", "open+close of a tmpfs file, SETovix", "1.3@tmpfs_open_close"),
    ("stx_tmpfs_stat", "stat of a tmpfs file, SETovix", "1.2@tmpfs_stat"),
    ("stx_tmpfs_read4k", "cached 4 KiB pread of a tmpfs file, SETovix", "1.05@tmpfs_read4k"),
    ("stx_udp_pingpong", "UDP request/response over lo, SETovix", "1.1@udp_pingpong"),
    # Under Sumivo (a boot of its own): first in a domain whose profile is
    # disabled, then enforcing in a domain of 100 ACL entries that grant
    # the access in the last one; floor of each: the disabled figure.
    ("su_floor_open_close", "open+close of a tmpfs file, Sumivo disabled", None),
    ("su_floor_stat", "stat of a tmpfs file, Sumivo disabled", None),
    ("su_tmpfs_open_close", "open+close of a tmpfs file, Sumivo enforcing", "2.5x"),
    ("su_tmpfs_stat", "stat of a tmpfs file, Sumivo enforcing", "2.5x"),
    # Under Ostrand (a boot of its own): first unconfined, then under a
    # profile of 50 file rules that grants the accesses, the file read
    # opened under it; floor of each: the unconfined figure.
    ("os_floor_open_close", "open+close of a tmpfs file, Ostrand unconfined", None),
    ("os_floor_stat", "stat of a tmpfs file, Ostrand unconfined", None),
    ("os_floor_read4k", "cached 4 KiB pread of a tmpfs file, Ostrand unconfined", None),
    ("os_tmpfs_open_close", "open+close of a tmpfs file, Ostrand, 50 rules", "1.5x"),
    ("os_tmpfs_stat", "stat of a tmpfs file, Ostrand, 50 rules", "1.5x"),
    ("os_tmpfs_read4k", "cached 4 KiB pread of a file opened under Ostrand", "1.05x"),
]

# The paths of the boot under SETovix.
SETOVIX_PATHS = {"stx_tmpfs_open_close", "stx_tmpfs_stat", "stx_tmpfs_read4k", "stx_udp_pingpong"}
# The paths of the boot under Sumivo.
SUMIVO_PATHS = {"su_floor_open_close", "su_floor_stat", "su_tmpfs_open_close", "su_tmpfs_stat"}
# The paths of the boot under Ostrand.
OSTRAND_PATHS = {"os_floor_open_close", "os_floor_stat", "os_floor_read4k", "os_tmpfs_open_close", "os_tmpfs_stat",
                 "os_tmpfs_read4k"}

# The paths measured on four CPUs (their own boots in `make bench`).
SMP_PATHS = {"ipi_round_trip", "remote_wake", "tlb_shootdown", "reclaim_mapped", "fork_smp4", "pipe_pairs_smp4",
             "balance_8_on_0"}

DATA = re.compile(r"^(?:\[ *\d+\.\d+\] )?bench-data: (\S+) (-?\d+) (\d+)\s*$")


def parse(lines):
    """{key: (figure, floor)} from console lines; a later line of the same
    key replaces an earlier one."""
    figures = {}
    for line in lines:
        m = DATA.match(line.strip("\r\n"))
        if m:
            figures[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return figures


def against(budget, figures):
    """For a budget held to another path's figure ("1.2@key"): that figure
    as the row's floor, or None when it is missing; False for any other."""
    if not (isinstance(budget, str) and "@" in budget):
        return False
    other = budget.partition("@")[2]
    return figures[other][0] if other in figures else None


def limit(budget, floor, figures=None):
    """The budget as instructions: a multiple of the floor (plus another
    path's figure), or as it is; None when that other figure is missing."""
    if isinstance(budget, str) and "@" in budget:
        return float(budget.partition("@")[0]) * floor if floor else None
    if isinstance(budget, str) and "*" in budget:
        multiple, _, other = budget.partition("*")
        if not figures or other not in figures:
            return None
        return float(multiple) * figures[other][0]
    if isinstance(budget, str):
        multiple, _, other = budget.partition("+")
        extra = 0
        if other:
            if not figures or other not in figures:
                return None
            extra = figures[other][0]
        return float(multiple.rstrip("x")) * floor + extra
    return budget


def rows(figures):
    """(what, figure, floor, ratio, budget text, verdict) per path, in
    PATHS order, then any key PATHS does not know."""
    out = []
    known = set()
    for key, what, budget in PATHS:
        known.add(key)
        if key not in figures:
            out.append((what, None, None, None, budget_text(budget, None), "NO FIGURE" if budget else "-"))
            continue
        figure, floor = figures[key]
        other = against(budget, figures)
        if other is None:
            out.append((what, figure, None, None, budget_text(budget, None), "-"))
            continue
        if other is not False:
            floor = other
        ratio = figure / floor if floor else None
        bound = None if budget is None else limit(budget, floor, figures)
        if bound is None:
            verdict = "-"
        else:
            verdict = "yes" if figure <= bound else "NO"
        out.append((what, figure, floor, ratio, budget_text(budget, floor, figures), verdict))
    for key in sorted(set(figures) - known):
        figure, floor = figures[key]
        out.append((key, figure, floor, figure / floor if floor else None, "-", "-"))
    return out


def budget_text(budget, floor, figures=None):
    if budget is None:
        return "-"
    if isinstance(budget, str) and "@" in budget:
        multiple, _, other = budget.partition("@")
        return f"<= {multiple} x {other}" + (f" ({float(multiple) * floor:.0f})" if floor else "")
    if isinstance(budget, str) and "*" in budget:
        multiple, _, other = budget.partition("*")
        bound = limit(budget, floor, figures)
        return f"<= {multiple} x {other}" + (f" ({bound:.0f})" if bound is not None else "")
    if isinstance(budget, str):
        multiple, _, other = budget.partition("+")
        text = f"<= {multiple} floor" + (f" + {other}" if other else "")
        bound = limit(budget, floor, figures) if floor else None
        return text + (f" ({bound:.0f})" if bound is not None else "")
    return f"<= {budget}"


def render(table):
    head = ("path", "figure", "floor", "ratio", "budget", "inside")
    cells = [head] + [(what, "-" if fig is None else str(fig), "-" if floor is None else str(floor),
                       "-" if ratio is None else f"{ratio:.2f}", budget, verdict)
                      for what, fig, floor, ratio, budget, verdict in table]
    widths = [max(len(c[i]) for c in cells) for i in range(len(head))]
    lines = []
    for n, c in enumerate(cells):
        lines.append("  ".join(c[i].ljust(widths[i]) if i in (0, 4, 5) else c[i].rjust(widths[i])
                               for i in range(len(head))).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("logs", nargs="+", help="console output of the bench runs")
    ap.add_argument("--strict", action="store_true", help="fail when a path is over its budget")
    args = ap.parse_args()
    figures = {}
    for path in args.logs:
        with open(path, encoding="utf-8", errors="replace") as f:
            figures.update(parse(f))
    table = rows(figures)
    print(render(table))
    missing = [r[0] for r in table if r[5] == "NO FIGURE"]
    over = [r[0] for r in table if r[5] == "NO"]
    print(f"bench-table: {sum(r[5] == 'yes' for r in table)} inside their budgets, "
          f"{len(over)} over, {len(missing)} without a figure")
    for what in missing:
        print(f"bench-table: no figure for: {what}")
    sys.exit(1 if missing or (args.strict and over) else 0)


if __name__ == "__main__":
    main()
