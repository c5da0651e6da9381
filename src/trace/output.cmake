# Trace output: configuration, debug object, sinks, rotating file and the legacy print functions.
# The debugger-output channel differs by platform: twin files under platform/debugout/.
if(WIN32)
  set(cipc_debugout ../platform/debugout/win32/debug_output.cpp)
else()
  set(cipc_debugout ../platform/debugout/posix/debug_output.cpp)
endif()
target_sources(cipc_trace PRIVATE
  trace_configure.cpp
  crash_handler_hook.cpp
  debug_object.cpp
  logger_base.cpp
  sink_format.cpp
  logger_named_pipe.cpp
  logger_output_debug.cpp
  logger_wostream.cpp
  trace_file_ring.cpp
  logger_file.cpp
  ${cipc_debugout})
target_link_libraries(cipc_trace PUBLIC cipc_platform $<TARGET_NAME_IF_EXISTS:cipc_crash>)
target_sources(cipc_trace PRIVATE debug_print_pieces.cpp debug_print.cpp)
