# ---- The console core (tests/kernel/vt/vtcore_ktest.cpp): suite "vtcore"
# binds a recording display driver to two consoles of its own and runs in
# the whole-suite boots (kernel.all, kernel.all.smp4): allocation, resize
# with the cursor and selection cases, the foreground switch, blanking and
# the blank timer, kernel messages at the margin, the notifier events.
