#include "win/tokenstore_win.h"

#include <windows.h>
#include <wincrypt.h>

#include "base/handle_win.h"
#include "base/sysdll_win.h"
#include "core/token_text.h"
#include "win/win32.h"

namespace vrel::win {

namespace {

VREL_ENTRY(crypt32, CryptProtectData, optional);
VREL_ENTRY(crypt32, CryptUnprotectData, optional);

std::string lastError(const char* what) { return std::string(what) + ": error " + std::to_string(pGetLastError()); }

// A blob that DPAPI allocated, wiped before it is given back.
class DpapiBlob {
public:
    DATA_BLOB b{};
    ~DpapiBlob() {
        if (b.pbData) {
            ::SecureZeroMemory(b.pbData, b.cbData);
            pLocalFree(b.pbData);
        }
    }
};

DATA_BLOB blobOf(std::string_view s) {
    return {static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

}  // namespace

Result<std::string> DpapiTokenStore::read() {
    unique_kernel_handle f(pCreateFileW(utf16(path_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.get() == INVALID_HANDLE_VALUE) {
        f.release();
        return {{}, Error(lastError("open token file"))};
    }
    std::string content;
    char buf[4096];
    for (;;) {
        DWORD got = 0;
        if (!pReadFile(f.get(), buf, sizeof buf, &got, nullptr)) return {{}, Error(lastError("read token file"))};
        if (got == 0) break;
        content.append(buf, got);
    }
    f.reset();
    if (!pCryptUnprotectData.bind()) {
        DATA_BLOB in = blobOf(content);
        DpapiBlob out;
        if (pCryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b)) {
            return {std::string(reinterpret_cast<const char*>(out.b.pbData), out.b.cbData), {}};
        }
    }
    if (isPlainTextToken(content)) return {std::move(content), {}};
    // Protected for another account or PC, or cut short: no dial could use these bytes, so the
    // file goes the way of a refused token and the caller pairs anew.
    pDeleteFileW(utf16(path_).c_str());
    return {{}, Error("token file holds no token")};
}

Error DpapiTokenStore::write(std::string_view token) {
    if (Error e = pCryptProtectData.bind()) return e;
    DATA_BLOB in = blobOf(token);
    DpapiBlob out;
    if (!pCryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.b)) {
        return Error(lastError("protect token"));
    }
    unique_kernel_handle f(
        pCreateFileW(utf16(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.get() == INVALID_HANDLE_VALUE) {
        f.release();
        return Error(lastError("create token file"));
    }
    DWORD written = 0;
    if (!pWriteFile(f.get(), out.b.pbData, out.b.cbData, &written, nullptr) || written != out.b.cbData) {
        return Error(lastError("write token file"));
    }
    return {};
}

Error DpapiTokenStore::remove() {
    if (!pDeleteFileW(utf16(path_).c_str())) return Error(lastError("delete token file"));
    return {};
}

}  // namespace vrel::win
