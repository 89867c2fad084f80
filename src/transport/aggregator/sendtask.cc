/*
 * Finds one usable aggregator address, then hands the sample channel to a sender bound to that
 * address. The blocking entry point only waits on the coroutine, so both share one body: check-in
 * registration, address search, then the binary or the text sender. Nothing here receives from the
 * channel until the search has ended, so samples stay with their producers or in the channel's
 * buffer until then.
 */
#include "transport/aggregator/sendtask.h"

#include <memory>
#include <utility>

#include "foundation/config/config.h"
#include "foundation/log/log.h"
#include "kit/blocking.h"
#include "kit/error.h"
#include "kit/redact.h"
#include "transport/aggregator/client.h"
#include "transport/checkin/checkin.h"

namespace tq::aggregator {
namespace {

// The error of NewClient for a socket type this platform cannot open; retrying cannot help.
constexpr std::string_view kUnsupportedSocket = "socket type not supported by OS";

// Makes a client for `address` and writes one empty datagram to it; the client is closed
// whatever happens.
kit::Status Probe(const std::string& address) {
  kit::Result<ClientPtr> client = NewClient("auto", address);
  if (!client.ok()) return client.error();
  WriteResult r = (*client)->Write(std::string_view());
  (void)(*client)->Close();
  // The write alone decides the outcome; an error from Close is dropped.
  return r.status;
}

}  // namespace

std::optional<std::string> ChooseAggregatorAddress(const std::vector<std::string>& addresses,
                                                   kit::Clock& clock) {
  kit::BlockingRegion region;
  const kit::Instant start = clock.Monotonic();
  for (const std::string& address : addresses) {
    for (;;) {
      kit::Status probed = Probe(address);
      if (probed.ok()) {
        log::Printf("Using aggregator URI {}", config::MaskOptionValue("aggr-uri", address));
        return address;
      }
      // The time is checked before the pause, so the last attempt can start after the budget: a
      // failure at 3.9 s still sleeps and is tried again at 4.2 s.
      if (probed.error().text() != kUnsupportedSocket &&
          clock.Monotonic() - start < kAddressBudget) {
        clock.Sleep(kAddressRetry);
        continue;
      }
      // The error text can quote the address, so it is masked as well.
      log::Printf(
          "Ignoring aggregator URI {}: {}", config::MaskOptionValue("aggr-uri", address),
          kit::MaskText(probed.error().text(), address, config::AddressSchemes("aggr-uri")));
      break;
    }
  }
  return std::nullopt;
}

void SendToAggregator(const std::vector<std::string>& addresses, bool binary,
                      std::string_view agent_name, SampleChan& input, DoneChan* done,
                      const SenderSettings& settings) {
  kit::BlockOn(
      SendToAggregatorTask(addresses, binary, std::string(agent_name), input, done, settings));
}

// The strings and settings are taken by value because the coroutine may still run after the
// caller's arguments are gone.
kit::Coro<> SendToAggregatorTask(std::vector<std::string> addresses, bool binary,
                                 std::string agent_name, SampleChan& input, DoneChan* done,
                                 SenderSettings settings) {
  std::shared_ptr<checkin::State> state = checkin::StartWithTimeout(kSendTaskName, {});
  checkin::ExitGuard exited(std::move(state));

  kit::Clock& clock = settings.clock != nullptr ? *settings.clock : kit::RealClock();
  std::optional<std::string> address = ChooseAggregatorAddress(addresses, clock);
  // The dereferences of `address` below rely on Fatal not returning.
  if (!address) log::Fatal("No valid aggregator URIs");
  if (binary) {
    co_await SendGobsToAggregatorTask(input, done, *address, agent_name, &ProcessLineWriter(),
                                      settings);
  } else {
    // Not a recursion: this overload takes the channel first and a single address.
    co_await aggregator::SendToAggregatorTask(input, done, *address, agent_name,
                                              &ProcessLineWriter(), settings);
  }
}

}  // namespace tq::aggregator
