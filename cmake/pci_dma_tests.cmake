# ---- DMA mapping, scatterlists, pools (tests/kernel/dma/dma_ktest.cpp).
# With 512 MiB the top of low memory lies above a 28-bit mask, so the
# refusals of pages beyond it are seen; "ktest=all" runs the rest at the
# default size.  The edu function stands for a PCI device with a 28-bit
# reach.
tovix_boot_test(kernel.dma MEMORY 512M QEMU "-device edu"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=dma")
tovix_boot_test(kernel.dma.smp4 MEMORY 512M SMP 4 QEMU "-device edu"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=dma")
# The "iommu" words at start-up ("forcesac" is also "force").
tovix_boot_test(kernel.dma.iommu-words
    APPEND "${TOVIX_TEST_CONSOLE} iommu=forcesac,pt ktest=dma")
