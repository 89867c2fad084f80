// The server side of SCRAM-SHA-256 (RFC 5802, RFC 7677) as MongoDB runs it over saslStart and
// saslContinue, for the replay server: one conversation per authentication attempt.
//
// Passwords are taken as they are (no SASLprep), which is what a client sends for printable
// ASCII passwords.
//
// Thread-safety: a conversation is used by one task at a time.
#ifndef TQ_SUPPORT_MONGO_SCRAM_H_
#define TQ_SUPPORT_MONGO_SCRAM_H_

#include <functional>
#include <optional>
#include <string>

#include "kit/error.h"

namespace tq::mongoreplay {

inline constexpr const char* kScramSha256 = "SCRAM-SHA-256";

class ScramConversation {
 public:
  // The password of a user name, or none for an unknown user.
  using PasswordOf = std::function<std::optional<std::string>(const std::string& user)>;

  explicit ScramConversation(PasswordOf password_of) : password_of_(std::move(password_of)) {}

  // The server-first message answering the client-first message; an error for an unknown user
  // or a malformed message.
  kit::Result<std::string> Start(const std::string& client_first);
  // The server-final message ("v=<signature>") answering the client-final message; an error
  // when the proof is wrong or the message is malformed.
  kit::Result<std::string> Finish(const std::string& client_final);

  // The user named by the client-first message.
  const std::string& user() const { return user_; }

 private:
  PasswordOf password_of_;
  std::string user_;
  std::string password_;
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
  std::string salt_;
};

}  // namespace tq::mongoreplay

#endif  // TQ_SUPPORT_MONGO_SCRAM_H_
