# SETovix superblock, inode and file hook tests.
