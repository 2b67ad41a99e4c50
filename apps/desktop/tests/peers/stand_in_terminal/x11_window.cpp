// A stand-in for a terminal's main window on X11: one top-level window that names its process in
// _NET_WM_PID and takes WM_DELETE_WINDOW. On that request it ends, unless started with
// --ignore-close. It writes "ready" to the --ready file once its window is mapped, and gives up
// after a minute in any case.
//
//   x11_window --ready FILE [--ignore-close]

#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

xcb_atom_t atom(xcb_connection_t* c, std::string_view name)
{
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

}

int main(int argc, char** argv)
{
    std::string ready;
    bool ignore_close = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--ready" && i + 1 < argc)
            ready = argv[++i];
        else if (arg == "--ignore-close")
            ignore_close = true;
    }
    auto* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 2;
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto window = xcb_generate_id(c);
    std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        screen->root_visual, XCB_CW_EVENT_MASK, &events);
    auto protocols = atom(c, "WM_PROTOCOLS");
    auto delete_window = atom(c, "WM_DELETE_WINDOW");
    std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1, &delete_window);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 8, "MetaTrader");
    xcb_map_window(c, window);
    xcb_flush(c);
    auto* sync = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    std::free(sync);
    if (!ready.empty()) {
        std::ofstream(ready + ".tmp") << "ready";
        std::rename((ready + ".tmp").c_str(), ready.c_str());
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        while (auto* event = xcb_poll_for_event(c)) {
            bool close = (event->response_type & 0x7F) == XCB_CLIENT_MESSAGE
                && reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0] == delete_window;
            std::free(event);
            if (close && !ignore_close) {
                xcb_disconnect(c);
                return 0;
            }
        }
        if (xcb_connection_has_error(c))
            return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    xcb_disconnect(c);
    return 1;
}
