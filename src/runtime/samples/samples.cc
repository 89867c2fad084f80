/*
 * Carries query samples from a sniffer connection to the API in two stages joined by a channel.
 * The intake decodes and queues samples as they come; the upload task wakes on a tick, empties the
 * channel, and passes each sample through the text rules before batching it. With a gateway set,
 * texts and plans are swapped for references before the batch is posted, so the API request must
 * come after that step. Counters for drops and summaries are local to each running loop.
 */
#include "runtime/samples/samples.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "foundation/digest/digest.h"
#include "foundation/log/log.h"
#include "runtime/sniffer/gob_decoder.h"
#include "runtime/sniffer/gob_records.h"

namespace tq::samples {

namespace {

constexpr int kSummaryTicks = 60;

void CheckIn(std::string_view status) { checkin::Update(kCollectCheckin, status, ""); }

// Comment mode: the text becomes its block comments, or the first match of the comment
// expression in them, written as a comment.
void KeepComments(api::QuerySample& s, const Settings& settings) {
  std::string scratch = s.Text.value_or("");  // the digester rewrites its buffer
  const digest::DigestResult r =
      digest::Digest(std::span<char>(scratch), digest::DigestCollectComments);
  s.Truncated = false;
  if (r.comments.empty()) {
    s.Text.emplace();
    s.TextEmptyReason = "comments-empty";
    return;
  }
  if (!settings.comment_regexp) {
    s.Text = r.comments;
    return;
  }
  // Only the whole match is requested, and it points into r.comments, so it is copied before being
  // edited. A match of app=web gains both comment marks; one that already starts or ends with a
  // mark keeps it and gets no second.
  re2::StringPiece match;
  // An empty match holds no comment; it counts as none.
  if (!settings.comment_regexp->Match(r.comments, 0, r.comments.size(), RE2::UNANCHORED, &match,
                                      1) ||
      match.empty()) {
    s.Text.emplace();
    s.TextEmptyReason = "comments-mismatch";
    return;
  }
  std::string text(match.data(), match.size());
  if (!text.starts_with("/*")) text.insert(0, "/* ");
  if (!text.ends_with("*/")) text += " */";
  s.Text = std::move(text);
}

}  // namespace

void CollectQuerySamples(sniffer::GobSource& conn, SampleChan& out, bool block,
                         const SampleCallback& callback, const Settings& settings) {
  CheckIn("Started");
  sniffer::GobDecoder dec(conn);
  uint64_t discarded = 0;
  for (;;) {
    api::QuerySample sample;
    if (kit::Status st = dec.Decode(sample); !st.ok()) {
      CheckIn("Error");
      log::Warnln("error reading sample:", st);
      break;
    }
    // The check follows the decode because the record must be read off the connection even when it
    // is dropped.
    if (settings.disable_sampling && !settings.SampleTextFlag()) {
      CheckIn("OK");
      continue;
    }
    if (callback) callback(sample);
    if (block) {
      out.Send(std::move(sample));
      CheckIn("OK");
      continue;
    }
    if (out.TrySend(std::move(sample))) {
      CheckIn("OK");
      // Three drops in a row give one warning, then this line with 3; the reset lets the next run
      // of drops warn again.
      if (discarded != 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", discarded);
        discarded = 0;
      }
    } else {
      CheckIn("Error");
      if (discarded == 0) log::Warnln("collectQuerySamples: cannot queue sample");
      ++discarded;
    }
  }
  CheckIn("Exited");
}

bool ApplySampleRules(api::QuerySample& s, const Settings& settings) {
  const bool flag = settings.SampleTextFlag();
  if (settings.disable_sampling && !flag) return false;
  // The filter sees the text before any rule changes it, and an absent text is judged as an empty
  // one.
  if (!settings.filter.CanSample(s.Text ? std::string_view(*s.Text) : std::string_view()))
    return false;
  // Without an allow-list no query is exempt. An exempt query still goes through the empty-text
  // and comment rules below.
  if (settings.disable_sampling_text && !flag &&
      !(settings.text_whitelist && settings.text_whitelist->Get(s.Query))) {
    s.Text.emplace();
    s.TextEmptyReason = "text-disabled";
    s.Truncated = false;
    return true;
  }
  if (!s.Text || s.Text->empty() || *s.Text == "/**/") {
    s.Text.emplace();
    // A reason that came with the sample is kept, unlike in the rule above, which overwrites it.
    if (s.TextEmptyReason.empty()) s.TextEmptyReason = "text-empty";
    s.Truncated = false;
    return true;
  }
  if (settings.comment_mode) KeepComments(s, settings);
  return true;
}

void SaveSamplesToGateway(std::vector<api::QuerySample>& batch, gateway::Client& gateway) {
  std::vector<gateway::QuerySample> stored;
  // positions[k] is the batch index of stored[k]. If the second of three samples has nothing to
  // store, positions is {0, 2} and the second id goes to batch[2].
  std::vector<size_t> positions;
  for (size_t i = 0; i < batch.size(); ++i) {
    api::QuerySample& s = batch[i];
    gateway::QuerySample g;
    bool moved = false;
    if (s.Text && !s.Text->empty()) {
      g.Text = std::exchange(*s.Text, std::string());
      moved = true;
    }
    if (s.Plan.is_string()) {
      std::string plan = s.Plan.get<std::string>();
      if (!plan.empty()) {
        // The gateway takes the plan as a JSON value: one that is not JSON goes as a JSON
        // string, so that it cannot fail the whole batch.
        g.Plan = nlohmann::json::accept(plan) ? std::move(plan) : nlohmann::json(plan).dump();
        s.Plan = nullptr;
        moved = true;
      }
    } else if (!s.Plan.is_null()) {
      // With the default error handler, dump throws on invalid UTF-8; replacing the bad bytes lets
      // the batch go on.
      g.Plan = s.Plan.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      s.Plan = nullptr;
      moved = true;
    }
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      g.PlanErrMsg = s.ExplainError->Message;
      s.ExplainError.reset();
      moved = true;
    }
    if (moved) {
      stored.push_back(std::move(g));
      positions.push_back(i);
    }
  }
  if (stored.empty()) return;
  gateway::OutcomeOf<gateway::SaveSamplesResponse> saved = gateway.Queries.SaveSamples(stored);
  const std::vector<gateway::SampleID>& ids = saved.value.SampleIds;
  // Ids are matched to samples by order alone, so a differing count makes all of them unusable.
  // The parts have already left the batch, which the caller still posts.
  if (!saved.ok() || ids.size() != stored.size()) {
    log::Warnf("SG SaveSamples failed [{}/{}]: {}", stored.size(), ids.size(), saved.ErrorText());
    return;
  }
  for (size_t k = 0; k < positions.size(); ++k) {
    batch[positions[k]].Text = std::string(kGatewayRefPrefix) + ids[k];
  }
}

void SendQuerySamplesToAPI(SampleChan& in, polytick::TickChan& ticks, checkin::State& state,
                           const Settings& settings) {
  kit::BlockOn(SendQuerySamplesToAPITask(in, ticks, state, settings));
}

// The settings are taken by value so that the coroutine frame holds its own copy across
// suspensions; the reference parameters are not copied.
kit::Coro<> SendQuerySamplesToAPITask(SampleChan& in, polytick::TickChan& ticks,
                                      checkin::State& state, Settings settings) {
  int ticks_since = 0;
  uint64_t sent = 0;
  uint64_t bundles = 0;
  for (bool ending = false; !ending;) {
    const std::optional<kit::WallTime> tick = co_await kit::Recv(ticks);
    // A closed tick channel yields no value; the pass still runs to the end, so samples already
    // waiting are posted.
    ending = !tick.has_value();
    std::vector<api::QuerySample> batch;
    for (;;) {
      api::QuerySample s;
      const kit::RecvStatus got = in.TryRecv(&s);
      // Closing the sample channel does not wake the task: it is noticed here on the next tick.
      // The break leaves only the inner loop, so samples gathered before it are still sent.
      if (got == kit::RecvStatus::kClosed) {
        log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
        ending = true;
        break;
      }
      if (got != kit::RecvStatus::kValue) break;
      if (ApplySampleRules(s, settings)) batch.push_back(std::move(s));
    }
    if (!batch.empty()) {
      if (settings.gateway) SaveSamplesToGateway(batch, *settings.gateway);
      api::Outcome out = settings.api->Queries.AddSamples(batch);
      if (!out.ok()) {
        state.Error("");
        log::Warnf("error sending {} samples to API: {}", batch.size(), out.ErrorText());
      } else {
        state.Ok();
        sent += batch.size();
        ++bundles;
      }
    }
    // Passes 1 to 60 raise the counter to 60 and pass 61 logs and resets it. The counter also
    // restarts when nothing was sent, but then no line is written.
    if (ticks_since == kSummaryTicks || ending) {
      if (sent != 0) {
        log::Printf("sent {} query samples ({} bundles) to API", sent, bundles);
        sent = 0;
        bundles = 0;
      }
      ticks_since = 0;
    } else {
      ++ticks_since;
    }
  }
}

}  // namespace tq::samples
