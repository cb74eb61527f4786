// Files made by install and uninstall where someone else may have put something first: a new file
// is only ever created new, and what is removed is the name itself, never what a link leads to.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/handle_win.h"

namespace vrel::win {

// "<what> <path>: <system text>" (the error's number when the system has no text).
std::string fileError(std::string_view what, std::wstring_view path, DWORD code);

struct FileBytes {
    std::vector<std::uint8_t> data;
    std::string err;  // "read <path>: …"
};
// The whole of the file at `path`, as far as it goes while it is read.
FileBytes readWholeFile(const std::wstring& path);

struct NewFile {
    unique_kernel_handle handle;  // empty when err is set
    std::string err;              // "create <path>: …"
};

// Creates `path` as a file that did not exist (CREATE_NEW), so nothing already there is opened,
// truncated or followed, a link left dangling included.
NewFile createNewFile(const std::wstring& path, DWORD access, DWORD share);

// Removes what is at `path` itself: a file (read-only too), an empty folder, a hard link or a
// symbolic link, never the file or folder a link leads to. Empty when nothing is left there, else
// "remove <path>: …".
std::string removeAt(const std::wstring& path);

// WriteFile's contract (false with the system's last error set); tests put failing writers in.
using FileWriter = std::function<bool(void* file, const std::uint8_t* data, unsigned long size, unsigned long& written)>;

// Writes every byte of `data` to `file`, through `write` when one is given; empty when done, else
// "write <path>: …".
std::string writeAll(HANDLE file, const std::wstring& path, const std::vector<std::uint8_t>& data,
                     const FileWriter& write = {});

// Marks the file open in `file` for deletion when its last handle closes; by handle, so it is the
// file this process made whatever has happened to its name since.
bool deleteOnClose(HANDLE file);

}  // namespace vrel::win
