# Windows build: cipc round trips next to a plain Win32 named-pipe ping-pong, run under Wine by
# bench/win32_roundtrip.sh.
add_executable(bench_win32_roundtrip ${CMAKE_CURRENT_LIST_DIR}/win32_roundtrip.cpp)
target_link_libraries(bench_win32_roundtrip PRIVATE cipc_options cipc)
