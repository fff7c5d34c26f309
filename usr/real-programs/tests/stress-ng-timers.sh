# stress-ng's timer stressors, each bounded by its operation count and by
# --timeout: POSIX timers and their overruns, the interval timers (the
# itimer stressor's default is ITIMER_PROF, a CPU-time timer), alarm(),
# high-resolution timers in many processes, nanosleep and sleeping
# threads, the clocks (CPU-time clocks included) with their timers and
# sleeps, resource limits with CPU-time limits, and cyclic wake-ups of a
# real-time thread on a periodic sleep.  --verify checks what each
# stressor saw.
. /real/lib.sh

stress_ng --timer 1 --timer-freq 1000 --timer-ops 1000 --itimer 1 --itimer-freq 1000 --itimer-ops 1000 \
    --alarm 1 --alarm-ops 400 --hrtimers 1 --hrtimers-ops 4000 --nanosleep 1 --nanosleep-ops 200 \
    --sleep 1 --sleep-ops 100 --clock 1 --clock-ops 200 --rlimit 1 --rlimit-ops 100 --timeout 30s \
    --verify --metrics-brief
stress_ng --cyclic 1 --cyclic-policy fifo --cyclic-ops 50 --timeout 10s --verify --metrics-brief
finish
