// The preview window's calls on Linux, without a display: nothing is shown and
// the message loop ends at once.
#include "platform/platform.h"

HICON WINAPI LoadIconA(HINSTANCE, LPCSTR) { return nullptr; }
HCURSOR WINAPI LoadCursorA(HINSTANCE, LPCSTR) { return nullptr; }
WORD WINAPI RegisterClassA(const WNDCLASSA *) { return 1; }

BOOL WINAPI SetRect(RECT *lprc, int xLeft, int yTop, int xRight, int yBottom)
{
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

BOOL WINAPI AdjustWindowRect(RECT *, DWORD, BOOL) { return TRUE; }

HWND WINAPI CreateWindowExA(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID)
{
    return nullptr;
}

BOOL WINAPI ShowWindow(HWND, int) { return FALSE; }

BOOL WINAPI GetMessageA(MSG *lpMsg, HWND, UINT, UINT)
{
    *lpMsg = MSG{};
    lpMsg->message = WM_QUIT;
    return 0;
}

LRESULT WINAPI DispatchMessageA(const MSG *) { return 0; }
LRESULT WINAPI DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }
void WINAPI PostQuitMessage(int) {}
HDC WINAPI GetDC(HWND) { return nullptr; }
BOOL WINAPI InvalidateRect(HWND, const RECT *, BOOL) { return TRUE; }
int WINAPI ReleaseDC(HWND, HDC) { return 1; }

int WINAPI StretchDIBits(HDC, int, int, int, int, int, int, int, int, const void *, const BITMAPINFO *, UINT, DWORD)
{
    return 0;
}
