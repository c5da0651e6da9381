# registry_peer: a second process using the registry helpers at the same time as a test.
add_executable(registry_peer ${CMAKE_CURRENT_LIST_DIR}/registry_peer.cpp)
target_link_libraries(registry_peer PRIVATE cipc_options cipc_registry)
