# SETovix hooks of exec and credentials, tasks and capabilities, System V
# IPC and keys.
list(APPEND TOVIX_KERNEL_SOURCES
    security/setovix/hooks_cred.cpp
    security/setovix/hooks_task.cpp
    security/setovix/hooks_ipc.cpp
    security/setovix/hooks_key.cpp
)
