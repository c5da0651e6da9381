# Compile settings shared by every target of the project.
add_library(cipc_options INTERFACE)
target_include_directories(cipc_options INTERFACE
  ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_BINARY_DIR}/include
  ${PROJECT_SOURCE_DIR}/src)
target_compile_options(cipc_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)

if(WIN32)
  target_compile_definitions(cipc_options INTERFACE
    _WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
  # Wine's dbghelp reads DWARF 4 only; static runtime keeps the artefacts free of mingw DLLs.
  target_compile_options(cipc_options INTERFACE -gdwarf-4)
  target_link_options(cipc_options INTERFACE -static -static-libgcc -static-libstdc++)
else()
  target_compile_options(cipc_options INTERFACE -g)
endif()

# Symbols of the library are hidden unless marked CIPC_API.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# The version header hosts read CIPC_VERSION from.
configure_file(${PROJECT_SOURCE_DIR}/packaging/version.h.in ${PROJECT_BINARY_DIR}/include/cipc/version.h @ONLY)

# cipc_add_component(name SOURCES ... [DEPS ...] [SYSLIBS ...])
# A static library holding one concept; compiled as part of the shared library. Programs that link a
# component instead of the shared library get CIPC_STATIC (no dllimport on Windows).
set_property(GLOBAL PROPERTY CIPC_COMPONENTS "")
function(cipc_add_component name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPS;SYSLIBS" ${ARGN})
  add_library(${name} STATIC ${C_SOURCES})
  target_link_libraries(${name} PUBLIC cipc_options ${C_DEPS} ${C_SYSLIBS})
  target_compile_definitions(${name} PRIVATE CIPC_BUILDING INTERFACE CIPC_STATIC)
  set_property(GLOBAL APPEND PROPERTY CIPC_COMPONENTS ${name})
endfunction()
