// The DLL search order for the whole process.
#pragma once

namespace vrel::win {

// Every later LoadLibrary (ours, and the ones system DLLs make on our behalf) searches System32
// only, never the program's own folder (a Downloads folder can hold a planted winmm.dll or
// version.dll). Called first thing, before any DLL that is not already mapped is loaded.
void narrowDllSearch();

}  // namespace vrel::win
