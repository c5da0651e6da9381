# Helper process of the platform contract tests.
add_executable(platform_peer ${CMAKE_CURRENT_LIST_DIR}/platform_peer.cpp)
target_link_libraries(platform_peer PRIVATE cipc_options cipc_platform)
