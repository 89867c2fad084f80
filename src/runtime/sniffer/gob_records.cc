/*
 * Describes the link's two records to the object-stream encoder and decoder as trees of type
 * objects, with strings and numbers as leaves and lists, maps and records above them. The two
 * GobTypeOf specializations are the entry points, and the helpers in the unnamed namespace supply
 * the nested types of the query sample. Each type object is built on the first call, shared by
 * later callers and never freed, so references to it stay valid until the program ends.
 */
#include "runtime/sniffer/gob_records.h"

#include <map>
#include <string>
#include <vector>

namespace tq::sniffer {

namespace {

const GobValueType<api::ExplainError>& ExplainErrorType() {
  using R = api::ExplainError;
  static const auto* t = new GobRecordType<R>("ExplainError", "api_client.ExplainError",
                                              {MakeGobField<&R::Code>("Code", GobInt<int64_t>()),
                                               MakeGobField<&R::CodeStr>("CodeStr", GobString()),
                                               MakeGobField<&R::Message>("Message", GobString())});
  return *t;
}

const GobValueType<std::vector<api::RuleResult>>& RuleResultListType() {
  using R = api::RuleResult;
  static const auto* rule = new GobRecordType<R>(
      "RuleResult", "api_client.RuleResult",
      {MakeGobField<&R::Id>("Id", GobString()), MakeGobField<&R::Message>("Message", GobString())});
  static const auto* t = new GobListType<R>("[]*api_client.RuleResult", *rule, true);
  return *t;
}

// C++ holds key and value alike as std::string; the value uses the byte-list type because gob
// gives strings and byte lists different type ids.
const GobValueType<std::map<std::string, std::string>>& BytesByNameType() {
  static const auto* t =
      new GobMapType<std::string, std::string>("map[string][]uint8", GobString(), GobByteSlice());
  return *t;
}

// Goes through GobUintTraits<ts::Ts>, whose Set refuses numbers over 4294967295, so a received
// 4294967296 is an error and not a wrapped time.
const GobValueType<ts::Ts>& UnixSecondsType() {
  static const auto* t = new GobUintType<ts::Ts>("uint32", "uint32");
  return *t;
}

}  // namespace

const GobValueType<MetricAgentData>& GobTypeOf<MetricAgentData>::Get() {
  using R = MetricAgentData;
  // Position sets the field number, and a field is sent as its distance from the last one sent:
  // with an empty Name, Type goes as 1 and Value as 2.
  static const auto* t = new GobRecordType<R>(
      "MetricAgentData", "MetricAgentData",
      {MakeGobField<&R::Type>("Type", GobUint<uint8_t>()),
       MakeGobField<&R::Name>("Name", GobString()), MakeGobField<&R::Value>("Value", GobString())});
  return *t;
}

const GobValueType<api::QuerySample>& GobTypeOf<api::QuerySample>::Get() {
  using R = api::QuerySample;
  // Order decides the bytes written, while a reader pairs fields by name: a moved entry changes
  // the encoded stream, and a renamed one no longer matches the peer's field.
  static const auto* t = new GobRecordType<R>(
      "QuerySample", "api_client.QuerySample",
      {
          MakeGobField<&R::Query>("Query", GobUint<uint64_t>()),
          MakeGobField<&R::Database>("Database", GobString()),
          MakeGobField<&R::User>("User", GobString()),
          MakeGobField<&R::Origin>("Origin", GobString()),
          MakeGobField<&R::ApplicationName>("ApplicationName", GobString()),
          MakeGobField<&R::Host>("Host", GobUint<uint64_t>()),
          MakeGobField<&R::Ts>("Ts", UnixSecondsType()),
          MakeGobField<&R::Latency>("Latency", GobFloat64()),
          MakeGobField<&R::Text>("Text", GobByteSlice()),
          MakeGobField<&R::Truncated>("Truncated", GobBool()),
          MakeGobField<&R::SampleError>("SampleError", GobString()),
          MakeGobField<&R::SampleWarnings>("SampleWarnings", GobUint<uint32_t>()),
          MakeGobField<&R::Plan>("Plan", GobInterface()),
          MakeGobField<&R::FailedRules>("FailedRules", RuleResultListType()),
          MakeGobField<&R::ExplainError>("ExplainError", ExplainErrorType()),
          MakeGobField<&R::ConnectionId>("ConnectionId", GobString()),
          MakeGobField<&R::Internal>("Internal", BytesByNameType()),
          MakeGobField<&R::TextEmptyReason>("TextEmptyReason", GobString()),
      });
  return *t;
}

}  // namespace tq::sniffer
