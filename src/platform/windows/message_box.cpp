// Message boxes on Windows. The program's texts are in code page 932; the
// system's narrow message box would read them in the system's own ANSI code
// page and garble them on every Windows not set to Japanese. So the box is
// the wide one, its texts converted from code page 932 (a Japanese Windows
// shows the same characters as before), with the program's line for the same
// event under the text, as on Linux: a user who dropped a file on the program
// has no standard error to read that line on.
#include "platform/platform.h"
#include "platform/windows/dialog_text.h"
#include "store/stderr_line.h"

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    std::wstring text = dialog_text(lpText != nullptr ? lpText : "", take_message_line());
    std::wstring caption = wide_from_cp932(lpCaption != nullptr ? lpCaption : "");
    // The system's own caption ("Error") stands for a missing one, as for the narrow box.
    return MessageBoxW(hWnd, text.c_str(), lpCaption != nullptr ? caption.c_str() : nullptr, uType);
}
