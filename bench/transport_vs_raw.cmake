# cipc next to a raw socket in one run, at five sizes, pinned to one CPU or to two.
add_executable(bench_transport_vs_raw ${CMAKE_CURRENT_LIST_DIR}/transport_vs_raw.cpp)
target_link_libraries(bench_transport_vs_raw PRIVATE cipc_options cipc_transport)
