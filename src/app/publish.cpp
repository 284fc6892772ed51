#include "app/commands.hpp"

namespace app {

support::Error cmdPublishMqtt(CliContext& /*ctx*/) {
  return support::Error::New("publish: not available in this build yet");
}

}  // namespace app
