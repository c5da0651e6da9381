# Trace output: sinks, rotating file, configuration, legacy print and the viewer.
# Tests that serve the machine-wide viewer pipes take the lock "trace_pipes" and run one at a time.
cipc_add_test(trace_file_ring_tests SOURCES file_ring_test.cpp LIBS cipc_trace)
cipc_add_test(trace_file_sink_tests SOURCES file_sink_test.cpp LIBS cipc_trace)
add_dependencies(trace_file_sink_tests trace_file_writer)
cipc_add_test(trace_configure_tests SOURCES configure_test.cpp LIBS cipc_trace RESOURCE_LOCK trace_pipes)
cipc_add_test(trace_sink_tests SOURCES sinks_test.cpp pipe_capture.cpp
  LIBS cipc_trace cipc_traceview_core RESOURCE_LOCK trace_pipes)
cipc_add_test(trace_debug_print_tests SOURCES debug_print_test.cpp pipe_capture.cpp
  LIBS cipc_trace cipc_traceview_core RESOURCE_LOCK trace_pipes)
cipc_add_test(traceview_tests SOURCES traceview_test.cpp pipe_capture.cpp
  LIBS cipc_trace cipc_traceview_core RESOURCE_LOCK trace_pipes)
add_dependencies(traceview_tests cipc-traceview trace_peer_writer)
if(WIN32)  # viewers made with the real API's pipe modes
  cipc_add_test(trace_viewer_pipes_tests SOURCES viewer_pipes_win32_test.cpp pipe_capture.cpp
    LIBS cipc_trace cipc_traceview_core RESOURCE_LOCK trace_pipes)
endif()

# Loading the shared library (not the static components) configures the trace.
set(attach_sources attach_test.cpp attach_crash_test.cpp)
cipc_test_path(attach_reports "${CMAKE_CURRENT_BINARY_DIR}/attach-reports")
cipc_add_test(trace_attach_tests SOURCES ${attach_sources} LIBS cipc
  PROPERTIES ENVIRONMENT "ZT_STD_LOGFILES=${attach_reports}")

# A host that exits while its threads trace (the shared library's detach at exit).
cipc_add_test(trace_exit_tests SOURCES exit_test.cpp)
add_dependencies(trace_exit_tests exit_trace_host)
