# Fan-in at 1, 8 and 32 client processes: cipc next to a raw poll() server in one run.
add_executable(bench_fanin_vs_raw ${CMAKE_CURRENT_LIST_DIR}/fanin_vs_raw.cpp)
target_link_libraries(bench_fanin_vs_raw PRIVATE cipc_options cipc_transport)
