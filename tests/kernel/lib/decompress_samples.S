/* The decompressor suites' compressed samples (made at build time; see
   cmake/decompress-samples.cmake), each between two symbols. */
.macro sample name, file
	.section .rodata
	.balign 4
	.globl decompress_sample_\name
decompress_sample_\name:
	.incbin "\file"
	.globl decompress_sample_\name\()_end
decompress_sample_\name\()_end:
.endm

sample big_gzip, "big.gzip"
sample big_xz, "big.xz"
sample big_lzma, "big.lzma"
sample big_lzo, "big.lzo"
sample big_lz4, "big.lz4"
sample random_gzip, "random.gzip"
sample random_xz, "random.xz"
sample random_lzma, "random.lzma"
sample random_lzo, "random.lzo"
sample random_lz4, "random.lz4"
