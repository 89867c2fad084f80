// TLS files of a MongoDB connection attempt, checked before the driver sees them.
//
// The driver loads the CA file and the client certificate-and-key file itself and fails the
// whole connection when one of them is bad. The connector wants softer rules: a CA file that
// cannot be read or holds no certificate is reported and the system's roots are used instead;
// a key file that holds no usable certificate-and-key pair is reported and the connection goes
// on without a client certificate; only a key file that cannot be read at all fails the
// attempt. So the files are read and parsed here first, and only files that passed are handed
// to the driver.
//
// Thread-safety: pure functions apart from reading the files and logging.
#ifndef TQ_MONGO_CONNECTOR_TLS_H_
#define TQ_MONGO_CONNECTOR_TLS_H_

#include <string>
#include <string_view>

#include "kit/error.h"
#include "mongo/cmd/client.h"
#include "runtime/dbconn/creds.h"

namespace tq::connector {

// The TLS settings of a candidate map: off unless "sslEnabled" is exactly "true"; then the CA
// file "sslCA" and the certificate-and-key file "sslKey" when they pass the checks above (with
// the log lines of each outcome). The error "reading PEM: <reason>" when "sslKey" names a file
// that cannot be read.
kit::Result<cmd::TlsSettings> PrepareTls(const dbconn::Creds& candidate);

// The number of certificates that parse in the PEM text (blocks "CERTIFICATE" without headers;
// other blocks are skipped).
int CountPemCertificates(std::string_view pem);

// Checks that the PEM text holds a certificate and, in the same text, the private key that
// belongs to it; the error says why not (a text holding certificates but no key says "found a
// certificate rather than a key").
kit::Status CheckKeyPair(std::string_view pem);

// The contents of a file; errors read "open <path>: <reason>" or "read <path>: <reason>".
kit::Result<std::string> ReadSmallFile(const std::string& path);

}  // namespace tq::connector

#endif  // TQ_MONGO_CONNECTOR_TLS_H_
