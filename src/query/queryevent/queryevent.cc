/*
 * Holds the parts of the event record that need its lock or more than a plain field read. Text and
 * Plan go through Render, which fills the kept text on the first request and returns it from then
 * on. Copying goes through the same step on the source, so the copy receives finished texts and no
 * renderer.
 */
#include "query/queryevent/queryevent.h"

namespace tq::queryevent {
namespace {

// Runs the renderer of `text` at most once: a kept text stays, an absent renderer leaves the
// text as it is, and a renderer that ran is dropped. REQUIRES: the record's lock held.
const std::string& Render(std::string& text, std::unique_ptr<query::TextRenderer>& renderer) {
  if (text.empty() && renderer != nullptr) {
    text = renderer->String();
    renderer.reset();
  }
  return text;
}

}  // namespace

QueryEvent::QueryEvent(const QueryEvent& other) : query::QueryEvent(other) { CopyFrom(other); }

QueryEvent& QueryEvent::operator=(const QueryEvent& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

void QueryEvent::CopyFrom(const QueryEvent& other) {
  {
    // Only the source is locked, so no other task may be using the record being written to.
    std::lock_guard lock(other.mu_);
    Qtext = Render(other.Qtext, other.QuncookedText);
    Qplan = Render(other.Qplan, other.QuncookedPlan);
  }
  // An assigned-to record may still hold renderers of its own; one left here would run when the
  // copied text is empty and give a text of the old event.
  QuncookedText.reset();
  QuncookedPlan.reset();
  Qid = other.Qid;
  Qdatabase = other.Qdatabase;
  Qorigin = other.Qorigin;
  Quser = other.Quser;
  QconnID = other.QconnID;
  Qaction = other.Qaction;
  Qverb = other.Qverb;
  Qdigest = other.Qdigest;
  Qtags = other.Qtags;
  QrowsAffected = other.QrowsAffected;
  QrowsExamined = other.QrowsExamined;
  QrowsSent = other.QrowsSent;
  QbytesSent = other.QbytesSent;
  Qduration = other.Qduration;
  QlockTime = other.QlockTime;
  Qtimestamp = other.Qtimestamp;
  QisCursorOp = other.QisCursorOp;
  QdigestTrunc = other.QdigestTrunc;
  QnoIndex = other.QnoIndex;
  QappName = other.QappName;
}

std::string_view QueryEvent::Action() const {
  if (Qaction.empty()) return "query";
  return Qaction;
}

std::string_view QueryEvent::Text() const {
  std::lock_guard lock(mu_);
  return Render(Qtext, QuncookedText);
}

bool QueryEvent::TextIsEmpty() const {
  std::lock_guard lock(mu_);
  // A renderer that has not run yet counts as having text, whatever it would produce.
  return QuncookedText == nullptr && Qtext.empty();
}

std::string_view QueryEvent::Plan() const {
  std::lock_guard lock(mu_);
  return Render(Qplan, QuncookedPlan);
}

}  // namespace tq::queryevent
