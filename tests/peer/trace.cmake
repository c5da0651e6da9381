# trace_peer_writer: sends lines to the trace viewer's pipe, for the viewer's many-writers test.
add_executable(trace_peer_writer ${CMAKE_CURRENT_LIST_DIR}/trace_peer_writer.cpp)
target_link_libraries(trace_peer_writer PRIVATE cipc_options cipc_trace)
# trace_file_writer: a second process writing through the rotating trace file sink.
add_executable(trace_file_writer ${CMAKE_CURRENT_LIST_DIR}/trace_file_writer.cpp)
target_link_libraries(trace_file_writer PRIVATE cipc_options cipc_trace)
# A host of the shared library that exits while its threads trace (tests/trace/exit_test.cpp, scripts/exit-stress.sh).
add_executable(exit_trace_host ${CMAKE_CURRENT_LIST_DIR}/exit_trace_host.cpp)
target_link_libraries(exit_trace_host PRIVATE cipc_options cipc)
