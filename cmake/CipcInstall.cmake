# Install components: "runtime" (the shared library, the tools, the licence) and "dev" (headers, import
# library, CMake package, pkg-config file). The Debian packages libcipc0 and libcipc-dev are made of them.

# cipc_install_tool(target): a command-line program users run, installed under bin/ with the runtime.
function(cipc_install_tool target)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endfunction()
