/*
 * Turns a failed driver call into a kit::Error and later sorts such errors by their code.
 * ErrorFromDriver branches on the driver's error domain; refusals go to ServerError, which prefers
 * the reply's fields to the driver's message. KindOf reads the code back and ErrorTypeName builds
 * on KindOf, so the codes set here must stay in step with its switch. The not-authorised check
 * ignores the code and searches the text, where the code name put in front of the message can make
 * it match.
 */
#include "mongo/cmd/errcodes.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "mongo/cmd/document.h"

namespace tq::cmd {
namespace {

// A reply with no "ok" field, such as a null one, gives false: a refusal needs an ok that is there
// and reads as false.
bool IsFalsyOk(const DocView& reply) {
  auto ok = reply.Get("ok");
  return ok.has_value() && !ok->Bool();
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes above 0x7F have where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

kit::Error ServerError(const bson_error_t& error, const DocView& reply) {
  std::string errmsg;
  if (auto m = reply.Get("errmsg"); m && m->type() == BSON_TYPE_UTF8) errmsg = m->String();
  if (errmsg.empty()) errmsg = error.message;

  int64_t code = 0;
  if (auto c = reply.Get("code"); c && c->IsNumber()) code = c->Int64();
  // The driver's code counts just when there is no reply to read. A reply of { ok: 0, errmsg: ...
  // } keeps code 0 here, so its text gets no name in front and its code becomes kCodeServerNoCode.
  if (code == 0 && error.domain == MONGOC_ERROR_SERVER && reply.empty()) code = error.code;

  std::string code_name;
  if (auto n = reply.Get("codeName"); n && n->type() == BSON_TYPE_UTF8) code_name = n->String();
  // This also feeds the text check: code 13 without a codeName becomes "(Unauthorized) ...", which
  // getMgoErrCode then finds.
  if (code_name.empty() && code != 0) code_name = CodeNameOf(code);

  std::string text = code_name.empty() ? errmsg : "(" + code_name + ") " + errmsg;
  // A negative server code must not pass through, or KindOf would take it for a local kind: -2
  // would read as kNetwork.
  return kit::Error(std::move(text), code > 0 ? code : kCodeServerNoCode);
}

}  // namespace

std::string CodeNameOf(int64_t code) {
  switch (code) {
    case 2:
      return "BadValue";
    case 8:
      return "UnknownError";
    case 11:
      return "UserNotFound";
    case 13:
      return "Unauthorized";
    case 18:
      return "AuthenticationFailed";
    case 26:
      return "NamespaceNotFound";
    case 50:
      return "MaxTimeMSExpired";
    case 59:
      return "CommandNotFound";
    case 76:
      return "NoReplicationEnabled";
    case 94:
      return "NotYetInitialized";
    default:
      return "Location" + std::to_string(code);
  }
}

kit::Error MakeError(std::string text, int64_t code) { return kit::Error(std::move(text), code); }

kit::Error ErrorFromDriver(const bson_error_t& error, const bson_t* reply) {
  DocView view(reply);
  switch (error.domain) {
    case MONGOC_ERROR_SERVER_SELECTION:
      return kit::Error(std::string(error.message) + ": " + std::string(kNoReachableServers),
                        kCodeServerSelection);
    case MONGOC_ERROR_STREAM:
      return kit::Error(error.message, kCodeNetwork);
    case MONGOC_ERROR_CLIENT:
      if (error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
        return kit::Error(error.message, kCodeAuthentication);
      }
      return kit::Error(error.message, kCodeDriver);
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_WRITE_CONCERN:
      return ServerError(error, view);
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_COMMAND:
      // These two domains carry both refusals and the driver's own failures; the reply's ok tells
      // them apart.
      if (IsFalsyOk(view)) return ServerError(error, view);
      return kit::Error(error.message, kCodeDriver);
    default:
      return kit::Error(error.message, kCodeDriver);
  }
}

ErrorKind KindOf(const kit::Error& err) {
  if (!err.code().has_value()) return ErrorKind::kDriver;
  int64_t code = *err.code();
  // kCodeServerNoCode is negative but belongs to the server, so it is tested before the switch,
  // whose default would make it kDriver.
  if (code > 0 || code == kCodeServerNoCode) return ErrorKind::kServer;
  switch (code) {
    case kCodeServerSelection:
      return ErrorKind::kServerSelection;
    case kCodeNetwork:
      return ErrorKind::kNetwork;
    case kCodeAuthentication:
      return ErrorKind::kAuthentication;
    case kCodePoolTimeout:
      return ErrorKind::kPoolTimeout;
    case kCodeNoDocuments:
      return ErrorKind::kNoDocuments;
    case kCodeDecode:
      return ErrorKind::kDecode;
    case kCodeInvalidArgument:
      return ErrorKind::kInvalidArgument;
    default:
      return ErrorKind::kDriver;
  }
}

std::string_view ErrorTypeName(const kit::Error& err) {
  switch (KindOf(err)) {
    case ErrorKind::kServer:
      return "mongo.CommandError";
    case ErrorKind::kServerSelection:
      return "mongo.ServerSelectionError";
    case ErrorKind::kNetwork:
      return "mongo.NetworkError";
    case ErrorKind::kAuthentication:
      return "mongo.AuthenticationError";
    case ErrorKind::kPoolTimeout:
      return "mongo.PoolTimeoutError";
    case ErrorKind::kNoDocuments:
      return "mongo.NoDocumentsError";
    case ErrorKind::kDecode:
      return "mongo.DecodeError";
    case ErrorKind::kInvalidArgument:
      return "mongo.InvalidArgumentError";
    case ErrorKind::kDriver:
      break;
  }
  return "mongo.DriverError";
}

int getMgoErrCode(const kit::Error& err) {
  return LowerAscii(err.text()).find("unauthorized") != std::string::npos ? kCodeUnauthorized : -1;
}

int getMgoErrCode(const kit::Status& status) {
  return status.ok() ? -1 : getMgoErrCode(status.error());
}

bool IsMgoErrUnauthorized(const kit::Error& err) { return getMgoErrCode(err) == kCodeUnauthorized; }

bool IsMgoErrUnauthorized(const kit::Status& status) {
  return getMgoErrCode(status) == kCodeUnauthorized;
}

}  // namespace tq::cmd
