#include "win/files_win.h"

#include <algorithm>

#include "net/syserror_win.h"
#include "win/win32.h"

namespace vrel::win {
namespace {

// FILE_DISPOSITION_INFO_EX and its flags (Windows 10 1809), which this SDK level does not declare.
constexpr auto dispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr ULONG dispositionDelete = 0x1, dispositionPosix = 0x2, dispositionIgnoreReadOnly = 0x10;
struct DispositionEx {
    ULONG flags;
};

// The normalized full path of what `h` is open on; empty when the system cannot say.
std::wstring finalPath(HANDLE h) {
    const DWORD n = pGetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    std::wstring path(n, L'\0');
    const DWORD got = pGetFinalPathNameByHandleW(h, path.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got == 0 || got >= n) return {};
    path.resize(got);
    return path;
}

// Whether `h`, opened through `path`, is open on the name itself. Windows opens a link itself when
// asked (FILE_FLAG_OPEN_REPARSE_POINT); Wine 8 opens what a symbolic link leads to regardless, and
// removing through that handle would remove the link's target.
bool isTheNameItself(HANDLE h, const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return false;
    std::wstring parent = path.substr(0, slash);
    if (parent.empty() || parent.back() == L':') parent += L'\\';
    unique_kernel_handle dir(pCreateFileW(parent.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (dir.get() == INVALID_HANDLE_VALUE) {
        dir.release();
        return false;
    }
    std::wstring expected = finalPath(dir.get());
    const std::wstring actual = finalPath(h);
    if (expected.empty() || actual.empty()) return false;
    if (expected.back() != L'\\') expected += L'\\';
    expected += path.substr(slash + 1);
    return pCompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), actual.c_str(),
                                 static_cast<int>(actual.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::string fileError(std::string_view what, std::wstring_view path, DWORD code) {
    std::string text = net::systemMessage(code);
    if (text.empty()) text = "error " + std::to_string(code);
    std::string out(what);
    out += ' ';
    out += utf8(path);
    out += ": ";
    out += text;
    return out;
}

FileBytes readWholeFile(const std::wstring& path) {
    unique_kernel_handle f(pCreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.get() == INVALID_HANDLE_VALUE) {
        f.release();
        return {{}, fileError("read", path, pGetLastError())};
    }
    LARGE_INTEGER size{};
    if (!pGetFileSizeEx(f.get(), &size)) return {{}, fileError("read", path, pGetLastError())};
    FileBytes r;
    r.data.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < r.data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(r.data.size() - done, 1u << 30));
        DWORD got = 0;
        if (!pReadFile(f.get(), r.data.data() + done, chunk, &got, nullptr)) {
            return {{}, fileError("read", path, pGetLastError())};
        }
        if (got == 0) break;  // the file shrank under us: keep what was there
        done += got;
    }
    r.data.resize(done);
    return r;
}

NewFile createNewFile(const std::wstring& path, DWORD access, DWORD share) {
    HANDLE h = pCreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {{}, fileError("create", path, pGetLastError())};
    return {unique_kernel_handle(h), {}};
}

std::string writeAll(HANDLE file, const std::wstring& path, const std::vector<std::uint8_t>& data,
                     const FileWriter& write) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto chunk = static_cast<unsigned long>(std::min<std::size_t>(data.size() - done, 1u << 30));
        unsigned long put = 0;
        bool ok;
        if (write) {
            ok = write(file, data.data() + done, chunk, put);
        } else {
            DWORD n = 0;
            ok = pWriteFile(file, data.data() + done, chunk, &n, nullptr);
            put = n;
        }
        if (!ok) return fileError("write", path, pGetLastError());
        done += put;
    }
    return {};
}

bool deleteOnClose(HANDLE file) {
    FILE_DISPOSITION_INFO d{TRUE};
    return pSetFileInformationByHandle(file, FileDispositionInfo, &d, sizeof d) != FALSE;
}

std::string removeAt(const std::wstring& path) {
    unique_kernel_handle h(pCreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        h.release();
        const DWORD code = pGetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return fileError("remove", path, code);
    }
    if (!isTheNameItself(h.get(), path)) {
        return "remove " + utf8(path) + ": it leads elsewhere, and what it leads to is not ours";
    }
    // Read-only files go too, and the attribute of a file with other names stays as it is.
    DispositionEx ex{dispositionDelete | dispositionPosix | dispositionIgnoreReadOnly};
    if (pSetFileInformationByHandle(h.get(), dispositionInfoEx, &ex, sizeof ex)) return {};
    DWORD code = pGetLastError();
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
        return fileError("remove", path, code);
    }
    // Windows before 1809 and Wine 8 know only the plain disposition, which refuses a read-only
    // file: the attribute is cleared first, but only where no other name shares the file.
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!pGetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) ||
        !pGetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard)) {
        return fileError("remove", path, pGetLastError());
    }
    if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) {
        if (standard.NumberOfLinks > 1) return fileError("remove", path, ERROR_ACCESS_DENIED);
        FILE_BASIC_INFO change{};  // zero times: left as they are
        change.FileAttributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
        if (change.FileAttributes == 0) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!pSetFileInformationByHandle(h.get(), FileBasicInfo, &change, sizeof change)) {
            return fileError("remove", path, pGetLastError());
        }
    }
    if (!deleteOnClose(h.get())) return fileError("remove", path, pGetLastError());
    return {};
}

}  // namespace vrel::win
