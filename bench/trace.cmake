# Trace throughput (file sink, pipe sink to the viewer, disabled levels).
add_executable(bench_trace trace_sinks.cpp)
target_link_libraries(bench_trace PRIVATE cipc_options cipc_trace benchmark::benchmark)
add_dependencies(bench_trace cipc-traceview)
