// Gives the exec helper a program interpreter: the linker makes a PT_INTERP
// header of a section of this name.
__attribute__((section(".interp"), used)) const char interp_path[] = "/bin/h_interp";
