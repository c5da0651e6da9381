# Remote-node round trips through ssh next to plain `ssh HOST cat` (run by bench/remote_roundtrip.sh).
add_executable(bench_remote_measure ${CMAKE_CURRENT_LIST_DIR}/remote_measure.cpp)
target_link_libraries(bench_remote_measure PRIVATE cipc_options cipc_transport)
