#include <tovix/inet_connection_sock.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_timewait_sock.h>
