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

bool ExplainSwitch::Set(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  if (value_.has_value()) return false;
  value_ = on;
  cv_.notify_all();
  return true;
}

std::optional<bool> ExplainSwitch::Get() const {
  std::lock_guard<std::mutex> l(mu_);
  return value_;
}

bool ExplainSwitch::Wait() const {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return value_.has_value(); });
  return *value_;
}

}  // namespace tq::wiring
