#include "platform/paths.hpp"

#include <csignal>
#include <cstdio>
#include <unistd.h>

// Until the window host exists the agent runs in the foreground and ends on SIGINT or SIGTERM.
int main()
{
    auto data_dir = tessarine::platform::paths::app_data_dir();
    std::printf("starting trading agent core (data folder: %s)\n",
        data_dir ? data_dir->c_str() : data_dir.error().text().c_str());
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int received = 0;
    sigwait(&set, &received);
    return 0;
}
