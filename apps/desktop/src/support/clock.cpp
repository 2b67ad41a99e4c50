#include "support/clock.hpp"

namespace tessarine::support {

const SystemClock& SystemClock::instance()
{
    static const SystemClock clock;
    return clock;
}

}
