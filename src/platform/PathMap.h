// Windows names to Linux paths and back, inside the platform layer. All text
// is UTF-8; Windows-form names use '\' (the callers turn '/' into '\').
#pragma once

#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace zvplat {

// A Windows-form name to the path given to the system: the long-path prefix
// "\\?\" is removed, '\' becomes '/'. Drive-letter names ("C:\x"), UNC names
// ("\\srv\share", "\\?\UNC\srv\share"), device names ("\\.\x") and the empty
// name give ERROR_PATH_NOT_FOUND. Returns 0 or the Win32 error.
DWORD posixPathFromWindows(std::string_view name, std::string& out);

// The full Windows-form path of a name (relative names are taken from the
// current directory; "." and ".." are resolved textually; a "\\?\" name is
// returned unchanged). fileStart is the offset of the final component, or
// npos when the path ends in '\'. Returns 0 or the Win32 error.
DWORD windowsFullPath(std::string_view name, std::string& out, size_t& fileStart);

// The current directory and the temporary directory (TMPDIR, else /tmp) in
// Windows form; the temporary directory ends in '\'.
DWORD windowsCurrentDirectory(std::string& out);
DWORD windowsTempDirectory(std::string& out);

// The Win32 error for errno after a call on posixPath failed: a missing file
// (2) is told apart from a missing directory on the way (3).
DWORD win32ErrorForPath(int err, const std::string& posixPath);

}  // namespace zvplat
