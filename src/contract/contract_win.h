// The contract layer: in test builds only, every call through the Win32 table passes here first and
// last. Before a call it checks the documented rules the agent relies on; after it, it records what
// the call made (a DC, a selection, a window, a buffer to free) for the rules of later calls. A broken
// rule prints the rule and the title of the page that states it, and ends the process.
//
// Nothing of this is in the shipped executable: win32.h routes calls here only when VREL_CONTRACT is
// defined, which only the checked targets do.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

namespace vrel::contract {

using word = std::uintptr_t;

// One call as the rules see it: the entry point's name and its arguments as machine words. A rule
// may put another word in an argument's place before the call is made.
struct Call {
    const char* entry;
    word* args;
    std::size_t count;
    word arg(std::size_t i) const { return i < count ? args[i] : 0; }
};

void before(Call& c);
void after(const Call& c, word result);

// The exit code of a process that broke a rule.
inline constexpr int violationExitCode = 97;

template <class T>
word toWord(T v) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<word>(v);
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return static_cast<word>(v);
    } else {
        return 0;  // a record passed by value or by reference (POINT, a GUID): no rule reads it
    }
}

template <class T>
T fromWord(word w, T original) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(w);
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return static_cast<T>(w);
    } else {
        return original;
    }
}

// The one path of a checked call: the rules before, the call, the records after.
template <class R, class... A>
R through(const char* entry, R (*f)(A...), std::type_identity_t<A>... args) {
    word words[sizeof...(A) + 1] = {toWord(args)...};
    Call c{entry, words, sizeof...(A)};
    // The rules make calls of their own; the caller and the call each see only their own
    // last-error value.
    const DWORD callerError = ::GetLastError();
    before(c);
    ::SetLastError(callerError);
    auto invoke = [&]<std::size_t... I>(std::index_sequence<I...>) { return f(fromWord<A>(words[I], args)...); };
    if constexpr (std::is_void_v<R>) {
        invoke(std::index_sequence_for<A...>{});
        const DWORD callError = ::GetLastError();
        after(c, 0);
        ::SetLastError(callError);
    } else {
        R r = invoke(std::index_sequence_for<A...>{});
        const DWORD callError = ::GetLastError();
        after(c, toWord(r));
        ::SetLastError(callError);
        return r;
    }
}

// ---- For the tests of the rules themselves ----------------------------------------------------

// While one lives, a break of the rule named `rule` is counted instead of ending the process; a
// break of any other rule still ends it.
class Expect {
public:
    explicit Expect(const char* rule);
    ~Expect();
    Expect(const Expect&) = delete;
    Expect& operator=(const Expect&) = delete;
    // How often the rule was broken so far, and the last report.
    int seen() const;
    std::string last() const;
};

// Buffers that the rules know are still to be freed (SSPI and DPAPI output): a break of their rule
// for each one. The process's normal exit runs this too.
void checkBuffersFreed();

// Forgets what the rules tracked about windows, DCs, the tray, processes and handles, so that one test
// program's tests do not inherit each other's breaks.
void reset();

// ---- For the benchmark --------------------------------------------------------------------------

// The calls a thread made through the table while handling one kind of message, summed over every
// time it handled one: `handled` messages, `calls` by entry point.
struct Tally {
    long handled = 0;
    std::map<std::string, long> calls;
};
// Starts counting the calls that `thread` makes inside DispatchMessageW, by the message (and for
// WM_TIMER its timer id) it handles; the key is "WM_TIMER 1" or the message's number.
void startTally(DWORD thread);
std::map<std::string, Tally> stopTally();

}  // namespace vrel::contract
