// log_events: the query events the slow-log source would make from server logs, one JSON line
// per event and a line of counts per file (see query/slowlog/log_events.h).
//
//   log_events FILE...
#include "query/slowlog/log_events.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  if (files.empty() || files[0].empty() || files[0][0] == '-') {
    std::cerr << "usage: log_events FILE...\n";
    return 2;
  }
  return tq::slowlog::RunLogEvents(files, std::cout, std::cerr);
}
