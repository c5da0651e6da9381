# Two-process ping-pong of 104-byte messages: through the platform layer, and over a raw AF_UNIX socket.
add_executable(bench_platform_pingpong ${CMAKE_CURRENT_LIST_DIR}/platform_pingpong.cpp)
target_link_libraries(bench_platform_pingpong PRIVATE cipc_options cipc_platform benchmark::benchmark)
