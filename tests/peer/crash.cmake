# The crash child: fails on purpose in the way its first argument names (tests/crash).
if(WIN32)
  set(crash_child_module crash_child_module_win32.cpp)
else()
  set(crash_child_module crash_child_module_posix.cpp)
endif()
add_executable(crash_child ${CMAKE_CURRENT_LIST_DIR}/crash_child.cpp ${CMAKE_CURRENT_LIST_DIR}/${crash_child_module})
target_link_libraries(crash_child PRIVATE cipc_options cipc_crash)
if(NOT WIN32)
  target_link_libraries(crash_child PRIVATE ${CMAKE_DL_LIBS})
endif()
if(CIPC_SANITIZER)
  target_compile_definitions(crash_child PRIVATE CIPC_CRASH_CHILD_SANITIZER)
endif()

# Hosts that link the shared library and fail (tests/crash/crash_host_test.cpp); the C host is also built
# without the library, as the reference for a host's own behaviour.
add_executable(crash_host ${CMAKE_CURRENT_LIST_DIR}/crash_host.cpp)
target_link_libraries(crash_host PRIVATE cipc_options cipc)
add_executable(crash_host_c ${CMAKE_CURRENT_LIST_DIR}/crash_host_c.c)
target_link_libraries(crash_host_c PRIVATE cipc_options cipc)
add_executable(crash_host_c_plain ${CMAKE_CURRENT_LIST_DIR}/crash_host_c.c)
target_link_libraries(crash_host_c_plain PRIVATE cipc_options)
target_compile_definitions(crash_host_c_plain PRIVATE CRASH_HOST_WITHOUT_CIPC)
