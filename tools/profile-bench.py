#!/usr/bin/env python3
"""Guest instructions per function for one benchmark of `make bench`.

Boots the benchmark's image as `make bench` does (-icount shift=0,sleep=off) with
"bench_profile=KEY", which makes the benchmark run its timed loop between
the calls bench_profile_begin() and bench_profile_end().  Through QEMU's gdb
stub, gdb stops at the first call, switches the emulator to one instruction
per translated block with the execution trace on (`-d exec,nochain`: one
trace line per instruction executed, string instructions once per turn, as
-icount counts them), and stops the trace at the second.  Each traced
address is mapped to the function holding it (nm of the kernel image, and
of the user-space benchmark for a user-space key); the top functions are
printed with their instructions per operation and their share.

    tools/profile-bench.py signal            # top 25 functions of the signal round trip
    tools/profile-bench.py page_alloc -n 40
    tools/profile-bench.py --list            # the keys
    tools/profile-bench.py tcp_throughput --callers __div64_32   # and who runs it

With --lines FUNCTION, the function's own instructions per source line.
With --callers FUNCTION, the function's own instructions are also split by
the code it was entered from: its callers, and the callees of its that
returned into it (so a leaf function's split is by caller alone), with
the calls per operation each caller made.

The figures are a little above `make bench`'s: the window also holds the
loop's own instructions and the two marker calls, and a faulting
instruction is traced again when it is restarted.

A benchmark that times a stretch of its loop by two clock reads (the
wake-ups: the waker's stamp to the sleeper's read) is counted only between
them, on every CPU: each instruction traced after an RDTSC of the first
function and before the next RDTSC of the second (--window FROM,TO names
the two functions; --window none counts the whole loop).
"""
import argparse
import bisect
import collections
import importlib.util
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
# As the Makefile boots the benchmarks.
DEFAULT_APPEND = "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200"

# The interrupt benchmarks' window is mostly the interrupted loop's turns:
# those functions are left out of the trace (QEMU's -dfilter) unless asked.
IRQ_LOOPS = ["(anonymous namespace)::spin(unsigned long)", "(anonymous namespace)::spin_unstalling(unsigned long)"]

# key: the kernel suite that runs it, or None for bench/user_bench.cpp.
BENCHES = {
    "page_alloc": "bench",
    "vt_write_tty1_kib": None,
    "kmalloc64": "bench",
    "trace_ring_write8": "bench_trace_ring",
    "fb_fillrect_screen": "bench_fb",
    "fb_scroll_line": "bench_fb",
    "irq_root": "bench_irq",
    "irq_root_stalled": "bench_irq",
    "irq_head": "bench_irq",
    "irq_head_stalled": "bench_irq",
    "irq_disable_enable": "bench_irq",
    "irq_save_restore": "bench_irq",
    "irq_ack": "bench_irq",
    "lapic_eoi": "bench_irq",
    "lapic_timer": "bench_irq",
    "skb_alloc_free": "bench_skb",
    "skb_fclone": "bench_skb",
    "gpio_get_set": "bench_gpio",
    "spi_sync_4": "bench_spi",
    "crypto_md5_4k": "bench_crypto",
    "crypto_sha1_4k": "bench_crypto",
    "crypto_aes128_4k": "bench_crypto",
    "crypto_md5_hash_sg": "bench_crypto",
    "netdev_lo_xmit": "bench_netdev",
    "route6_output": "bench_route6",
    "ip4_route_output": "bench_route6",
    "zarkle_udp4_lo": "bench_zarkle",
    "zarkle_udp6_lo": "bench_zarkle",
    "getpid_int80": None,
    "getpid_vsyscall": None,
    "audit_getpid": None,
    "audit_getpid_16rules": None,
    "signal": None,
    "fault": None,
    "fault_sampled": None,
    "mmap_munmap": None,
    "pipe_throughput": None,
    "pipe_pingpong": None,
    "pipe_pingpong_cgroup": None,
    "pipe_pingpong_taskclock": None,
    "unix_throughput": None,
    "unix_pingpong": None,
    "unix_dgram_pingpong": None,
    "icmp_echo_lo": None,
    "icmp6_echo_lo": None,
    "tcp_throughput": None,
    "tcp6_throughput": None,
    "tcp_pingpong": None,
    "tcp6_pingpong": None,
    "tcp_md5_pingpong": None,
    "udp_pingpong": None,
    "udp6_pingpong": None,
    "udp_stream": None,
    "tcp_connect": None,
    "packet_ring": None,
    "futex_pingpong": None,
    "mutex_pair": None,
    "pi_mutex_pair": None,
    "pipe_rw8": None,
    "eventfd_rw": None,
    "pipe_rw64": None,
    "sysv_msg64": None,
    "sysv_semop": None,
    "epoll_wait_1000": None,
    "bdev_pread4k": None,
    "bdev_dio_write1m": None,
    "bdev_dio_read1m": None,
    "swap_fault": None,
    "bdev_dio_read1m_norpm": None,
    "bdev_dio_read1m_rpm": None,
    "fault_memcg_root": None,
    "fault_memcg": None,
    "tmpfs_open_close": None,
    "tmpfs_stat": None,
    "tmpfs_read4k": None,
    "stx_tmpfs_open_close": None,
    "stx_tmpfs_stat": None,
    "stx_tmpfs_read4k": None,
    "stx_udp_pingpong": None,
    "su_floor_open_close": None,
    "su_floor_stat": None,
    "su_tmpfs_open_close": None,
    "su_tmpfs_stat": None,
    "os_floor_open_close": None,
    "os_floor_stat": None,
    "os_floor_read4k": None,
    "os_tmpfs_open_close": None,
    "os_tmpfs_stat": None,
    "os_tmpfs_read4k": None,
}

# The user-space benchmarks with a program and archive of their own, as
# `make bench` boots them: key: (the archive, the program, its words).
OWN_PROGRAMS = {
    "vt_write_tty1_kib": ("vt_bench.cpio.gz", "t_vt_bench", "rdinit=/bin/t_vt_bench"),
}

# The user-space benchmarks' own words, as `make bench` boots them (their
# block benchmarks use the test block driver's disk 0).
USER_APPEND = "tbd.nr=1 tbd.size_mb=8"
# The user-space benchmarks with a boot of their own: key: (the
# command-line words, the memory).  The swap round trip's kernel has 64 MiB;
# the test block driver's disk lies in the 128 MiB beside it.
OWN_BOOTS = {
    "swap_fault": ("memmap=128M$64M tbd.phys=64M,128M tbd.nr=1 bench_swap=1", "192M"),
    # The faults with memory groups on.
    "fault_memcg_root": ("cgroup_enable=memory bench_memcg=1", "256M"),
    "fault_memcg": ("cgroup_enable=memory bench_memcg=1", "256M"),
    # The boot frame buffer in the mode the drawing benchmarks want.
    "fb_fillrect_screen": ("handoff.video=1024x768x32", "256M"),
    "fb_scroll_line": ("handoff.video=1024x768x32", "256M"),
    # Disk 0 under run-time PM, disk 1 the same without.
    "bdev_dio_read1m_norpm": ("tbd.nr=2 tbd.size_mb=8 tbd.mode=sq tbd.rpm_ms=1000 bench_rpm=1", "256M"),
    "bdev_dio_read1m_rpm": ("tbd.nr=2 tbd.size_mb=8 tbd.mode=sq tbd.rpm_ms=1000 bench_rpm=1", "256M"),
}
# Under SETovix, enforcing, as the Makefile's BENCH_SETOVIX_APPEND boots them.
SETOVIX_APPEND = ("security=setovix enforcing=1 rdinit=/bin/t_stx_init stx_policy=/etc/setovix/bench.pol "
                  "stx_run=/init bench_setovix=1")
OWN_BOOTS.update({key: (SETOVIX_APPEND, "256M") for key in BENCHES if key.startswith("stx_")})
# Under Sumivo, as the Makefile's BENCH_SUMIVO_APPEND boots them.
SUMIVO_APPEND = "security=sumivo Sumivo_loader=/sbin/su-bench-loader Sumivo_trigger=/init bench_sumivo=1"
OWN_BOOTS.update({key: (SUMIVO_APPEND, "256M") for key in BENCHES if key.startswith("su_")})
# Under Ostrand, as the Makefile's BENCH_OSTRAND_APPEND boots them.
OSTRAND_APPEND = "security=ostrand bench_ostrand=1"
OWN_BOOTS.update({key: (OSTRAND_APPEND, "256M") for key in BENCHES if key.startswith("os_")})

# The paths across CPUs, booted as `make bench` boots them on four CPUs:
# key: (the kernel suite, or None for bench/user_bench.cpp, and the extra
# command-line words).
SMP_BENCHES = {
    "ipi_round_trip": ("bench_smp", ""),
    "ipi_floor": ("bench_smp", ""),
    "local_wake": (None, "bench_smp=1"),
    "remote_wake": (None, "bench_smp=1"),
    "shootdown_local": (None, "bench_smp=1"),
    "shootdown_remote": (None, "bench_smp=1"),
    "reclaim_alone": ("bench_smp", ""),
    "reclaim_mapped": ("bench_smp", ""),
    "fork_smp1": (None, "bench_smp=1"),
    "fork_smp4": (None, "bench_smp=1"),
    "pipe_pair_alone": (None, "bench_smp=1"),
    "pipe_pairs_smp4": (None, "bench_smp=1"),
}
SMP_CPUS = 4

# key: the functions whose RDTSCs open and close the stretch the figure times.
WINDOWS = {
    "local_wake": ("(anonymous namespace)::wake_once()", "(anonymous namespace)::sleeper(void*)"),
    "remote_wake": ("(anonymous namespace)::wake_once()", "(anonymous namespace)::sleeper(void*)"),
}


def run_qemu_module():
    spec = importlib.util.spec_from_file_location("run_qemu", os.path.join(HERE, "run-qemu.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def symbols(image):
    """Sorted (address, name, size) of the image's functions; size 0 for an
    assembler label, which holds everything up to the next symbol."""
    out = subprocess.run(["nm", "-n", "-S", "-C", "--defined-only", image], check=True, capture_output=True,
                         text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(maxsplit=3)
        if len(parts) == 4 and len(parts[2]) == 1 and parts[2] in "tTwWiI":
            syms.append((int(parts[0], 16), parts[3], int(parts[1], 16)))
        elif len(parts) >= 3 and parts[1] in ("t", "T", "w", "W"):
            syms.append((int(parts[0], 16), line.split(maxsplit=2)[2], 0))
    return syms


def function_of(syms, addrs, pc):
    """The function holding pc; code no image names (the vDSO, say) is
    grouped by page."""
    i = bisect.bisect_right(addrs, pc) - 1
    if i >= 0:
        addr, name, size = syms[i]
        if size == 0 or pc < addr + size:
            return name
    return f"[no symbol: page {pc & ~0xfff:#010x}]"


def extent(syms, name):
    """The function's [start, end)."""
    for addr, sym, size in syms:
        if sym == name:
            return addr, addr + max(size, 1)
    return None


def dfilter(excluded):
    """QEMU's -dfilter ranges: every address outside the excluded extents."""
    ranges, at = [], 0
    for start, end in sorted(excluded):
        if start > at:
            ranges.append(f"{at:#x}..{start - 1:#x}")
        at = max(at, end)
    ranges.append(f"{at:#x}..0xffffffff")
    return ",".join(ranges)


def address_of(syms, name):
    for addr, sym, _ in syms:
        if sym == name:
            return addr
    sys.exit(f"profile-bench: no symbol {name}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# "Trace 0: 0x7f00.. [cs_base/pc/flags/cflags] symbol", 0 the CPU's index
TRACE_PC = re.compile(rb"^Trace (\d+): \S+ \[[0-9a-f]+/([0-9a-f]+)/")


def rdtscs(image, syms, name):
    """The addresses of the RDTSC instructions in the function."""
    span = extent(syms, name)
    if not span:
        sys.exit(f"profile-bench: no symbol {name}")
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--start-address={span[0]:#x}",
                          f"--stop-address={span[1]:#x}", image], check=True, capture_output=True, text=True).stdout
    found = [int(m.group(1), 16) for m in re.finditer(r"^\s*([0-9a-f]+):\s+rdtsc\b", out, re.M)]
    if not found:
        sys.exit(f"profile-bench: no RDTSC in {name}")
    return found


def count_trace(path, counts, keep=0, kept=None, watched=(), entries=None, calls=None, window=None, stretches=None):
    """Counts the instructions per (CPU, pc); with watched extents, also
    the instructions spent in each, per (watched index, the pc the CPU
    came from when it entered) in entries, and in calls the entries at
    the first instruction (calls rather than returns into it).  window:
    (opening pcs, closing pcs) as trace text, outside which nothing is
    counted; stretches gets the length of each stretch closed."""
    last, inside = {}, {}
    open_ = window is None
    length = 0
    with open(path, "rb") as f:
        for line in f:
            m = TRACE_PC.match(line)
            if m:
                if window:
                    pc = m.group(2)
                    if pc in window[0]:
                        if not open_:
                            length = 0
                        open_ = True
                    elif pc in window[1] and open_:
                        open_ = False
                        stretches.append(length)
                    if not open_:
                        continue
                    length += 1
                counts[(int(m.group(1)), m.group(2))] += 1
                if keep:
                    kept.append((int(m.group(1)), int(m.group(2), 16)))
                    keep -= 1
                if watched:
                    cpu, pc = int(m.group(1)), int(m.group(2), 16)
                    at = next((i for i, (start, end) in enumerate(watched) if start <= pc < end), None)
                    if at is None:
                        inside.pop(cpu, None)
                    else:
                        if inside.get(cpu, (None,))[0] != at:
                            inside[cpu] = (at, last.get(cpu, 0))
                            if pc == watched[at][0]:
                                calls[inside[cpu]] += 1
                        entries[inside[cpu]] += 1
                    last[cpu] = pc

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("key", nargs="?", help="the benchmark (see --list)")
    ap.add_argument("-n", "--top", type=int, default=25, help="functions shown")
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--append", default=DEFAULT_APPEND, help="the kernel's command line before the bench's options")
    ap.add_argument("--timeout", type=float, default=1800)
    ap.add_argument("--list", action="store_true", help="print the benchmarks' keys")
    ap.add_argument("--exclude", action="append", default=None, metavar="FUNCTION",
                    help="a function (as nm -C names it) left out of the trace; by default the "
                         "interrupted loops of the IRQ benchmarks")
    ap.add_argument("--no-exclude", action="store_true", help="trace every function")
    ap.add_argument("--console", action="store_true", help="print the guest's console at the end")
    ap.add_argument("--window", metavar="FROM,TO",
                    help="count only from an RDTSC in function FROM to the next RDTSC in TO (as nm -C names "
                         "them); 'none': the whole loop; by default the wake-ups' own stretch")
    ap.add_argument("--sequence", type=int, default=0, metavar="N",
                    help="also print the path of the first N traced instructions, one line per run of "
                         "instructions in one function on one CPU")
    ap.add_argument("--callers", action="append", default=[], metavar="FUNCTION",
                    help="also split the function's own instructions by the function it was entered "
                         "from (its caller, or the code a return from a callee of its came back to); "
                         "repeatable")
    ap.add_argument("--lines", action="append", default=[], metavar="FUNCTION",
                    help="also print the function's instructions per source line (addr2line); repeatable")
    args = ap.parse_args()
    if args.list or not args.key:
        for key, suite in BENCHES.items():
            print(f"{key:20} {'ktest=' + suite if suite else 'user_bench'}")
        for key, (suite, extra) in SMP_BENCHES.items():
            print(f"{key:20} {'ktest=' + suite if suite else 'user_bench'} {extra} (-smp {SMP_CPUS})")
        return
    if args.key not in BENCHES and args.key not in SMP_BENCHES:
        sys.exit(f"profile-bench: unknown benchmark {args.key} (see --list)")
    if not shutil.which("gdb"):
        sys.exit("profile-bench: needs gdb (for QEMU's gdb stub)")

    smp, extra = 1, ""
    if args.key in SMP_BENCHES:
        (suite, extra), smp = SMP_BENCHES[args.key], SMP_CPUS
    else:
        suite = BENCHES[args.key]
        extra = "" if suite else USER_APPEND
    archive, program = "bench.cpio.gz", "user_bench"
    if args.key in OWN_PROGRAMS:
        archive, program, extra = OWN_PROGRAMS[args.key]
    memory = "256M"
    if args.key in OWN_BOOTS:
        extra, memory = OWN_BOOTS[args.key]
    kernel = os.path.join(args.build, "vmtovix-test")
    syms = symbols(kernel)
    append = f"{args.append} {extra} bench_profile={args.key}".replace("  ", " ")
    initrd = None
    if suite:
        append += f" ktest={suite}"
        marks = syms
    else:
        initrd = os.path.join(args.build, "user", archive)
        marks = symbols(os.path.join(args.build, "user", program))
        syms = sorted(syms + marks)
    begin, end = address_of(marks, "bench_profile_begin"), address_of(marks, "bench_profile_end")
    excluded = [] if args.no_exclude else (args.exclude if args.exclude is not None else
                                           IRQ_LOOPS if args.key.startswith("irq_") else [])
    extents = [(name, extent(syms, name)) for name in excluded]
    extents = [(name, e) for name, e in extents if e]
    window, stretches = None, []
    ends = args.window.split(",", 1) if args.window and args.window != "none" else \
        None if args.window == "none" else WINDOWS.get(args.key)
    if ends:
        image = kernel if suite else os.path.join(args.build, "user", program)
        # As the trace prints a pc: lower-case hex, no 0x, zero-padded to 8 digits (i386).
        window = tuple({f"{a:08x}".encode() for a in rdtscs(image, marks, name)} for name in ends)

    tmp = tempfile.mkdtemp(prefix="profile-bench-")
    try:
        trace = os.path.join(tmp, "trace")
        console = os.path.join(tmp, "console")
        os.mkfifo(trace)
        counts = collections.Counter()
        kept = []
        watched = []
        for name in args.callers:
            e = extent(syms, name)
            if not e:
                sys.exit(f"profile-bench: no symbol {name}")
            watched.append(e)
        entries, calls = collections.Counter(), collections.Counter()
        reader = threading.Thread(target=count_trace,
                                  args=(trace, counts, args.sequence, kept, watched, entries, calls, window, stretches))
        reader.start()
        port = free_port()
        # The monitor command's name changed in QEMU 8.1.
        version = subprocess.run(["qemu-system-i386", "--version"], capture_output=True, text=True).stdout
        m = re.search(r"version (\d+)\.(\d+)", version)
        one_insn = "one-insn-per-tb" if m and (int(m.group(1)), int(m.group(2))) >= (8, 1) else "singlestep"
        cmd = ["qemu-system-i386", "-M", "pc", "-cpu", run_qemu_module().CPU, "-m", memory, "-smp", str(smp),
               "-no-reboot", "-net", "none", "-kernel", kernel, "-append", append, "-icount", "shift=0,sleep=off",
               "-display", "none", "-serial", f"file:{console}", "-serial", "null", "-monitor", "none",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-D", trace,
               "-gdb", f"tcp:127.0.0.1:{port}", "-S"]
        if initrd:
            cmd += ["-initrd", initrd]
        if suite and smp == 1:
            # As `make bench` boots the one-CPU kernel suites: the HPET's
            # legacy replacement would keep the PIT off IRQ 0, and a
            # different timer would let its interrupts fall in other windows.
            cmd += ["-no-hpet"]
        if extents:
            cmd += ["-dfilter", dfilter(e for _, e in extents)]
        qemu_err = open(os.path.join(tmp, "qemu-stderr"), "w+")
        qemu = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=qemu_err)
        script = os.path.join(tmp, "gdb")
        with open(script, "w") as f:
            f.write(f"""set pagination off
set confirm off
set architecture i386
target remote 127.0.0.1:{port}
break *{begin:#x}
continue
delete
monitor {one_insn} on
monitor log exec,nochain
break *{end:#x}
continue
monitor log none
monitor {one_insn} off
delete
detach
""")
        try:
            gdb = subprocess.run(["gdb", "-nx", "-batch", "-x", script], stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=args.timeout)
            # Detached, the run goes on to print the benchmark's own figure.
            try:
                qemu.wait(timeout=args.timeout)
            except subprocess.TimeoutExpired:
                pass
        finally:
            if qemu.poll() is None:
                qemu.kill()
            qemu.wait()
            # QEMU may never have opened the trace: let the reader go.
            if reader.is_alive():
                with open(trace, "wb"):
                    pass
            reader.join()
        with open(console, encoding="utf-8", errors="replace") as f:
            text = f.read()
        qemu_err.seek(0)
        errors = qemu_err.read()
        qemu_err.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    if args.console:
        print(text)
    m = re.search(rf"bench-profile: {re.escape(args.key)} (\d+) operations", text)
    if not m or not counts:
        print(text[-3000:])
        print(gdb.stdout[-2000:], gdb.stderr[-2000:], errors[-2000:])
        sys.exit(f"profile-bench: the benchmark {args.key} never reached its marks")
    ops = int(m.group(1))

    addrs = [a for a, _, _ in syms]
    per_func = collections.Counter()
    per_cpu = collections.defaultdict(collections.Counter)
    cpus = collections.Counter()
    for (cpu, pc), n in counts.items():
        name = function_of(syms, addrs, int(pc, 16))
        per_func[name] += n
        per_cpu[name][cpu] += n
        cpus[cpu] += n
    total = sum(per_func.values())
    if kept:
        runs = []
        for cpu, pc in kept:
            name = function_of(syms, addrs, pc)
            if runs and runs[-1][0] == cpu and runs[-1][1] == name:
                runs[-1][2] += 1
            else:
                runs.append([cpu, name, 1])
        for cpu, name, n in runs:
            print(f"  CPU {cpu} {n:6}  {name}")
    if window:
        # A wake-up that finds the sleeper still on its way to sleep is far
        # shorter: the spread says whether the run mixed the two.
        lengths = sorted(stretches) or [0]
        print(f"profile-bench: {args.key}: counted from an RDTSC of {ends[0]} to one of {ends[1]}, "
              f"{len(stretches)} stretches: shortest {lengths[0]}, median {lengths[len(lengths) // 2]}, "
              f"longest {lengths[-1]}")
    print(f"profile-bench: {args.key}: {total} instructions traced over {ops} operations, "
          f"{total / ops:.1f} per operation")
    own = re.search(rf"bench-data: {re.escape(args.key)} (-?\d+) (\d+)", text)
    if own:
        print(f"profile-bench: {args.key}: the benchmark's own figure {own.group(1)}, floor {own.group(2)}")
        if not extents and abs(total / ops - int(own.group(1))) > 0.05 * int(own.group(1)) + 5:
            print("profile-bench: the trace and the figure differ: is the trace one line per instruction?")
    for name, _ in extents:
        print(f"profile-bench: not traced: {name}")
    if smp > 1:
        print("profile-bench: per CPU: " + ", ".join(f"CPU {c} {cpus[c] / ops:.1f}" for c in sorted(cpus)))
        print(f"{'per op':>10}  {'share':>6}  {'count':>10}  {'per op on CPU 0..' + str(smp - 1):>32}  function")
    else:
        print(f"{'per op':>10}  {'share':>6}  {'count':>10}  function")
    for name, n in per_func.most_common(args.top):
        split = ""
        if smp > 1:
            split = "  " + " ".join(f"{per_cpu[name][c] / ops:7.1f}" for c in range(smp))
        print(f"{n / ops:10.1f}  {100 * n / total:5.1f}%  {n:10}{split}  {name}")
    rest = total - sum(n for _, n in per_func.most_common(args.top))
    if rest:
        print(f"{rest / ops:10.1f}  {100 * rest / total:5.1f}%  {rest:10}  ({len(per_func) - args.top} others)")
    for name in args.lines:
        e = extent(syms, name)
        if not e:
            sys.exit(f"profile-bench: no symbol {name}")
        pcs = collections.Counter()
        for (cpu, pc), n in counts.items():
            if e[0] <= int(pc, 16) < e[1]:
                pcs[int(pc, 16)] += n
        image = kernel if e[0] >= min(a for a, _, _ in symbols(kernel)) else \
            os.path.join(args.build, "user", OWN_PROGRAMS.get(args.key, (None, "user_bench"))[1])
        order = sorted(pcs)
        out = subprocess.run(["addr2line", "-e", image] + [f"{pc:#x}" for pc in order], capture_output=True,
                             text=True).stdout.splitlines()
        per_line = collections.Counter()
        for pc, where in zip(order, out):
            per_line[re.sub(r" \(discriminator \d+\)", "", where)] += pcs[pc]
        print(f"profile-bench: {name} per source line (instructions per operation):")
        for where, n in sorted(per_line.items(), key=lambda kv: -kv[1])[:40]:
            print(f"{n / ops:10.1f}  {os.path.relpath(where) if where.startswith('/') else where}")
    for at, name in enumerate(args.callers):
        by_caller, calls_by = collections.Counter(), collections.Counter()
        for (i, pc), n in entries.items():
            if i == at:
                caller = function_of(syms, addrs, pc) if pc else "(the window's start)"
                by_caller[caller] += n
                calls_by[caller] += calls[(i, pc)]
        print(f"profile-bench: {name} entered from (its instructions, calls per operation):")
        for caller, n in by_caller.most_common():
            print(f"{n / ops:10.1f}  {calls_by[caller] / ops:8.3f}  {caller}")


if __name__ == "__main__":
    main()
