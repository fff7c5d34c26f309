# ---- Console driver binding and switching in the kernel
# (tests/kernel/vt/vtbind_ktest.cpp): the "vtbind" suite runs in the
# whole-suite boots.
