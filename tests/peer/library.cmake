# A host that loads the DLL at run time and frees it again (tests/library/unload_test_win32.cpp); it links
# nothing of the library.
if(WIN32)
  add_executable(unload_host ${CMAKE_CURRENT_LIST_DIR}/unload_host_win32.cpp)
  target_link_libraries(unload_host PRIVATE cipc_options)
  add_dependencies(unload_host cipc)
endif()
