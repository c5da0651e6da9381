# What processes sharing the files of one rotating trace need: a lock of all processes and appending files.
if(WIN32)
  list(APPEND CIPC_PLATFORM_SOURCES win32/process_lock.cpp win32/append_file.cpp)
else()
  list(APPEND CIPC_PLATFORM_SOURCES posix/process_lock.cpp posix/append_file.cpp)
endif()
