# Who is on the other end of a pipe connection.
if(WIN32)
  list(APPEND CIPC_PLATFORM_SOURCES win32/peer_identity.cpp)
else()
  list(APPEND CIPC_PLATFORM_SOURCES posix/peer_identity.cpp)
endif()
