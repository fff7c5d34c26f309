// Commands of the random devices' ioctl (/dev/random and /dev/urandom).
// The argument points to 32-bit ints.
#pragma once

// Stores the input pool's estimate in bits (int).
#define RANDOM_GET_ENTROPY_COUNT 0x80045200u
// Credits (or, negative, debits) the input pool with n bits (int n);
// needs CAP_SYS_ADMIN.
#define RANDOM_ADD_TO_ENTROPY_COUNT 0x40045201u
// Mixes bytes into the input pool and credits bits for them
// (struct random_entropy_input); needs CAP_SYS_ADMIN.
#define RANDOM_ADD_ENTROPY 0x40085203u
// Set every pool's estimate to 0, the pools' contents staying; need
// CAP_SYS_ADMIN.
#define RANDOM_ZAP_ENTROPY_COUNT 0x5204u
#define RANDOM_CLEAR_POOL 0x5206u

// The head of RANDOM_ADD_ENTROPY's argument: the bits to credit and the
// number of bytes that follow it.
struct random_entropy_input {
    int entropy_count;
    int buf_size;
};
static_assert(sizeof(struct random_entropy_input) == 8);
