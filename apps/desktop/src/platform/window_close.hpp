#pragma once

// Asking a program's windows to close, the way a user's click on their close button does. A
// program may refuse or take its time; nothing here ever ends a process.

#include <cstddef>
#include <span>

namespace tessarine::platform::window_close {

// Asks every top-level window that belongs to one of the processes and accepts a close request
// to close. Answers how many windows were asked; without a reachable display none are.
std::size_t request_close(std::span<const int> process_ids);

}
