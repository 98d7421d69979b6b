// The decisions of the macOS bodies that need no Mac to be checked: which errors of a full
// flush mean "not offered here", which file systems hold made-up files, and how a string sysctl
// value reads. Plain code, built and tested on every system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellor_tessel::platform::macos {

// Whether a failed fcntl(F_FULLFSYNC) with this errno means the file system does not offer a
// full flush (SMB, some FUSE and exFAT drivers), so plain fsync is the most there is; any other
// errno is a real failure of the flush and must be reported.
bool full_sync_unsupported(int err);

// Whether a file system type name (statfs f_fstypename) is one whose files the kernel makes up
// when they are read: devfs (/dev) and fdesc (/dev/fd).
bool generated_file_system_type(std::string_view type_name);

// The text of a string sysctl: the bytes before the first NUL within the size the call
// reported, without surrounding whitespace.
std::string sysctl_text(const char* data, std::size_t size);

// A macOS product version ("14.4.1") taken from sysctl text: one to four dot-separated
// numbers, or empty text when the value is anything else.
std::string product_version(std::string_view text);

}  // namespace pellor_tessel::platform::macos
