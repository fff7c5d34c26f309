// Replaced by the message container code (shared with POSIX queues).
