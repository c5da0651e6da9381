# The procedural interface: ipc_* functions over Cipc_old.
target_sources(cipc_transport PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/procedural_endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc_c.cpp)
