// The work of the log_events tool: server logs read as the slow-log source reads them, one JSON
// line per query event, for checking a log from a server version nobody recorded before.
//
//   log_events FILE...
//
// Each file (plain or gzip, JSON or text form, or both mixed) is read as one first batch of its
// own (a fresh connection tracker and LastSeen) with the digest levels of slow-log capture mode
// (sort everything, strip aggressively). Per query event one line:
//   {"time":"2023-09-23T20:25:13.475Z","verb":"find","db":"testdb","user":"","origin":"",
//    "duration_ns":90000000,"digest":"vehicles.find(...)","query_id":"d0b8165f339b6111"}
// and after each file one line of counts:
//   {"file":"mongod.log","lines":N,"events":N,"query_ids":N,"unreadable":N}
// where "unreadable" counts the lines the parsers judged not new (in a first batch: lines that
// do not decode and text-form lines of another severity than "I"; a line older than one before
// it is read like any other). The member order and spelling of both lines are stable.
//
// Returns 0, or 2 when a file cannot be read (its error on `err`; the other files are read).
#ifndef TQ_QUERY_SLOWLOG_LOG_EVENTS_H_
#define TQ_QUERY_SLOWLOG_LOG_EVENTS_H_

#include <ostream>
#include <string>
#include <vector>

#include "kit/error.h"

namespace tq::slowlog {

int RunLogEvents(const std::vector<std::string>& files, std::ostream& out, std::ostream& err);

// The lines of a plain or gzip file, without their line ends. Each line has at least
// kLineSlack bytes of spare capacity, for the parser to read it where it stands
// (ParseLogLine(line, seen, line.capacity())).
kit::Result<std::vector<std::string>> ReadLogLines(const std::string& path);

}  // namespace tq::slowlog

#endif  // TQ_QUERY_SLOWLOG_LOG_EVENTS_H_
