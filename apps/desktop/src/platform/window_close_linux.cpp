// X11 through XCB: a top-level window names its process in _NET_WM_PID and, when it takes close
// requests, lists WM_DELETE_WINDOW in WM_PROTOCOLS; the request is that client message. Wine turns
// it into the Windows close message of the window. XCB reports errors per request, so a window
// that vanishes meanwhile needs no process-wide error handler (the GTK shell owns Xlib's).

#include "platform/window_close.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace tessarine::platform::window_close {

namespace {

template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template<typename T>
Reply<T> reply(T* value) { return Reply<T>(value, &std::free); }

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name)
{
    auto cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data());
    auto answer = reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return answer ? answer->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::vector<std::uint32_t> cardinals(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    auto cookie = xcb_get_property(connection, 0, window, property, type, 0, 64);
    auto answer = reply(xcb_get_property_reply(connection, cookie, nullptr));
    if (!answer || answer->format != 32 || answer->type != type)
        return {};
    auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(answer.get()));
    auto count = static_cast<std::size_t>(xcb_get_property_value_length(answer.get())) / 4;
    return std::vector<std::uint32_t>(values, values + count);
}

std::vector<xcb_window_t> children(xcb_connection_t* connection, xcb_window_t window)
{
    auto answer = reply(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
    if (!answer)
        return {};
    auto* list = xcb_query_tree_children(answer.get());
    return std::vector<xcb_window_t>(list, list + xcb_query_tree_children_length(answer.get()));
}

struct Atoms {
    xcb_atom_t pid;
    xcb_atom_t protocols;
    xcb_atom_t delete_window;
};

// A client window directly under the root, or one level down inside a window manager's frame.
void collect(xcb_connection_t* connection, const Atoms& atoms, xcb_window_t window, std::span<const int> process_ids,
    bool look_inside, std::vector<xcb_window_t>& out)
{
    auto pid = cardinals(connection, window, atoms.pid, XCB_ATOM_CARDINAL);
    if (!pid.empty()) {
        bool ours = std::ranges::find(process_ids, static_cast<int>(pid.front())) != process_ids.end();
        auto protocols = cardinals(connection, window, atoms.protocols, XCB_ATOM_ATOM);
        if (ours && std::ranges::find(protocols, atoms.delete_window) != protocols.end())
            out.push_back(window);
        return;
    }
    if (look_inside)
        for (auto child : children(connection, window))
            collect(connection, atoms, child, process_ids, false, out);
}

}

std::size_t request_close(std::span<const int> process_ids)
{
    if (process_ids.empty())
        return 0;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return 0;
    auto connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>(xcb_connect(display, nullptr), &xcb_disconnect);
    if (!connection || xcb_connection_has_error(connection.get()))
        return 0;
    auto* c = connection.get();
    Atoms atoms {atom(c, "_NET_WM_PID"), atom(c, "WM_PROTOCOLS"), atom(c, "WM_DELETE_WINDOW")};
    if (atoms.pid == XCB_ATOM_NONE || atoms.protocols == XCB_ATOM_NONE || atoms.delete_window == XCB_ATOM_NONE)
        return 0;

    std::vector<xcb_window_t> windows;
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(c)); screens.rem; xcb_screen_next(&screens))
        for (auto window : children(c, screens.data->root))
            collect(c, atoms, window, process_ids, true, windows);

    for (auto window : windows) {
        xcb_client_message_event_t event;
        std::memset(&event, 0, sizeof event);
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atoms.protocols;
        event.data.data32[0] = atoms.delete_window;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    }
    // A round trip makes sure the server has the messages before the connection goes.
    auto focus = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    (void)focus;
    return windows.size();
}

}
