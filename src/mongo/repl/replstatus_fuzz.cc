// libFuzzer target of the replica-set replies: the bytes are a reply as the driver hands it over
// (its framing checked, its contents not), read as the tracker reads {replSetGetStatus: 1} and
// an oplog entry, and as the variables poller reads {replSetGetStatus: 1} and
// {replSetGetConfig: 1} into its records, their JSON texts and the flattened server variables.
// The input is copied into a heap block of exactly its size, so that the address sanitizer
// reports any read past it. Checked: the tracker's member look-ups find what they select, every
// member's text names it, and the flattener counts at least the keys it leaves.
#include <cstdint>
#include <string>

#include "kit/fuzz.h"
#include "mongo/cmd/document.h"
#include "mongo/repl/status.h"
#include "mongo/variables/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  const tq::fuzz::ExactCopy input(data, size);
  const cmd::DocView reply(input.data(), static_cast<uint32_t>(input.size()));

  repl::ReplSetStatusResponse status;
  if (!repl::DecodeBson(reply, &status).ok()) return 0;
  for (const repl::ReplSetMemberStatus& m : status.Members) {
    tq::fuzz::Check(m.String().starts_with(m.Name + ":"));
  }
  const repl::ReplSetMemberStatus* self = repl::filter(status.Members, repl::selectSelf);
  tq::fuzz::Check(self == nullptr || self->Self);
  const repl::ReplSetMemberStatus* primary = repl::filter(status.Members, repl::selectPrimary);
  tq::fuzz::Check(primary == nullptr || primary->StateStr == "PRIMARY");

  repl::ReplicaInfo entry;
  (void)repl::DecodeBson(reply, &entry);

  variables::ReplSetStatus vars_status;
  if (variables::DecodeBson(reply, &vars_status).ok()) {
    variables::Vars m;
    vars_status.LoadToMap(m);
    (void)variables::ReplSetStatusJSON(vars_status);
  }
  variables::ReplSetConfigReply config;
  if (variables::DecodeBson(reply, &config).ok()) (void)variables::ReplSetConfigJSON(config.config);
  variables::Vars flat;
  // Keys that two elements both flatten to are written twice and kept once.
  tq::fuzz::Check(static_cast<size_t>(variables::addOptions(reply, "repl", flat)) >= flat.size());
  return 0;
}
