#pragma once

// Starting the cloud link at set-up.

#include "cloud/https_client.hpp"
#include "cloud/status.hpp"
#include "database.hpp"

#include <filesystem>
#include <memory>

namespace tessarine::runtime {
class Runtime;
}

namespace tessarine::cloud {

// Makes the link status and the pairing-change watch and, in the HTTPS mode, spawns the outbox
// sync worker on the runtime. Called once, after the device identity exists; cannot fail. The
// tasks it spawns run until the process ends.
std::shared_ptr<CloudHandle> start(CloudSettings settings, database::Pool pool, std::filesystem::path data_dir,
    runtime::Runtime& runtime, ClientOptions client = {});

}
