# stress-ng's epoll stressor: servers waiting in epoll for connections
# and data on local stream sockets, a client connecting, writing and
# closing, bounded by its operation count and, so that a lost wake-up can
# never hold up the run, by a time limit far above what the count needs;
# --verify checks what it saw.
. /real/lib.sh

stress_ng --epoll 1 --epoll-ops 2000 -t 120 --verify --metrics-brief
finish
