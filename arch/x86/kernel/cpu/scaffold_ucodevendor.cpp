// Stand-ins for the microcode core until its code is merged.
#include <tovix/x86/microcode.h>

struct ucode_cpu_info ucode_cpu_info[UCODE_MAX_CPUS]; // SCAFFOLD
