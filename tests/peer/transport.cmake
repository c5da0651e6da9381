# Helper processes of the transport tests (tests/transport) and benchmarks.
add_executable(transport_peer ${CMAKE_CURRENT_LIST_DIR}/transport_peer.cpp)
target_link_libraries(transport_peer PRIVATE cipc_options cipc_transport)
