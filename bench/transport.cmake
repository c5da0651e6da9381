# Transport throughput: messages received by one server endpoint from peer processes, next to a raw socket.
add_executable(bench_transport_receive ${CMAKE_CURRENT_LIST_DIR}/transport_receive.cpp)
target_link_libraries(bench_transport_receive PRIVATE cipc_options cipc_transport benchmark::benchmark)
# Request/answer round trips between two processes, next to a raw socket ping-pong of the same sizes.
add_executable(bench_transport_roundtrip ${CMAKE_CURRENT_LIST_DIR}/transport_roundtrip.cpp)
target_link_libraries(bench_transport_roundtrip PRIVATE cipc_options cipc_transport benchmark::benchmark)
# Fan-in fairness: fewest and most messages per client from 1, 8 and 32 peers, next to raw sockets with poll().
add_executable(bench_transport_fanin ${CMAKE_CURRENT_LIST_DIR}/transport_fanin.cpp)
target_link_libraries(bench_transport_fanin PRIVATE cipc_options cipc_transport benchmark::benchmark)
# Per-peer state: rounds of requests from ever new sender names, next to the same rounds from one name.
add_executable(bench_transport_distinct_senders ${CMAKE_CURRENT_LIST_DIR}/transport_distinct_senders.cpp)
target_link_libraries(bench_transport_distinct_senders PRIVATE cipc_options cipc_transport benchmark::benchmark)
