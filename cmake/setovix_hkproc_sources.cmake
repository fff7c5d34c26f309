# SETovix hooks of exec and credentials, tasks and capabilities, System V
# IPC and keys.
list(APPEND TOVIX_KERNEL_SOURCES
    security/setovix/hooks_cred.cpp
    security/setovix/hooks_task.cpp
    security/setovix/hooks_ipc.cpp
    security/setovix/hooks_key.cpp
)
# The "setovix_proc" kernel suite: the kernel-service overrides and the
# credential records (in the kernel.setovix boots only).
list(APPEND TOVIX_SETOVIX_SUITES setovix_proc)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/setovix/proc_ktest.cpp
)
