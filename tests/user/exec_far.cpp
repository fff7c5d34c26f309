// The far segment of the large-span ET_DYN helper: linked 1 GiB above the
// program's start (cmake/user.cmake places .far), so that the program's
// span crosses the stack's place when it is loaded at 0x80000000.
extern "C" {
__attribute__((section(".far"), used)) volatile char far_page[4096] = {0x5a};
}
