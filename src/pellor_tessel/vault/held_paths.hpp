// Directories the vault holds open: a path is resolved once, and every later step acts on the
// directory then found, whatever its path comes to name (a swap for a link included).
#pragma once

#include <memory>
#include <string>

#include "pellor_tessel/platform/platform.hpp"
#include "pellor_tessel/vault/quarantine.hpp"

namespace pellor_tessel::vault {

// A name inside a directory that is held open.
struct HeldName {
  std::shared_ptr<const platform::UniqueFd> root;  // the held root it was found from, if any
  platform::UniqueFd owned;  // the directory, when it was opened for this name alone
  int dir = -1;              // the directory the name is in: owned's, or the root's
  std::string name;
  std::string path;  // for messages only
};

// Opens the directory at an absolute path, resolving the links above it but refusing the
// directory itself when it is a link (ELOOP) or no directory (ENOTDIR). Throws OsError.
platform::UniqueFd open_named_directory(const std::string& path);

// The finding's file in its directory, found from the innermost held root it lies within:
// every directory between that root and the file is opened without following a link. Throws
// QuarantineError; a link on the way is named in the message.
HeldName hold_source(const std::string& source, const QuarantineRoots& roots);

}  // namespace pellor_tessel::vault
