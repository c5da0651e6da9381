// Opening a text file for appending so that processes sharing it behave the same on both targets: every
// write lands at the file's current end, and another process may rename or delete the file while it is
// open (the open descriptor then follows the renamed file). Windows refuses both to files that the C
// run-time opened, so the rotating trace file opens its files here.
#pragma once

#include <string>

namespace platform {

// A C run-time file descriptor open for appending (text mode on Windows: line feeds are stored as CR LF),
// creating the file when it is missing and emptying it first when truncate. -1 when it cannot be opened.
// Close it with the run-time's close, or hand it to a stream buffer that closes it.
int open_append_file(const std::wstring& path, bool truncate);

// Whether the file open as fd has been deleted by its last name, so that what is written to it reaches no
// file anyone can open (Windows: deleted once its last handle closes, its name kept until then). Close fd
// before opening the name again: on Windows the name is free only then.
bool append_file_removed(int fd);

}  // namespace platform
