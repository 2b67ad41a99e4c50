#pragma once

// How management routing tells the instrument a post names: whether a name surely is one, and
// whether two names are names of the same one. The parser reads the name; these only compare.

#include <string_view>

namespace tessarine::routing {

// Whether a management symbol surely names an instrument rather than a word that happens to have
// six letters: a known instrument, a name with digits ("DE40"), two currency codes ("GBPUSD"), a
// coin by its code or quoted in tether ("BTC", "BTCUSDT"), or one of these with a broker's suffix
// ("XAUUSDM", "GOLDM", "US30CASH").
bool names_instrument(std::string_view symbol);

// Whether two symbols name one instrument: the same name, or two names channels use for it
// alike ("GOLD" and "XAUUSD", "DAX" and "GER40").
bool same_instrument(std::string_view a, std::string_view b);

}
