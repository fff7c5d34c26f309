# SETovix process, task, IPC and key hook tests.
