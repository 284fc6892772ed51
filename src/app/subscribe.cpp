#include "app/commands.hpp"

namespace app {

support::Error cmdSubscribeMqtt(CliContext& /*ctx*/) {
  return support::Error::New("subscribe: not available in this build yet");
}

}  // namespace app
