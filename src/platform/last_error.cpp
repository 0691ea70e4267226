/*
 * Keeps each thread's last error code, which starts at zero.
 */
#include "platform/win_kernel.hpp"

namespace {
thread_local DWORD last_error = 0;
}

DWORD WINAPI GetLastError() {
    return last_error;
}
void WINAPI SetLastError(DWORD dwErrCode) {
    last_error = dwErrCode;
}
