# stress-ng's file stressors in a tbfs mount on p1: files written, read,
# truncated and removed (hdd), readahead(2) and fadvise over a file
# (readahead), mixed buffered, direct and synced I/O (iomix), and raw
# reads of the device under the mount (rawdev).  --verify checks the data
# each saw.  Afterwards nothing is left and nothing leaked.
. /real/lib.sh
. /real/tbfs-lib.sh

mount_p1
# The stressors' files are of 1 GiB or 64 MiB by default; a stressor that
# finds no room gives up as out of resources.  8 MiB each, all at once,
# fit the 56 MiB partition.
stress_mnt --hdd 2 --hdd-ops 2000 --hdd-bytes 8M --readahead 2 --readahead-ops 2000 --readahead-bytes 8M \
    --iomix 1 --iomix-ops 2000 --iomix-bytes 8M --rawdev 1 --rawdev-ops 200
unmount_p1
finish
