#pragma once

#include <glib-object.h>

#include <memory>

namespace tessarine::shell::gtk {

// Owns one reference to a GObject and drops it on destruction.
struct GObjectDeleter {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template<typename T>
using GRef = std::unique_ptr<T, GObjectDeleter>;

}
