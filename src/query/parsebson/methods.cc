/*
 * Maps a lower-case command name to the descriptor that says how the command is treated. The rows
 * are constant data, and a compile-time pass hashes each name into an array of one-byte row
 * numbers. LookupMethod hashes the wanted name with the same function, follows the same probe path
 * and compares names until it meets a match or a free slot. A row with an empty descriptor still
 * yields a pointer, so a known command with nothing special about it differs from an unknown one,
 * which yields nullptr. The only state that changes is a per-thread note of the last row found.
 */
#include "query/parsebson/methods.h"

#include <cstdint>
#include <string_view>

namespace tq::parsebson {

// In the order in which the table was first written.
constexpr std::array<MongoMethod, kMongoMethodCount> mongoMethods = {{
    {"aggregate", {true, false, "", nullptr, nullptr}},
    {"count", {true, false, "", nullptr, nullptr}},
    {"distinct", {true, false, "", nullptr, nullptr}},
    {"group", {}},
    {"mapreduce", {true, false, "", nullptr, nullptr}},
    {"geonear", {true, false, "", nullptr, nullptr}},
    {"geosearch", {true, false, "", nullptr, nullptr}},
    {"geowalk", {}},
    {"delete", {true, false, "deletes", nullptr, nullptr}},
    {"eval", {}},
    {"find", {true, true, "", nullptr, nullptr}},
    {"findandmodify", {true, true, "update", nullptr, nullptr}},
    {"getlasterror", {}},
    {"getmore", {true, false, "", nullptr, &GetMoreCollection}},
    {"getpreverror", {}},
    {"insert", {true, false, "documents", nullptr, nullptr}},
    {"killcursors", {true, false, "", &CheckKillCursors, nullptr}},
    {"parallelcollectionscan", {true, false, "", nullptr, nullptr}},
    {"reseterror", {}},
    {"update", {true, false, "updates", nullptr, nullptr}},
    {"plancachelistfilters", {true, false, "", nullptr, nullptr}},
    {"plancachesetfilter", {true, false, "", nullptr, nullptr}},
    {"plancacheclearfilters", {true, false, "", nullptr, nullptr}},
    {"plancachelistqueryshapes", {true, false, "", nullptr, nullptr}},
    {"plancachelistplans", {true, false, "", nullptr, nullptr}},
    {"plancacheclear", {true, false, "", nullptr, nullptr}},
    {"logout", {}},
    {"authenticate", {false, false, "", &CheckAuthenticate, nullptr}},
    {"copydbgetnonce", {}},
    {"getnonce", {}},
    {"authschemaupgrade", {}},
    {"saslstart", {false, false, "", &CheckSaslStart, nullptr}},
    {"saslcontinue", {}},
    {"copydbsaslstart", {}},
    {"createuser", {}},
    {"updateuser", {}},
    {"dropuser", {}},
    {"dropallusersfromdatabase", {}},
    {"grantrolestouser", {}},
    {"revokerolesfromuser", {}},
    {"usersinfo", {}},
    {"createrole", {}},
    {"updaterole", {}},
    {"droprole", {}},
    {"dropallrolesfromdatabase", {}},
    {"grantprivilegestorole", {}},
    {"revokeprivilegesfromrole", {}},
    {"grantrolestorole", {}},
    {"revokerolesfromrole", {}},
    {"rolesinfo", {}},
    {"invalidateusercache", {}},
    {"replsetfreeze", {}},
    {"replsetgetstatus", {}},
    {"replsetinitiate", {}},
    {"replsetmaintenance", {}},
    {"replsetreconfig", {}},
    {"replsetstepdown", {}},
    {"replsetsyncfrom", {}},
    {"resync", {}},
    {"applyops", {}},
    {"ismaster", {}},
    {"replsetgetconfig", {}},
    {"flushrouterconfig", {}},
    {"addshard", {}},
    {"balancerstart", {}},
    {"balancerstatus", {}},
    {"balancerstop", {}},
    {"cleanuporphaned", {true, false, "", nullptr, nullptr}},
    {"checkshardingindex", {}},
    {"enablesharding", {}},
    {"listshards", {}},
    {"removeshard", {}},
    {"getshardmap", {}},
    {"getshardversion", {}},
    {"mergechunks", {true, false, "", nullptr, nullptr}},
    {"setshardversion", {}},
    {"shardcollection", {true, false, "", nullptr, nullptr}},
    {"shardingstate", {}},
    {"unsetsharding", {}},
    {"split", {true, false, "", nullptr, nullptr}},
    {"splitchunk", {}},
    {"splitvector", {}},
    {"mediankey", {}},
    {"movechunk", {true, false, "", nullptr, nullptr}},
    {"moveprimary", {}},
    {"isdbgrid", {}},
    {"addshardtozone", {}},
    {"removeshardfromzone", {}},
    {"updatezonekeyrange", {}},
    {"renamecollection", {true, false, "", nullptr, nullptr}},
    {"copydb", {}},
    {"dropdatabase", {}},
    {"listcollections", {}},
    {"drop", {true, false, "", nullptr, nullptr}},
    {"create", {true, false, "", nullptr, nullptr}},
    {"clone", {}},
    {"clonecollection", {true, false, "", nullptr, nullptr}},
    {"clonecollectionascapped", {true, false, "", nullptr, nullptr}},
    {"converttocapped", {true, false, "", nullptr, nullptr}},
    {"filemd5", {}},
    {"createindexes", {true, false, "", nullptr, nullptr}},
    {"listindexes", {true, false, "", nullptr, nullptr}},
    {"dropindexes", {true, false, "", nullptr, nullptr}},
    {"deleteindexes", {true, false, "", nullptr, nullptr}},
    {"fsync", {}},
    {"clean", {}},
    {"connpoolsync", {}},
    {"connectionstatus", {}},
    {"compact", {true, false, "", nullptr, nullptr}},
    {"collmod", {true, false, "", nullptr, nullptr}},
    {"reindex", {true, false, "", nullptr, nullptr}},
    {"setparameter", {}},
    {"getparameter", {}},
    {"repairdatabase", {}},
    {"repaircursor", {}},
    {"touch", {true, false, "", nullptr, nullptr}},
    {"shutdown", {}},
    {"logrotate", {}},
    {"killop", {}},
    {"setfeaturecompatibilityversion", {}},
    {"explain", {}},
    {"listdatabases", {}},
    {"dbhash", {}},
    {"driveroidtest", {}},
    {"listcommands", {}},
    {"availablequeryoptions", {}},
    {"buildinfo", {}},
    {"collstats", {true, false, "", nullptr, nullptr}},
    {"connpoolstats", {}},
    {"shardconnpoolstats", {}},
    {"dbstats", {}},
    {"cursorinfo", {}},
    {"datasize", {true, false, "", nullptr, nullptr}},
    {"diaglogging", {}},
    {"getcmdlineopts", {}},
    {"netstat", {}},
    {"ping", {}},
    {"profile", {}},
    {"validate", {}},
    {"top", {}},
    {"indexstats", {true, false, "", nullptr, nullptr}},
    {"whatsmyuri", {}},
    {"getlog", {}},
    {"hostinfo", {}},
    {"serverstatus", {}},
    {"features", {}},
    {"isself", {}},
    {"currentop", {}},
    {"getfreemonitoringstatus", {}},
    {"handshake", {}},
    {"recvchunkabort", {}},
    {"recvchunkcommit", {}},
    {"recvchunkstart", {}},
    {"recvchunkstatus", {}},
    {"replsetfresh", {}},
    {"mapreduce.shardedfinish", {}},
    {"transfermods", {}},
    {"replsetheartbeat", {}},
    {"replsetgetrbid", {}},
    {"migrateclone", {}},
    {"replsetelect", {}},
    {"writebacksqueued", {}},
    {"writebacklisten", {}},
    {"configsvrbalancerstatus", {}},
    {"testdistlockwithskew", {}},
    {"testdistlockwithsynccluster", {}},
    {"captrunc", {}},
    {"emptycapped", {}},
    {"godinsert", {}},
    {"hashbsonelement", {}},
    {"journallatencytest", {}},
    {"sleep", {}},
    {"replsettest", {}},
    {"forceerror", {}},
    {"skewclockcommand", {}},
    {"configurefailpoint", {}},
    {"logapplicationmessage", {}},
    {"replsetupdateposition", {}},
    {"appendoplognote", {}},
    {"dotxn", {}},
    {"refreshlogicalsessioncachenow", {}},
    {"committransaction", {}},
    {"aborttransaction", {}},
    {"preparetransaction", {}},
    {"clearlog", {}},
    {"endsessions", {}},
}};

namespace {

// The rows by name in an open-addressing table (linear probing) made at compile time: a lookup
// hashes the name once and compares it with the one or two rows its slot leads to, rather than
// with the eight a binary search over the sorted names compares.
constexpr size_t kSlots = 512;  // a power of two, under 40% full
// Marks a free slot. It must never equal a row number, and the assertion below keeps the row count
// under it so that each number also fits in one byte.
constexpr uint8_t kEmpty = 0xff;
// Free slots are what end the probe loops, so the table must never fill up. With 186 rows the
// second test is 465 < 512; it holds up to 204 rows (510) and fails at 205 (512), when kSlots has
// to be doubled.
static_assert(kMongoMethodCount < kEmpty && kMongoMethodCount * 5 / 2 < kSlots);

// An FNV-1a style hash with the length mixed into the start value. The shift folds high bits into
// the low ones that the mask keeps, and the mask works as a modulo only while kSlots is a power of
// two. An empty name still gets a valid slot.
constexpr size_t Slot(std::string_view name) {
  uint64_t h = 0xcbf29ce484222325ull ^ name.size();
  // The cast stops a byte above 0x7f from being sign-extended where char is signed; the product
  // wraps modulo 2^64, which is well defined for unsigned integers.
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  return static_cast<size_t>(h ^ (h >> 29)) & (kSlots - 1);
}

// Rows are placed in table order, each in the first free slot at or after its hash. If two names
// both hash to 511, the earlier row takes 511 and the later one wraps round to 0.
constexpr std::array<uint8_t, kSlots> MakeSlots(
    const std::array<MongoMethod, kMongoMethodCount>& rows) {
  std::array<uint8_t, kSlots> slots{};
  // Zero is the number of the first row, so a zero-filled array would look fully occupied and the
  // probe below would never end.
  for (uint8_t& s : slots) s = kEmpty;
  for (size_t i = 0; i < rows.size(); ++i) {
    size_t at = Slot(rows[i].name);
    while (slots[at] != kEmpty) at = (at + 1) & (kSlots - 1);
    slots[at] = static_cast<uint8_t>(i);
  }
  return slots;
}

// Built by the compiler from the rows above, so a row can be added or moved without touching the
// index, as long as kMongoMethodCount agrees.
constexpr std::array<uint8_t, kSlots> kRowSlots = MakeSlots(mongoMethods);

}  // namespace

// The match is exact, so a name with an upper-case letter gives nullptr. The pointer returned
// leads into the constant table: it stays valid for the life of the program and is not to be
// freed.
const MongoMethodDesc* LookupMethod(std::string_view lower_name) {
  // Commands come in runs of one kind: the row found last is tried first.
  thread_local uint8_t last = 0;
  // `last` starts at row 0, so even the first call on a thread compares with a real row. Being
  // thread-local, it needs no synchronisation.
  if (mongoMethods[last].name == lower_name) return &mongoMethods[last].desc;
  // The step and the wrap-round must stay the same as in MakeSlots, or names that were moved on by
  // a collision would no longer be found.
  for (size_t at = Slot(lower_name);; at = (at + 1) & (kSlots - 1)) {
    const uint8_t row = kRowSlots[at];
    // Rows are never taken out of the index, so a name in the table always sits before the first
    // free slot on its path. Meeting a free slot therefore proves that the name is unknown.
    if (row == kEmpty) return nullptr;
    // Different names can share a slot or lie on each other's path, so only this comparison
    // decides.
    if (mongoMethods[row].name == lower_name) {
      // Set only on a hit, so an unknown name leaves the remembered row as it was.
      last = row;
      return &mongoMethods[row].desc;
    }
  }
}

}  // namespace tq::parsebson
