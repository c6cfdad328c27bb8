// The few Win32 USER and GDI calls Quenvar makes, with their Win32 names,
// types and values.
//
// On Windows this header hands over to the system's own declarations and the
// program calls the genuine functions, all but MessageBoxA (see below).
// Elsewhere, and in the Windows build of the tests
// (QUENVAR_RECORDING_PLATFORM), it declares a small stand-in of our own;
// CMake links one backend that implements it:
//   src/platform/linux/      the desktop (SDL when a display exists, stderr
//                            otherwise) and the process start-up `main`;
//   src/platform/web/        the web page (a dialog in the page, a canvas);
//   src/platform/recording/  a log of every call, for the tests.
#pragma once

#if defined(_WIN32) && !defined(QUENVAR_RECORDING_PLATFORM)
// Every call is the system's own but the message box: the system's
// MessageBoxA reads the texts in the system's ANSI code page, which garbles
// the program's code page 932 texts on every Windows not set to Japanese, so
// the program's MessageBoxA is its own (windows/message_box.cpp), which shows
// them wide. The system's declaration is given another name, never called.
#ifdef _WINUSER_
#error "platform/platform.h comes before <windows.h>, so that MessageBoxA is the program's own"
#endif
#define MessageBoxA quenvar_system_MessageBoxA
#include <windows.h>
#undef MessageBoxA
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
#else

#include <cstdint>

#define WINAPI
#define CALLBACK

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LPSTR = char *;
using LPCSTR = const char *;
using LPVOID = void *;

// Handles are opaque pointers, each its own type as on Windows.
struct quenvar_instance_tag;
struct quenvar_window_tag;
struct quenvar_dc_tag;
struct quenvar_icon_tag;
struct quenvar_brush_tag;
struct quenvar_menu_tag;
using HINSTANCE = quenvar_instance_tag *;
using HWND = quenvar_window_tag *;
using HDC = quenvar_dc_tag *;
using HICON = quenvar_icon_tag *;
using HCURSOR = HICON;
using HBRUSH = quenvar_brush_tag *;
using HMENU = quenvar_menu_tag *;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

using WNDPROC = LRESULT(CALLBACK *)(HWND, UINT, WPARAM, LPARAM);

struct POINT {
    LONG x;
    LONG y;
};

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

using FXPT2DOT30 = LONG;
struct CIEXYZ {
    FXPT2DOT30 ciexyzX;
    FXPT2DOT30 ciexyzY;
    FXPT2DOT30 ciexyzZ;
};
struct CIEXYZTRIPLE {
    CIEXYZ ciexyzRed;
    CIEXYZ ciexyzGreen;
    CIEXYZ ciexyzBlue;
};

struct BITMAPV4HEADER {
    DWORD bV4Size;
    LONG bV4Width;
    LONG bV4Height;
    WORD bV4Planes;
    WORD bV4BitCount;
    DWORD bV4V4Compression;
    DWORD bV4SizeImage;
    LONG bV4XPelsPerMeter;
    LONG bV4YPelsPerMeter;
    DWORD bV4ClrUsed;
    DWORD bV4ClrImportant;
    DWORD bV4RedMask;
    DWORD bV4GreenMask;
    DWORD bV4BlueMask;
    DWORD bV4AlphaMask;
    DWORD bV4CSType;
    CIEXYZTRIPLE bV4Endpoints;
    DWORD bV4GammaRed;
    DWORD bV4GammaGreen;
    DWORD bV4GammaBlue;
};
static_assert(sizeof(BITMAPV4HEADER) == 108, "BITMAPV4HEADER is 108 bytes");

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};

struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(static_cast<WORD>(i))))
#define IDC_ARROW MAKEINTRESOURCEA(32512)

// Message box
#define MB_OK 0x00000000U
#define IDOK 1

// Window class and window styles
#define CS_VREDRAW 0x0001U
#define CS_HREDRAW 0x0002U
#define WS_CAPTION 0x00C00000UL
#define WS_SYSMENU 0x00080000UL

// Show-window codes
#define SW_HIDE 0
#define SW_SHOWDEFAULT 10

// Messages
#define WM_DESTROY 0x0002U
#define WM_PAINT 0x000FU
#define WM_CLOSE 0x0010U
#define WM_QUIT 0x0012U
#define WM_NCPAINT 0x0085U
#define WM_KEYDOWN 0x0100U

// GDI
#define BI_RGB 0UL
#define BI_BITFIELDS 3UL
#define DIB_RGB_COLORS 0U
#define SRCCOPY 0x00CC0020UL

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName);
HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName);
WORD WINAPI RegisterClassA(const WNDCLASSA *lpWndClass);
BOOL WINAPI SetRect(RECT *lprc, int xLeft, int yTop, int xRight, int yBottom);
BOOL WINAPI AdjustWindowRect(RECT *lpRect, DWORD dwStyle, BOOL bMenu);
HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow);
BOOL WINAPI GetMessageA(MSG *lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
LRESULT WINAPI DispatchMessageA(const MSG *lpMsg);
LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
void WINAPI PostQuitMessage(int nExitCode);
HDC WINAPI GetDC(HWND hWnd);
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT *lpRect, BOOL bErase);
int WINAPI ReleaseDC(HWND hWnd, HDC hDC);
int WINAPI StretchDIBits(HDC hdc, int xDest, int yDest, int DestWidth, int DestHeight, int xSrc, int ySrc, int SrcWidth,
                         int SrcHeight, const void *lpBits, const BITMAPINFO *lpbmi, UINT iUsage, DWORD rop);

// The program's entry point, called by the start-up code of the backend.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd);

#endif
