#pragma once

// The fake Discord for the tests: waits that fail the test when they time out.

#include "peers/fake_discord.hpp"
#include "sources/error.hpp"
#include "support/test_support.hpp"

namespace tessarine::sources {
inline void PrintTo(const SourceError& error, std::ostream* out) { *out << error.text(); }
}

namespace tessarine::testing {

class FakeDiscord : public FakeDiscordProcess {
public:
    using FakeDiscordProcess::FakeDiscordProcess;

    // Waits until count records of kind (and gateway op, for frames) exist; returns them. Fails
    // the test (but still returns what there is) when they do not come in time.
    std::vector<support::json::Value> wait_for(const std::string& kind, std::size_t count, int timeout_seconds = 20,
        std::optional<int> gateway_op = std::nullopt)
    {
        auto [ok, records] = wait_for_records(kind, count, timeout_seconds, gateway_op);
        EXPECT_TRUE(ok) << "waited in vain for " << count << " " << kind << " records";
        return records;
    }
};

}
