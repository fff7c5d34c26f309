# IPsec glue tests: the suite xfrm_glue (tests/kernel/xfrm/glue_ktest.cpp)
# runs in the whole-suite boots, kernel.all and kernel.all.smp4.
