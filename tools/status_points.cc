// status_points: the points of one status sample made from a recorded serverStatus reply, for
// checking a server version nobody recorded before.
//
//   status_points FILE
//
// FILE holds the reply in extended JSON (canonical or relaxed, as mongo_replay --reply takes
// it). The reply is decoded as the status poller decodes it and each point of the sample is
// printed as "name<TAB>kind<TAB>value", sorted by name. A reply that does not decode prints
// the error on standard error and exits with 2.
#include <iostream>
#include <string>

#include "mongo/status/points.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty() || argv[1][0] == '-') {
    std::cerr << "usage: status_points FILE\n";
    return 2;
  }
  return tq::status::RunStatusPoints(argv[1], std::cout, std::cerr);
}
