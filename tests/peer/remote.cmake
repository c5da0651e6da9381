# Helper process of the remote-node tests (tests/remote), run inside the test hosts.
if(NOT WIN32)
  add_executable(remote_peer ${CMAKE_CURRENT_LIST_DIR}/remote_peer.cpp)
  target_link_libraries(remote_peer PRIVATE cipc_options cipc_transport)
endif()
