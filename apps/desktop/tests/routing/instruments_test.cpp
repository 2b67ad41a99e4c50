#include "routing/instruments.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>

namespace tessarine::routing {
namespace {

// Names are compared as a trade's instrument: a broker's suffix on either side keeps the instrument,
// a suffix on another instrument or a word shaped like one does not make it the same.
TEST(Instruments, ABrokersSuffixKeepsTheInstrument)
{
    struct Case {
        std::string_view a, b;
        bool same;
    };
    for (auto c : std::initializer_list<Case> {
             {"XAUUSDM", "XAUUSD", true}, {"GOLDM", "XAUUSD", true}, {"XAUUSD", "GOLDM", true}, {"EURUSDM", "EURUSD", true},
             {"US30CASH", "DOW", true}, {"GER40X", "DAX", true}, {"SILVERM", "XAGUSD", true}, {"XAUUSDM", "GOLDM", true},
             {"XAUUSDM", "XAGUSD", false}, {"EURUSDM", "GBPUSD", false}, {"GOLDEN", "GOLD", false}, {"BTCUSDT", "BTCUSD", false},
             {"BTC", "BTCUSD", true}, {"ETHUSD", "ETH", true}, {"BTC", "BTCUSDT", false}, {"BTC", "ETHUSD", false},
             {"US30CASH", "US500", false}, {"EURUSDPRO", "EURUSD", false}}) {
        SCOPED_TRACE(fmt::format("{} / {}", c.a, c.b));
        EXPECT_EQ(same_instrument(c.a, c.b), c.same);
    }
}

TEST(Instruments, ASixLetterWordNamesNoInstrument)
{
    for (std::string_view named : {"GBPUSD", "USDZAR", "XAUUSD", "GOLD", "SILVER", "NASDAQ", "DE40", "NAS100", "BTCUSDT",
             "BTC", "XAUUSDM", "GOLDM", "US30CASH"})
        EXPECT_TRUE(names_instrument(named)) << named;
    for (std::string_view word : {"PLEASE", "SIGNAL", "BEFORE", "USDABC", "BTCUSDTX", "ABCUSDT", "GOLDEN", "DOWN", "EURUSDPRO"})
        EXPECT_FALSE(names_instrument(word)) << word;
}

}
}
