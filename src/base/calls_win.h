// The system services' entry points the agent calls (files, processes, synchronisation, the
// registry, texts, the network's sockets), bound through the one binder like the windows' own.
// kernel32, advapi32 and ws2_32 are KnownDLLs: the runtime may import them too, but every call the
// agent makes itself passes here, so a test build sees each one. All are older than the oldest
// Windows the agent runs on, so all are required.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include "base/sysdll_win.h"

namespace vrel::win {

#define VREL_CALL(dll, name) inline constinit VREL_ENTRY(dll, name, required)

// Errors and texts
VREL_CALL(kernel32, GetLastError);
VREL_CALL(kernel32, SetLastError);
// The SDK's va_list parameter carries an attribute a template argument cannot keep; the agent never
// passes arguments (it asks for FORMAT_MESSAGE_IGNORE_INSERTS), so the type spells it plainly.
inline constinit Proc<DWORD (*)(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, char**)> pFormatMessageW{
    kernel32, VREL_ENTRY_NAME(kernel32, FormatMessageW)};
VREL_CALL(kernel32, MultiByteToWideChar);
VREL_CALL(kernel32, WideCharToMultiByte);
VREL_CALL(kernel32, CompareStringOrdinal);
VREL_CALL(kernel32, LocalFree);
VREL_CALL(kernel32, GlobalFree);

// Files and folders
VREL_CALL(kernel32, CreateFileW);
VREL_CALL(kernel32, ReOpenFile);
VREL_CALL(kernel32, ReadFile);
VREL_CALL(kernel32, WriteFile);
VREL_CALL(kernel32, FlushFileBuffers);
VREL_CALL(kernel32, GetFileSizeEx);
VREL_CALL(kernel32, GetFileAttributesW);
VREL_CALL(kernel32, GetFileAttributesExW);
VREL_CALL(kernel32, GetFileInformationByHandleEx);
VREL_CALL(kernel32, SetFileInformationByHandle);
VREL_CALL(kernel32, GetFinalPathNameByHandleW);
VREL_CALL(kernel32, GetFullPathNameW);
VREL_CALL(kernel32, GetTempPathW);
VREL_CALL(kernel32, MoveFileExW);
VREL_CALL(kernel32, DeleteFileW);
VREL_CALL(kernel32, CreateDirectoryW);
VREL_CALL(kernel32, RemoveDirectoryW);
VREL_CALL(kernel32, FindFirstFileW);
VREL_CALL(kernel32, FindNextFileW);
VREL_CALL(kernel32, FindClose);

// Handles, events and waits
VREL_CALL(kernel32, CloseHandle);
VREL_CALL(kernel32, DuplicateHandle);
VREL_CALL(kernel32, SetHandleInformation);
VREL_CALL(kernel32, CreateEventW);
VREL_CALL(kernel32, SetEvent);
VREL_CALL(kernel32, ResetEvent);
VREL_CALL(kernel32, CreateMutexW);
VREL_CALL(kernel32, WaitForSingleObject);
VREL_CALL(kernel32, WaitForMultipleObjects);
VREL_CALL(kernel32, CancelIoEx);

// The process and others
VREL_CALL(kernel32, GetCommandLineW);
VREL_CALL(kernel32, GetEnvironmentVariableW);
VREL_CALL(kernel32, GetModuleFileNameW);
VREL_CALL(kernel32, GetComputerNameExW);
VREL_CALL(kernel32, SetDefaultDllDirectories);
VREL_CALL(kernel32, GetCurrentProcess);
VREL_CALL(kernel32, OpenProcess);
VREL_CALL(kernel32, CreateProcessW);
VREL_CALL(kernel32, ResumeThread);
VREL_CALL(kernel32, TerminateProcess);
VREL_CALL(kernel32, QueryFullProcessImageNameW);
VREL_CALL(kernel32, GetTickCount64);

// The registry
VREL_CALL(advapi32, RegCreateKeyExW);
VREL_CALL(advapi32, RegSetValueExW);
VREL_CALL(advapi32, RegGetValueW);
VREL_CALL(advapi32, RegDeleteKeyW);
VREL_CALL(advapi32, RegDeleteKeyValueW);
VREL_CALL(advapi32, RegCloseKey);

// Sockets
VREL_CALL(ws2_32, WSAStartup);
VREL_CALL(ws2_32, WSAGetLastError);
VREL_CALL(ws2_32, WSASocketW);
VREL_CALL(ws2_32, WSAEventSelect);
VREL_CALL(ws2_32, WSAEnumNetworkEvents);
VREL_CALL(ws2_32, WSASend);
VREL_CALL(ws2_32, WSARecv);
VREL_CALL(ws2_32, WSAGetOverlappedResult);
VREL_CALL(ws2_32, GetAddrInfoW);
VREL_CALL(ws2_32, FreeAddrInfoW);
VREL_CALL(ws2_32, closesocket);
VREL_CALL(ws2_32, connect);
VREL_CALL(ws2_32, getsockname);
VREL_CALL(ws2_32, setsockopt);
VREL_CALL(ws2_32, ioctlsocket);
VREL_CALL(ws2_32, shutdown);
VREL_CALL(ws2_32, inet_ntop);
VREL_CALL(ws2_32, inet_pton);
VREL_CALL(ws2_32, htons);

// The releases of the handle owners (base/handle_win.h); the windows' table names them too. WinHTTP
// and crypt32 are optional: their owners hold only what a bound entry point made.
VREL_CALL(user32, DestroyWindow);
VREL_CALL(user32, ReleaseDC);
VREL_CALL(user32, DestroyIcon);
VREL_CALL(user32, DestroyMenu);
VREL_CALL(gdi32, DeleteObject);
VREL_CALL(gdi32, DeleteDC);
inline constinit VREL_ENTRY(winhttp, WinHttpCloseHandle, optional);
inline constinit VREL_ENTRY(crypt32, CertFreeCertificateContext, optional);
inline constinit VREL_ENTRY(crypt32, CertFreeCertificateChain, optional);
inline constinit VREL_ENTRY(crypt32, CertCloseStore, optional);

#undef VREL_CALL

}  // namespace vrel::win
