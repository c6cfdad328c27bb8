// The program's entry point: one conversion, then the preview window.
#include "driver/dispatch.h"
#include "platform/platform.h"
#include "preview/preview_window.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR lpCmdLine, int nShowCmd)
{
    if (dispatch_conversion(lpCmdLine) == -1) {
        return -1;
    }
    run_preview_window(hInstance, nShowCmd);
    return 0;
}
