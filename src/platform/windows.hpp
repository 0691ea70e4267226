#pragma once

// The Windows API surface the back ends call. On Windows this is the real API; elsewhere our own
// declarations of the same names, types and constants, implemented in this folder.
#ifdef _WIN32
#include <wincrypt.h>
#include <windows.h>
#else
#include "platform/win_crypt.hpp"
#include "platform/win_kernel.hpp"
#include "platform/win_types.hpp"
#include "platform/win_user.hpp"
#endif
