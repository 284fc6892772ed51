#pragma once

#include "support/error.hpp"

namespace app {

// What an acquisition loop returns when its hub went away; recognised by identity.
inline constexpr support::Sentinel errDisconnected{"disconnected"};

}  // namespace app
