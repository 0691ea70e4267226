// A shared library that is no PKCS#11 module: it lacks C_GetFunctionList.
#ifdef _WIN32
#define EXPORTED __declspec(dllexport)
#else
#define EXPORTED __attribute__((visibility("default")))
#endif

extern "C" EXPORTED int not_a_pkcs11_module() {
    return 0;
}
