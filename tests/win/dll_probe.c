/* A DLL that lies beside the test programs and nowhere in System32: a stand-in for a planted one. */
__declspec(dllexport) int vrelDllProbe(void) { return 42; }
