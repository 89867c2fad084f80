// The connection to the local aggregator agent.
//
// `Client` is what the senders write datagrams to. Two implementations:
//   - the UDP client: an unconnected datagram socket bound to an ephemeral port on all
//     addresses of its network, and the resolved destination; each Write is one datagram;
//   - the test sink (destination "STA_test_dummy"): appends what is written to one
//     process-wide in-memory buffer, adding a line feed to a non-empty write that does not end
//     with one, and never fails.
//
// Each Write of the UDP client is a system call; WriteBatch sends datagrams that are due together
// in as few calls as it can (one per 1024 datagrams while none fails).
//
// Writes are not marked as blocking calls (kit/blocking.h): a datagram send never waits for the
// peer, only, rarely and briefly, for room in the socket's send buffer, and handing a task's
// processor over around the writes of every pacing tick would cost more thread wake-ups than it
// could save.
//
// A client is used by one task at a time; the test sink's buffer is guarded by a lock.
// Sending needs no connection, so a UDP client works whether an aggregator listens or not.
#ifndef TQ_TRANSPORT_AGGREGATOR_CLIENT_H_
#define TQ_TRANSPORT_AGGREGATOR_CLIENT_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace tq::aggregator {

// The outcome of one Write: the bytes written and, on failure, the error.
struct WriteResult {
  size_t n = 0;
  kit::Status status;
};

class Client {
 public:
  virtual ~Client() = default;

  // The destination as text ("127.0.0.1:8034", "[::1]:8034", "dummy").
  virtual std::string Addr() const = 0;
  // Releases the socket.
  virtual kit::Status Close() = 0;
  // True when each Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Forgets connection state after a failed write.
  virtual void Reset() = 0;
  // Sends `data` as one datagram (or one chunk of a stream).
  virtual WriteResult Write(std::string_view data) = 0;
  // Sends each of `data` as Write would, in order, and puts the outcome of each into
  // `results[i]` (REQUIRES: results.size() == data.size()). The UDP client hands the datagrams
  // to the system together; the others write them one by one.
  virtual void WriteBatch(std::span<const std::string_view> data, std::span<WriteResult> results);
};

using ClientPtr = std::unique_ptr<Client>;

// The destination that makes a test sink, whatever the network.
inline constexpr std::string_view kTestSinkAddress = "STA_test_dummy";

// Makes the client for `network` and `address`:
//   - address "STA_test_dummy": the test sink (this clears the sink's buffer);
//   - "udp", "udp4", "udp6": UDPClient(network, address);
//   - "unix": the error "socket type not supported by OS";
//   - "auto": "unix" when the address begins with '/', else "udp".
// Any other network throws kit::Panic("unsupported network type: " + network).
kit::Result<ClientPtr> NewClient(std::string_view network, std::string_view address);

// Opens the local socket (":0" of `network`) and resolves `address` ("host:port") for it.
// Errors come from either step as the system reports them, e.g. "address 8034: missing port
// in address", "address 99999: invalid port", "lookup nowhere: Name or service not known".
kit::Result<ClientPtr> UDPClient(std::string_view network, std::string_view address);

// Everything written to the test sink since it was last made.
std::string TestSinkContents();

}  // namespace tq::aggregator

#endif  // TQ_TRANSPORT_AGGREGATOR_CLIENT_H_
