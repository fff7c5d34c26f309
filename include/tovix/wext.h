// The wireless extensions' entries for the device core: the ioctl range
// 0x8B00-0x8BFF and the per-namespace /proc/net/wireless file.
#pragma once

struct net;
struct ifreq;

extern "C" {

// One wireless-extension command on the request `ifr` (already copied in,
// its name cut at the alias ':'); `arg` is the caller's record, written
// back after a successful get.
int wext_handle_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd, void *arg);
int wext_proc_init(struct net *net); // -ENOMEM on failure
void wext_proc_exit(struct net *net);

} // extern "C"
