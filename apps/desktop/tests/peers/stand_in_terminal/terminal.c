/* A stand-in MetaTrader terminal for Wine: it records its command line and working folder in
   launch.txt beside itself, shows one window, and ends when that window is closed. It gives up
   after a minute in any case. */
#include <windows.h>
#include <stdio.h>

static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR line, int show)
{
    (void)previous; (void)line; (void)show;
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    while (length > 0 && path[length - 1] != L'\\')
        --length;
    path[length] = 0;
    wcscat(path, L"launch.txt");
    wchar_t folder[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, folder);
    FILE* out = _wfopen(path, L"w, ccs=UTF-8");
    if (out) {
        fwprintf(out, L"%ls\n%ls\n", GetCommandLineW(), folder);
        fclose(out);
    }

    WNDCLASSW type = {0};
    type.lpfnWndProc = procedure;
    type.hInstance = instance;
    type.lpszClassName = L"StandInTerminal";
    RegisterClassW(&type);
    HWND window = CreateWindowW(L"StandInTerminal", L"MetaTrader", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, NULL, NULL, instance, NULL);
    ShowWindow(window, SW_SHOW);
    SetTimer(NULL, 0, 60000, NULL);
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        if (message.message == WM_TIMER)
            break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
