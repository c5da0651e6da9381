# Who may use the pipes: the peer policy (both backends), the reports it makes, and on posix the checks of each
# end's user.
list(APPEND CIPC_PLATFORM_SOURCES peer_policy.cpp reports.cpp)
if(NOT WIN32)
  list(APPEND CIPC_PLATFORM_SOURCES posix/peer_access.cpp posix/socket_diag.cpp)
endif()
