# Trace output: configuration, debug object, sinks, rotating file and the legacy print functions.
target_sources(cipc_trace PRIVATE
  trace_configure.cpp
  crash_handler_hook.cpp
  debug_object.cpp
  logger_base.cpp
  sink_format.cpp
  sink_locks.cpp
  logger_named_pipe.cpp
  logger_output_debug.cpp
  logger_wostream.cpp
  trace_file_ring.cpp
  logger_file.cpp)
target_link_libraries(cipc_trace PUBLIC cipc_platform cipc_crash)
target_sources(cipc_trace PRIVATE debug_print_pieces.cpp debug_print_format.cpp debug_print.cpp)
