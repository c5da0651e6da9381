# Python round trips (the cipc package next to pyzmq PAIR): bin/bench_python_roundtrip runs the script with
# Debian's python3, the package from the source tree and the library just built.
find_program(CIPC_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(CIPC_PYTHON3 NAMES python3)
file(GENERATE OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/bench_python_roundtrip
  CONTENT "#!/bin/sh\nCIPC_LIBRARY='$<TARGET_FILE:cipc>' PYTHONPATH='${PROJECT_SOURCE_DIR}/python' exec '${CIPC_PYTHON3}' '${CMAKE_CURRENT_LIST_DIR}/python_roundtrip.py' \"$@\"\n"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
