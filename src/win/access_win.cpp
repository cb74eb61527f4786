#include "win/access_win.h"

#include <mutex>
#include <string>

#include "base/sysdll_win.h"
#include "win/overlay_win.h"

namespace vrel::win {
namespace {

// Neither DLL is needed for anything else, so a system without them simply goes unannounced.
VREL_ENTRY(ole32, CoInitializeEx, optional);
VREL_ENTRY(ole32, CoCreateInstance, optional);

constexpr CLSID clsidAccPropServices{0xb5f8350b, 0x0548, 0x48b1, {0xa6, 0xee, 0x88, 0xbd, 0x00, 0xb4, 0xa5, 0xe7}};
constexpr IID iidAccPropServices{0x6e26e776, 0x04f0, 0x495d, {0x80, 0xe4, 0x33, 0x30, 0x35, 0x2e, 0x31, 0x69}};

std::mutex servicesMu;  // guards everything below; a test may replace the service from its own thread
PropServicesMaker servicesMaker = systemPropServices;
IAccPropServices* services = nullptr;  // made once per maker; kept for the life of the process
bool servicesTried = false;
// The Name last annotated, so that an announcement right after the text changed sets it once.
HWND namedWindow = nullptr;
std::wstring namedText;

void annotateName(IAccPropServices* s, HWND hwnd, std::string_view sentence) {
    const str text(sentence);
    std::lock_guard g(servicesMu);
    if (hwnd == namedWindow && namedText == text.get()) return;
    if (SUCCEEDED(s->SetHwndPropStr(hwnd, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, nameProperty, text.get()))) {
        namedWindow = hwnd;
        namedText = text.get();
    }
}

IAccPropServices* propServices(bool make = true) {
    std::lock_guard g(servicesMu);
    if (!servicesTried && make) {
        servicesTried = true;
        services = servicesMaker();
    }
    return services;
}

}  // namespace

IAccPropServices* systemPropServices() {
    if (pCoInitializeEx.bind() || pCoCreateInstance.bind()) return nullptr;
    // The overlay thread pumps messages, so it is a single-threaded apartment. S_FALSE: already
    // initialised; a thread in another apartment can still create an in-process object.
    const HRESULT hr = pCoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return nullptr;
    // COM would load oleacc.dll by its registered path; it must come from System32 and nowhere
    // else, and a system without it announces nothing.
    if (!oleacc.module()) return nullptr;
    IAccPropServices* p = nullptr;
    if (FAILED(pCoCreateInstance(clsidAccPropServices, nullptr, CLSCTX_INPROC_SERVER, iidAccPropServices,
                                 reinterpret_cast<void**>(&p)))) {
        return nullptr;
    }
    return p;
}

PropServicesMaker replacePropServices(PropServicesMaker maker) {
    std::lock_guard g(servicesMu);
    const PropServicesMaker previous = servicesMaker;
    servicesMaker = maker;
    // The service made by the previous maker is not released: the system's lives for the process.
    services = nullptr;
    servicesTried = false;
    namedWindow = nullptr;
    return previous;
}

void announce(HWND hwnd, std::string_view sentence, Liveness how) {
    if (IAccPropServices* s = propServices()) {
        annotateName(s, hwnd, sentence);
        VARIANT live{};
        live.vt = VT_I4;
        live.lVal = how == Liveness::assertive ? liveAssertive : livePolite;
        s->SetHwndProp(hwnd, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, liveSettingProperty, live);
    }
    call(pNotifyWinEvent, eventObjectLiveRegionChanged, hwnd, OBJID_CLIENT, CHILDID_SELF);
}

void renamed(HWND hwnd, std::string_view sentence) {
    if (IAccPropServices* s = propServices(false)) annotateName(s, hwnd, sentence);
}

bool highContrastOn() {
    HIGHCONTRASTW hc{};
    hc.cbSize = sizeof hc;
    return call(pSystemParametersInfoW, SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0) && (hc.dwFlags & HCF_HIGHCONTRASTON);
}

bool animationsOn() {
    BOOL on = TRUE;
    if (!call(pSystemParametersInfoW, SPI_GETCLIENTAREAANIMATION, 0, &on, 0)) return true;
    return on != FALSE;
}

Palette palette() {
    if (!highContrastOn()) return {colDark, colWhite, colAccent, colWhite, colWhite, colDark, 0, 0};
    auto sys = [](int index) { return static_cast<COLORREF>(call(pGetSysColor, index)); };
    return {sys(COLOR_WINDOW),
            sys(COLOR_WINDOWTEXT),
            sys(COLOR_HIGHLIGHT),
            sys(COLOR_HIGHLIGHTTEXT),
            sys(COLOR_BTNFACE),
            sys(COLOR_BTNTEXT),
            2,
            sys(COLOR_WINDOWTEXT)};
}

void frameWindow(HDC hdc, const Rect& rc, int corner, int width, COLORREF color) {
    if (width <= 0) return;
    // The same shape as the window's region (one pixel past the client area on each side).
    HRGN shape = call(pCreateRoundRectRgn, rc.left, rc.top, rc.right + 1, rc.bottom + 1, corner, corner);
    if (!shape) return;
    unique_brush brush(call(pCreateSolidBrush, color));
    call(pFrameRgn, hdc, shape, brush.get(), width, width);
    call(pDeleteObject, shape);
}

}  // namespace vrel::win
