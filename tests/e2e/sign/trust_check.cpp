// What Windows' Authenticode policy provider says of each file named on the command line: one line
// "0xCODE PATH" per file, the value WinVerifyTrust returns (0: trusted), after a line "wine
// VERSION" when it runs under Wine, whose answers differ in places. With --trust-root, the
// root certificate given hex-encoded in VREL_SIGN_ROOT sits in the CurrentUser Root store while the
// files are checked, and is taken out again after.
#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> unhex(const char* text) {
    std::vector<BYTE> out;
    for (const char* p = text; p[0] && p[1]; p += 2) {
        out.push_back(static_cast<BYTE>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// The registry half of the store: under Wine, an add through the system store provider lands in
// a memory store that the chain engine never sees.
HCERTSTORE openUserRoot() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
}

LONG verify(const std::wstring& path) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // A throwaway test root has no revocation list to fetch.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE: no interactive user, the provider shows nothing.
    LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify step keeps state that only the close step frees.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int first = 1;
    PCCERT_CONTEXT added = nullptr;
    if (argc > 1 && std::wstring(argv[1]) == L"--trust-root") {
        first = 2;
        const char* hex = std::getenv("VREL_SIGN_ROOT");
        std::vector<BYTE> der = unhex(hex ? hex : "");
        HCERTSTORE store = openUserRoot();
        if (der.empty() || !store ||
            !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
            std::printf("cannot add the root in VREL_SIGN_ROOT: %lu\n", GetLastError());
            if (store) CertCloseStore(store, 0);
            return 2;
        }
        CertCloseStore(store, 0);
    }
    using WineVersion = const char*(__cdecl*)();
    if (auto wine = reinterpret_cast<WineVersion>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")))) {
        std::printf("wine %s\n", wine());
    }
    for (int i = first; i < argc; ++i) {
        std::printf("0x%08lx %ls\n", static_cast<unsigned long>(verify(argv[i])), argv[i]);
    }
    if (added) {
        if (HCERTSTORE store = openUserRoot()) {
            if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                                  added, nullptr)) {
                CertDeleteCertificateFromStore(found);
            }
            CertCloseStore(store, 0);
        }
        CertFreeCertificateContext(added);
    }
    return 0;
}
