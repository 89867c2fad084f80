/*
 * Runs the server half of a two-message SCRAM-SHA-256 login, with OpenSSL doing the hashing, key
 * derivation and base64. Start parses the client's first message, looks up the password and
 * answers with a nonce, a salt and the iteration count. Finish derives the keys again from that
 * state and checks the client's proof. Start has to succeed first, because the proof signs the
 * exact text of the earlier messages, which the conversation keeps in client_first_bare_ and
 * server_first_.
 */
#include "support/mongo/scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <string_view>
#include <vector>

namespace tq::mongoreplay {
namespace {

constexpr int kIterations = 4096;
constexpr size_t kKeySize = 32;

std::string Base64(std::string_view in) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte that the resize cuts off.
  // For 18 input bytes the buffer is 25 and the result 24.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(3 * in.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts three bytes for each four characters, padding included. A 32-byte proof
  // arrives as 44 characters ending in one '=', which gives 33, less 1.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --len;  // padding decodes as zeros
  out.resize(len);
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

// The iteration count must equal the one Start announces, or the client derives another key; both
// use kIterations.
std::string SaltedPassword(const std::string& password, const std::string& salt) {
  std::string out(kKeySize, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kIterations, EVP_sha256(),
                    static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The value of attribute `name` ("n", "r", ...) in a comma-separated SCRAM message.
std::optional<std::string> Attribute(std::string_view msg, char name) {
  size_t at = 0;
  while (at <= msg.size()) {
    size_t comma = msg.find(',', at);
    std::string_view part = msg.substr(at, comma == std::string_view::npos ? msg.npos : comma - at);
    // Only the first '=' separates, so base64 padding stays in the value. An empty value is
    // returned as an empty string, not as none.
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return std::string(part.substr(2));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return std::nullopt;
}

// A SCRAM user name ("=2C" is ',', "=3D" is '=').
std::string Unescape(const std::string& s) {
  std::string out;
  // One pass over the input, so decoded text is not decoded again: "=3D2C" gives "=2C", not a
  // comma.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "=2C") == 0) {
      out += ',';
      i += 2;
    } else if (s.compare(i, 3, "=3D") == 0) {
      out += '=';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

}  // namespace

kit::Result<std::string> ScramConversation::Start(const std::string& client_first) {
  // gs2 header without channel binding: "n,," (or "y,,"), then the bare message.
  if (client_first.size() < 3 || (client_first[0] != 'n' && client_first[0] != 'y') ||
      client_first.compare(1, 2, ",,") != 0) {
    return kit::Error("malformed client-first message");
  }
  client_first_bare_ = client_first.substr(3);
  auto user = Attribute(client_first_bare_, 'n');
  auto nonce = Attribute(client_first_bare_, 'r');
  if (!user || !nonce || nonce->empty()) return kit::Error("malformed client-first message");
  user_ = Unescape(*user);
  auto password = password_of_(user_);
  if (!password) return kit::Error("unknown user");
  password_ = *password;
  // The client's nonce stays as the prefix of the combined one. Base64 has no comma, so the
  // addition cannot split the message.
  nonce_ = *nonce + Base64(RandomBytes(18));
  salt_ = RandomBytes(28);  // the hash size less 4, as servers make it and clients check
  server_first_ = "r=" + nonce_ + ",s=" + Base64(salt_) + ",i=" + std::to_string(kIterations);
  return server_first_;
}

kit::Result<std::string> ScramConversation::Finish(const std::string& client_final) {
  // The proof comes last, and all text before it is what the client signed.
  const size_t proof_at = client_final.rfind(",p=");
  // server_first_ stays empty until Start has succeeded, which catches a final message without a
  // first.
  if (server_first_.empty() || proof_at == std::string::npos) {
    return kit::Error("malformed client-final message");
  }
  const std::string without_proof = client_final.substr(0, proof_at);
  if (Attribute(without_proof, 'r') != nonce_) return kit::Error("nonce mismatch");
  if (Attribute(without_proof, 'c') != Base64("n,,") &&
      Attribute(without_proof, 'c') != Base64("y,,")) {
    return kit::Error("unexpected channel binding");
  }
  auto proof = Unbase64(client_final.substr(proof_at + 3));
  if (!proof || proof->size() != kKeySize) return kit::Error("malformed proof");

  const std::string auth_message = client_first_bare_ + "," + server_first_ + "," + without_proof;
  const std::string salted = SaltedPassword(password_, salt_);
  const std::string stored_key = Sha256(Hmac(salted, "Client Key"));
  const std::string signature = Hmac(stored_key, auth_message);
  std::string client_key(kKeySize, '\0');
  // The client sent its key XORed with the signature, so a second XOR gives the key back. The size
  // check above keeps the index inside the proof.
  for (size_t i = 0; i < kKeySize; ++i) client_key[i] = (*proof)[i] ^ signature[i];
  if (Sha256(client_key) != stored_key) return kit::Error("wrong proof");
  // Signing with a key derived from the password lets the client check that the server knows it
  // too.
  return "v=" + Base64(Hmac(Hmac(salted, "Server Key"), auth_message));
}

}  // namespace tq::mongoreplay
