// Stand-ins for the image loader's definitions until its branch builds.
#include <tovix/kexec.h>
#include <tovix/mutex.h>
#include <tovix/x86/processor.h>

extern "C" {
struct kimage *kexec_image;       // SCAFFOLD
struct kimage *kexec_crash_image; // SCAFFOLD
DEFINE_MUTEX(kexec_mutex);        // SCAFFOLD
void machine_kexec(struct kimage *) { halt_forever(); } // SCAFFOLD
}
