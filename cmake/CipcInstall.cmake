# Install components: "runtime" (the shared library, the tools, the Python package, the licence) and "dev"
# (headers, import library, CMake package, pkg-config file). The Debian packages libcipc0 and libcipc-dev are
# made of them.

# cipc_install_tool(target): a command-line program users run, installed under bin/ with the runtime. On Linux
# it finds the library beside bin/ through its RUNPATH, so it starts under any prefix without ldconfig; the
# build tree keeps its own.
function(cipc_install_tool target)
  if(NOT WIN32)
    file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endfunction()
