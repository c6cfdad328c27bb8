// Reports the visible top-level windows on the Windows desktop, for the
// checks that run the Windows program under Wine: one line per window,
//   window <class> <title> <x> <y> <width> <height>
// with the client area's place on the screen and its size, and for each
// window one line per static text control (a message box's text),
//   text <text> <x> <y> <width> <height>
// Titles and texts are printed as hexadecimal UTF-8, so that no console code
// page stands between the window and the check.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string hex_utf8(HWND window)
{
    wchar_t text[1024];
    int length = GetWindowTextW(window, text, 1024);
    char utf8[4096];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, sizeof utf8, nullptr, nullptr);
    std::string hex;
    char pair[3];
    for (int i = 0; i < bytes; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(utf8[i]));
        hex += pair;
    }
    return hex.empty() ? "-" : hex;
}

void print_client_area(const char *kind, const char *name, HWND window)
{
    RECT client;
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    std::printf("%s %s %s %ld %ld %ld %ld\n", kind, name, hex_utf8(window).c_str(), origin.x, origin.y,
                client.right - client.left, client.bottom - client.top);
}

BOOL CALLBACK report_child(HWND child, LPARAM)
{
    char class_name[256];
    GetClassNameA(child, class_name, sizeof class_name);
    if (lstrcmpiA(class_name, "Static") == 0 && GetWindowTextLengthW(child) > 0) {
        print_client_area("text", "Static", child);
    }
    return TRUE;
}

BOOL CALLBACK report_window(HWND window, LPARAM)
{
    if (!IsWindowVisible(window)) {
        return TRUE;
    }
    char class_name[256];
    GetClassNameA(window, class_name, sizeof class_name);
    print_client_area("window", class_name, window);
    EnumChildWindows(window, report_child, 0);
    return TRUE;
}

} // namespace

int main()
{
    EnumWindows(report_window, 0);
    std::fflush(stdout);
    return 0;
}
