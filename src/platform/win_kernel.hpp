/*
 * Declares the kernel calls the back ends use off Windows: the per-thread last error, system
 * message text, library loading, console control handlers and the error codes the layer sets.
 */
#pragma once

#include "platform/win_types.hpp"

// Last error, per thread.
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);

// System message texts.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
// FormatMessageW does not test this flag: its texts are copied with any %1 inserts left as they
// are.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
// FormatMessageW fails with ERROR_INVALID_PARAMETER unless this flag is set.
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);
// Frees the buffer FormatMessageW allocates under FORMAT_MESSAGE_ALLOCATE_BUFFER.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// Dynamic libraries.
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
#define SEM_FAILCRITICALERRORS 0x0001
BOOL WINAPI SetThreadErrorMode(DWORD dwNewMode, LPDWORD lpOldMode);

// Console control events.
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6
typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD CtrlType);
BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// Error codes the layer sets.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_MORE_DATA 234L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_EXE_FORMAT 193L
