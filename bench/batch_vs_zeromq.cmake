# cipc's batched send next to ZeroMQ (libzmq3-dev, found through pkg-config; benchmark-only).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
add_executable(bench_batch_vs_zeromq ${CMAKE_CURRENT_LIST_DIR}/batch_vs_zeromq.cpp)
target_link_libraries(bench_batch_vs_zeromq PRIVATE cipc_options cipc_transport PkgConfig::ZMQ)
