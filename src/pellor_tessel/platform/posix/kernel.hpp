// What the POSIX family leaves to each kernel: where the running executable is, what forces
// data to the disk, and which file systems hold made-up files. One implementation per kernel
// (linux/, darwin/, other/), chosen by CMake; the rest of posix/ is shared.
#pragma once

#include <string>

namespace pellor_tessel::platform::kernel {

// Path of the running executable as the system reports it (links and ".." may remain).
// Throws OsError.
std::string executable_file();
// Forces an open file's data, or a directory's entries, to stable storage: 0, or -1 with errno.
int flush_to_storage(int fd);
// Whether the open file lives on a file system whose contents the kernel makes up on reading.
bool on_generated_file_system(int fd);
// Whether the open file lives on a local file system with trustworthy change times.
bool keeps_change_times(int fd);

}  // namespace pellor_tessel::platform::kernel
