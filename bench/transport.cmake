# Transport throughput: messages received by one server endpoint from peer processes, next to a raw socket.
add_executable(bench_transport_receive ${CMAKE_CURRENT_LIST_DIR}/transport_receive.cpp)
target_link_libraries(bench_transport_receive PRIVATE cipc_options cipc_transport benchmark::benchmark)
