# stress-ng's stressors of event descriptors, change notification, file
# locks, leases and asynchronous I/O, each bounded by its operation count:
# event counters, signal descriptors (stress-ng calls that stressor
# "sigfd"), timer descriptors, inotify, fanotify and dnotify, flock, lockf,
# open-file-description and advisory locks, the fcntl commands, leases,
# the C library's POSIX AIO on threads and the kernel's own AIO calls.
# --verify checks what each stressor saw.
#
# The signal-descriptor stressor runs on its own: its workers queue
# real-time signals as fast as they can, up to the user's pending-signal
# limit, and a directory notification's queued signal that finds that
# limit reached falls back to a plain SIGIO, which kills the dnotify
# worker (whose handler is for its own signal only).
. /real/lib.sh

stress_ng --sigfd 2 --sigfd-ops 400 --verify --metrics-brief
stress_ng --eventfd 2 --eventfd-ops 400 --timerfd 2 --timerfd-ops 400 \
    --inotify 1 --inotify-ops 100 --fanotify 1 --fanotify-ops 200 --dnotify 1 --dnotify-ops 100 \
    --flock 2 --flock-ops 400 --lockf 2 --lockf-ops 400 --lockofd 2 --lockofd-ops 400 --locka 2 --locka-ops 400 \
    --fcntl 2 --fcntl-ops 400 --lease 1 --lease-ops 200 --aio 1 --aio-ops 200 --aiol 1 --aiol-ops 200 \
    --verify --metrics-brief
finish
