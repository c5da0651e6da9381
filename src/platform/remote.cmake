# Remote nodes on Linux: pipes of other machines through a remote shell, and the far end's relay.
list(APPEND CIPC_PLATFORM_SOURCES bridge_api.cpp)
if(WIN32)
  list(APPEND CIPC_PLATFORM_SOURCES win32/remote_bridge.cpp)
else()
  list(APPEND CIPC_PLATFORM_SOURCES posix/remote_pipe.cpp posix/remote_bridge.cpp)
endif()
