# Cross-compiles for 64-bit Windows with Debian's mingw-w64 GCC, in its posix thread flavour (the win32
# flavour lacks std::thread). Everything links statically, so the program needs only system DLLs.
# AGENTE_WINDOWS_DEPS names the prefix of the cross-built libraries (scripts/windows-deps).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw_triplet x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
set(CMAKE_AR ${mingw_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw_triplet}-ranlib CACHE FILEPATH "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AGENTE_WINDOWS_DEPS AGENTE_BOOST_INCLUDE)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
if(AGENTE_WINDOWS_DEPS)
    list(APPEND CMAKE_FIND_ROOT_PATH ${AGENTE_WINDOWS_DEPS})
endif()
if(AGENTE_BOOST_INCLUDE)
    list(APPEND CMAKE_FIND_ROOT_PATH ${AGENTE_BOOST_INCLUDE})
endif()
# Host programs from the host; headers, libraries and packages only from the target's folders.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (scripts/wine-run sets the quiet, prompt-free environment).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
