/*
 * Makes exit tokens already loaded, takes them without blocking, and waits by receiving, so a
 * value or a close ends the wait.
 */
#include "agent/wiring/channels.h"

namespace tq::wiring {

std::shared_ptr<ExitToken> NewExitToken() {
  auto token = std::make_shared<ExitToken>(1);
  token->Send(1);
  return token;
}

bool TakeToken(ExitToken& token) {
  int value = 0;
  return token.TryRecv(&value) == kit::RecvStatus::kValue;
}

void WaitToken(ExitToken& token) { (void)token.Recv(); }

}  // namespace tq::wiring
