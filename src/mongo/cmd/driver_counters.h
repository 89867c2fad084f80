// The MongoDB driver's shared-memory counters. As it loads, before main, the driver makes a
// POSIX shared-memory segment named "/mongoc-<pid>" (the file /dev/shm/mongoc-<pid>) for its
// performance counters and maps it; only its own clean-up at a normal exit removes the name. The
// agent ends through _exit (kit::Exit), so every run would leave the file behind, and a later
// process that gets the same pid would find it in the way (the driver then writes its raw
// "Falling back to malloc for counters" line to standard error).
//
// UnlinkDriverCounters removes the name at once: the driver keeps its mapping and counts on in
// it, and the memory goes with the process whatever way it ends, a crash and SIGKILL included.
// Only a process that dies before main leaves the file. The counters can then no longer be read
// from outside the process (mongoc-stat).
//
// Thread-safety: any task, any time; called once, first thing in main.
#ifndef TQ_MONGO_CMD_DRIVER_COUNTERS_H_
#define TQ_MONGO_CMD_DRIVER_COUNTERS_H_

#include <string>

namespace tq::cmd {

// The driver's name of this process's counters segment: "/mongoc-<pid>".
std::string DriverCountersName();

// Removes that name (nothing happens when there is none: the driver made no segment, because
// MONGOC_DISABLE_SHM is set or a file of a dead process under this pid made it fall back to
// memory of its own; that file is then removed).
void UnlinkDriverCounters();

}  // namespace tq::cmd

#endif  // TQ_MONGO_CMD_DRIVER_COUNTERS_H_
