// Binding lists: the addresses the database listens on, as the "binding" option
// gives them ("10.0.0.5:27017,[::1]:27017"), optionally inside a network namespace
// ("ns@(10.0.0.5:27017)"). Start-up normalises the option into bind strings with
// ParseBindings; namespaces are refused on this platform.
//
// Thread-safe; with resolving on, ParseBindings blocks for the name look-ups.
#ifndef TQ_RUNTIME_DBCONN_BINDINGS_H_
#define TQ_RUNTIME_DBCONN_BINDINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "transport/xnet/bind.h"

namespace tq::dbconn::ps {

struct Bindings {
  std::vector<std::string> bind;  // bind strings (transport/xnet/bind.h)
  std::string namespace_;         // empty when none

  friend bool operator==(const Bindings&, const Bindings&) = default;
};

// The bindings in `text`, or none when it is not valid: with "@" it must read
// "<namespace>@(<list>)" with a non-empty namespace and list; the list is split at "," and every
// piece (untrimmed) must give a bind string. With `resolve` on, a piece may name a host, which
// `resolver` turns into the bind strings of its addresses, and the list is sorted.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve,
                                      const xnet::HostResolver& resolver = xnet::SystemResolve);

// The bind strings of every piece, or none when any piece gives none or the total is empty.
std::optional<std::vector<std::string>> sanitizedBinds(
    const std::vector<std::string_view>& pieces, bool resolve,
    const xnet::HostResolver& resolver = xnet::SystemResolve);

// The hosts of a binding written with a login, as a URL or host list may carry one
// ("mongodb://mon:pw@h1:27017,h2:27017/admin?x=1" gives "h1:27017,h2:27017"): the text after its
// last '@', up to the first '/' or '?' after it. A text without '@' comes back whole.
std::string_view HostsAfterLogin(std::string_view text);

inline const std::string& GetNamespace(const Bindings& b) { return b.namespace_; }
// The list, or none when it is empty.
std::optional<std::vector<std::string>> GetBinds(const Bindings& b);

// Network namespaces are not available on this platform: an error for any bindings that name
// one, none otherwise.
kit::Status SetupNetNamespace(const Bindings& b);

}  // namespace tq::dbconn::ps

#endif  // TQ_RUNTIME_DBCONN_BINDINGS_H_
