#include "cloud/link.hpp"

#include "cloud/sync.hpp"
#include "runtime.hpp"

namespace tessarine::cloud {

std::shared_ptr<CloudHandle> start(CloudSettings settings, database::Pool pool, std::filesystem::path data_dir,
    runtime::Runtime& runtime, ClientOptions client)
{
    auto [handle, receiver] = make_handle();
    // Until the link task exists nothing waits on the watch; a pairing change sent meanwhile is
    // simply the latest value a later receiver starts from.
    (void)receiver;
    if (real_cloud_selected())
        runtime.spawn("outbox sync worker",
            run_sync_worker(std::move(settings), std::move(data_dir), std::move(pool), std::move(client)));
    return handle;
}

}
