/*
 * Answers method calls for SQLite databases: it turns each call's name into a handler, finds the
 * open database by the id in the arguments, and passes SQL work on to that database. Opening puts
 * a database into the id map and, when it is shared, into the path map; closing and deleting first
 * take it out of both, then let the connection close and reply from the completion. Handlers
 * answer through one reply function that posts to the main queue. Log level, last id and open
 * count are process-wide, while the maps belong to one plugin object.
 */
#include "plugins/sqflite/sqflite_plugin.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/dispatch/queue.h"
#include "platform/engine/channels.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/process_info.h"
#include "platform/sqlite/result_codes.h"
#include "plugins/sqflite/sqflite_darwin_database.h"
#include "plugins/sqflite/sqflite_darwin_database_queue.h"
#include "plugins/sqflite/sqflite_log.h"

namespace sqflite {

using platform::Value;
using platform::ValueMap;

namespace {

// Process-wide, shared by every plugin object and never reset; main thread only (the plugin
// methods that touch them check it).
int gLogLevel = 0;
// Incremented before use, so the first database of the process gets id 1. Two plugin objects draw
// from the same counter and so do not hand out the same id.
std::int64_t gLastDatabaseId = 0;
// Counts across plugin objects and serves only the two log lines for the first open and the last
// close; no decision about a database depends on it.
std::int64_t gDatabaseOpenCount = 0;

// Compared as exact text: any other spelling is treated as a file path, with a parent folder and
// possible sharing.
constexpr const char* kMemoryDatabasePath = ":memory:";

// False for an absent path as well, so callers that need a real file must test the path itself
// too.
bool isInMemoryPath(const std::optional<std::string>& path) {
  return path && *path == kMemoryDatabasePath;
}

// A string argument of the call's map; `present` tells an absent key from a wrong kind.
std::optional<std::string> stringArgument(const flutter::MethodCall& call, const char* key,
                                          bool* wrongKind = nullptr) {
  const Value* v = call.arguments.find(Value(key));
  // An explicit null counts as absent, not as a wrong kind: for an open, {"path": null} means a
  // database without a path, while {"path": 5} is refused.
  if (wrongKind) *wrongKind = v && !v->isNull() && !v->isString();
  if (v && v->isString()) return v->asString();
  return std::nullopt;
}

// Only a real boolean true counts; an absent key, null or the integer 1 reads as false and raises
// no error.
bool boolArgument(const flutter::MethodCall& call, const char* key) {
  const Value* v = call.arguments.find(Value(key));
  return v && v->isBool() && v->asBool();
}

flutter::Error invalid(const std::string& key, const flutter::MethodCall& call) {
  return invalidArgumentError(key, call.method);
}

// Removes the database file and its companions; missing files are skipped and failed
// removals ignored. May run off the main thread, so the log level comes as an argument.
void deleteDatabaseFile(const std::string& path, int logLevel) {
  if (logLevel > 0) sqfliteLog("Deleting db " + path);
  // The empty suffix is the database file itself; the others are SQLite's shared-memory index,
  // write-ahead log and rollback journal. For "a.db" the loop tries a.db, a.db-shm, a.db-wal and
  // a.db-journal.
  for (const char* suffix : {"", "-shm", "-wal", "-journal"}) {
    std::string file = path + suffix;
    std::error_code ec;
    // Looks at the entry itself without following a link, so a link whose target is gone still
    // counts as present and is removed. The removal takes the link, not the target.
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
      if (logLevel > 0) sqfliteLog("Deleting file " + file);
      std::filesystem::remove(file, ec);
    }
  }
}

}  // namespace

void SqflitePlugin::registerWithRegistrar(const flutter::PluginRegistrarPtr& registrar) {
  auto channel = flutter::MethodChannel::methodChannelWithName(
      kSqfliteChannelName, registrar->messenger(), sqfliteChannelCodec());
  // A batch's entries reach its database's queue still encoded, and are read there one by one.
  channel->setDeferredArgumentKeys({"operations"});
  // Each registration gets its own plugin object and therefore its own maps; an id opened through
  // one is unknown to another.
  registrar->addMethodCallDelegate(std::make_shared<SqflitePlugin>(), channel);
}

void SqflitePlugin::handleMethodCall(const flutter::MethodCall& call,
                                     flutter::MethodResult result) {
  // The caller's call is const, so a copy is made for the moving path to take apart.
  handleMethodCallTakingCall(flutter::MethodCall(call), std::move(result));
}

void SqflitePlugin::handleMethodCallTakingCall(flutter::MethodCall&& call,
                                               flutter::MethodResult result) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  // Every reply goes back through the main queue, whichever thread produced it.
  auto shared = std::make_shared<flutter::MethodResult>(std::move(result));
  // Work on a database's queue keeps copies of this function; through the shared pointer they all
  // lead to the one result callback.
  Reply reply = [shared](SqfliteResult r) {
    flutter::MethodResponse response;
    if (auto e = std::get_if<flutter::Error>(&r)) {
      response = std::move(*e);
    } else if (auto encoded = std::get_if<SqfliteEncodedSuccess>(&r)) {
      // The envelope is finished bytes already, so it travels with its codec instead of being
      // turned back into a Value.
      response = flutter::MethodResponse::encodedSuccess(std::move(encoded->codec),
                                                         std::move(encoded->envelope));
    } else {
      response = std::get<Value>(std::move(r));
    }
    // Moved, not copied: a query or batch reply can hold many thousand rows.
    platform::mainQueue()->async(
        [shared, response = std::move(response)]() mutable { (*shared)(std::move(response)); });
  };
  // A reference into the call, not a copy: the SQL branch moves the method name away, so m must
  // not be read after that branch has run, nor in the catch block.
  const std::string& m = call.method;
  try {
    if (m == "getPlatformVersion") {
      reply(Value("macOS " + platform::ProcessInfo::processInfo().operatingSystemVersionString()));
    } else if (m == "openDatabase") {
      handleOpenDatabaseCall(call, reply);
    } else if (m == "insert" || m == "query" || m == "update" || m == "execute" || m == "batch" ||
               m == "queryCursorNext") {
      handleSqlCall(std::move(call), reply);
    } else if (m == "getDatabasesPath") {
      handleGetDatabasesPathCall(reply);
    } else if (m == "closeDatabase") {
      handleCloseDatabaseCall(call, reply);
    } else if (m == "deleteDatabase") {
      handleDeleteDatabaseCall(call, reply);
    } else if (m == "databaseExists") {
      handleDatabaseExistsCall(call, reply);
    } else if (m == "options") {
      handleOptionsCall(call, reply);
    } else if (m == "debug") {
      handleDebugCall(call, reply);
    } else if (m == "debugMode") {
      handleDebugModeCall(call, reply);
    } else if (m == "darwinCreateUnprotectedFolder") {
      handleCreateUnprotectedFolderCall(call, reply);
    } else {
      // Bypasses reply, which handles only errors, encoded envelopes and values, but still goes
      // through the main queue so that its order among other replies is kept.
      platform::mainQueue()->async([shared] { (*shared)(flutter::MethodNotImplemented); });
    }
  } catch (const std::exception& e) {
    // Catches what is thrown while the call is being dispatched on this thread. Work that a
    // database runs later on its own queue is outside this try.
    reply(flutter::Error{SqliteErrorCode, std::string("internal error: ") + e.what(), Value()});
  }
}

// ---------------------------------------------------------------------------------------------
// Databases by id

std::shared_ptr<SqfliteDatabase> SqflitePlugin::getDatabaseOrError(const flutter::MethodCall& call,
                                                                   const Reply& reply) {
  // A null return means the error reply has already been sent, so callers just return; replying
  // again would answer the same call twice.
  LUMORA_CHECK_SEQUENCE(mainThread_);
  const Value* id = call.arguments.find(Value("id"));
  if (!id || !id->isInt()) {
    reply(invalid("id", call));
    return nullptr;
  }
  auto it = databaseMap_.find(id->asInt());
  // A closed id and one that was never handed out look the same here, and both answer that the
  // database is closed. Only a missing or non-integer id is an argument error.
  if (it == databaseMap_.end()) {
    sqfliteLog("db not found.");
    reply(databaseClosedError());
    return nullptr;
  }
  return it->second;
}

void SqflitePlugin::handleSqlCall(flutter::MethodCall&& call, const Reply& reply) {
  // Tested before the id lookup, so a call whose arguments are no map is told about "arguments"
  // and not about a missing "id".
  if (!call.arguments.isMap()) {
    reply(invalid("arguments", call));
    return;
  }
  auto database = getDatabaseOrError(call, reply);
  if (!database) return;
  // The move comes last: the checks above still need the arguments to find the id and the method
  // name for their error replies.
  database->runSqlCall(SqfliteMethodCallOperation::newWithCall(std::move(call.method),
                                                               std::move(call.arguments), reply));
}

// ---------------------------------------------------------------------------------------------
// Open, close, delete

void SqflitePlugin::handleOpenDatabaseCall(const flutter::MethodCall& call, const Reply& reply) {
  // Null arguments are accepted and mean the defaults: no path, writable, not shared.
  if (!call.arguments.isMap() && !call.arguments.isNull()) {
    reply(invalid("arguments", call));
    return;
  }
  bool wrongKind = false;
  std::optional<std::string> path = stringArgument(call, "path", &wrongKind);
  if (wrongKind) {
    reply(invalid("path", call));
    return;
  }
  bool readOnly = boolArgument(call, "readOnly");
  // A database without a path is private to its connection; it can never be shared.
  bool singleInstance = boolArgument(call, "singleInstance") && path && !isInMemoryPath(path);
  // For log lines and the error text only. The optional itself goes to the queue, so an absent
  // path is not turned into an empty one there.
  const std::string pathText = path.value_or("");

  if (gLogLevel > 0) {
    sqfliteLog("opening " + pathText + " " + (readOnly ? " read-only" : "") + " " +
               (singleInstance ? "" : " new instance"));
  }

  // The path must match as text, so two spellings of one file are two databases. Only the path is
  // compared: a shared database opened for writing is also returned to a caller that asks for
  // read-only.
  if (singleInstance) {
    std::shared_ptr<SqfliteDatabase> found;
    {
      std::lock_guard<std::mutex> lock(mapLock_);
      auto it = singleInstanceDatabaseMap_.find(*path);
      // Only the pointer is taken under the lock; the database is asked about its transaction
      // after the lock is released, and the copy keeps it alive meanwhile.
      if (it != singleInstanceDatabaseMap_.end()) found = it->second;
    }
    if (found) {
      bool inTransaction = found->inTransaction();
      if (gLogLevel > 0) {
        sqfliteLog(std::string("re-opened ") + (inTransaction ? "(in transaction) " : "") +
                   "singleInstance " + pathText + " id " + std::to_string(found->databaseId));
      }
      Value result =
          Value::map({{Value("id"), Value(found->databaseId)}, {Value("recovered"), Value(true)}});
      // Set only when true, so an absent key means that no transaction is open.
      if (inTransaction) result.set(Value("recoveredInTransaction"), Value(true));
      reply(std::move(result));
      return;
    }
  }

  if (path && !isInMemoryPath(path) && !readOnly) {
    // A bare file name such as "app.db" has an empty parent, and there is then no folder to make.
    std::filesystem::path parent = std::filesystem::path(*path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
      if (gLogLevel > 0) sqfliteLog("Creating parent dir " + parent.string());
      // The user's alone, as the database files are (the state root's Documents among them,
      // when the first database made it); a failure is left for the open to report.
      platform::FileManager::defaultManager().createDirectory(parent.string(), true, nullptr, 0700);
    }
  }

  // Without the create flag a read-only open of a missing file fails instead of leaving an empty
  // database behind.
  const int flags = readOnly ? platform::sqlite::kOpenReadOnly
                             : (platform::sqlite::kOpenReadWrite | platform::sqlite::kOpenCreate);
  auto queue =
      SqfliteDarwinDatabaseQueue::databaseQueueWithPath(path, flags, nullptr, sqfliteLogHandle());
  // Nothing has been registered yet, so a failed open uses up no id and leaves the maps and the
  // open count as they were.
  if (!queue) {
    sqfliteLog("Could not open db.");
    reply(flutter::Error{SqliteErrorCode, "open_failed " + pathText, Value()});
    return;
  }
  // Extended result codes are on before anyone can use the connection, so every error the
  // application sees carries its full code: this unit is the queue's first, and every call
  // for the database runs after it on the same serial queue.
  queue->inDatabaseAsync([](SqfliteDarwinDatabase* db) {
    if (db && db->connection()) db->connection()->setExtendedResultCodes(true);
  });

  auto database = std::make_shared<SqfliteDatabase>();
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    database->databaseId = ++gLastDatabaseId;
    database->fmDatabaseQueue = queue;
    database->singleInstance = singleInstance;
    database->path = path;
    // Copied at open: a later change of the process-wide level leaves databases that are already
    // open at their old one.
    database->logLevel = gLogLevel;
    databaseMap_[database->databaseId] = database;
    // No entry for this path can be replaced here, because the lookup above would have returned it
    // and the map changes only on the main thread.
    if (singleInstance) singleInstanceDatabaseMap_[*path] = database;
    // Compares the count before the increment, so 0 means this is the first open database of the
    // process.
    if (gDatabaseOpenCount++ == 0 && gLogLevel > 1) sqfliteLog("Creating operation queue");
  }
  reply(Value::map({{Value("id"), Value(database->databaseId)}}));
}

void SqflitePlugin::unregisterDatabase(const std::shared_ptr<SqfliteDatabase>& database) {
  LUMORA_CHECK_SEQUENCE(mainThread_);
  std::lock_guard<std::mutex> lock(mapLock_);
  // The argument must not be a reference to the map's own pointer: this erase would destroy it,
  // and the lines below still read the database. Callers pass their own copy.
  databaseMap_.erase(database->databaseId);
  if (database->singleInstance && database->path) {
    auto it = singleInstanceDatabaseMap_.find(*database->path);
    // The entry goes only if it is this very database, so closing a separate connection on the
    // same path leaves the shared one registered.
    if (it != singleInstanceDatabaseMap_.end() && it->second == database) {
      singleInstanceDatabaseMap_.erase(it);
    }
  }
  if (gDatabaseOpenCount-- == 1 && gLogLevel > 1) sqfliteLog("No more databases open");
}

void SqflitePlugin::handleCloseDatabaseCall(const flutter::MethodCall& call, const Reply& reply) {
  auto database = getDatabaseOrError(call, reply);
  if (!database) return;
  if (database->logLevel > 0) sqfliteLog("closing " + database->path.value_or(""));
  // Taken out before the close starts, so a later call with this id is told the database is
  // closed, and a new open of the path makes a fresh connection instead of finding this one.
  unregisterDatabase(database);
  database->close([reply] { reply(Value()); });
}

void SqflitePlugin::handleDeleteDatabaseCall(const flutter::MethodCall& call, const Reply& reply) {
  bool wrongKind = false;
  std::optional<std::string> path = stringArgument(call, "path", &wrongKind);
  if (!path) {
    reply(invalid("path", call));
    return;
  }
  // Every database open on this exact path is closed first, shared or not: deleting files
  // under an open connection would leave it writing into an unlinked file.
  std::vector<std::shared_ptr<SqfliteDatabase>> open;
  {
    std::lock_guard<std::mutex> lock(mapLock_);
    for (const auto& [id, database] : databaseMap_) {
      // The argument is known to hold a value here, so a database opened without a path cannot
      // match.
      if (database->path == path) open.push_back(database);
    }
  }
  if (open.empty()) {
    deleteDatabaseFile(*path, gLogLevel);
    reply(Value());
    return;
  }
  // Files go once the last of them has closed.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(open.size());
  // The closures outlive this call and may run off the main thread, where neither the call nor the
  // process-wide log level may be read; they carry copies.
  const std::string target = *path;
  const int level = gLogLevel;
  for (const auto& database : open) {
    if (level > 0) {
      sqfliteLog("Deleting opened " + target + " id " + std::to_string(database->databaseId));
    }
    // Done from the collected list, not in the search loop: this call erases from the map being
    // searched and takes the same lock, which is not recursive.
    unregisterDatabase(database);
  }
  for (const auto& database : open) {
    database->close([remaining, target, level, reply] {
      // Each database closes on its own queue, hence the atomic count. The old value is returned:
      // with two databases the first to finish sees 2 and does nothing, the second sees 1, deletes
      // the files and replies.
      if (remaining->fetch_sub(1) == 1) {
        deleteDatabaseFile(target, level);
        reply(Value());
      }
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Files and settings

void SqflitePlugin::handleDatabaseExistsCall(const flutter::MethodCall& call, const Reply& reply) {
  std::optional<std::string> path = stringArgument(call, "path");
  if (!path) {
    reply(invalid("path", call));
    return;
  }
  if (gLogLevel > 0) sqfliteLog("databaseExists " + *path);
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined answers false.
  reply(Value(std::filesystem::exists(*path, ec)));
}

void SqflitePlugin::handleGetDatabasesPathCall(const Reply& reply) {
  std::string documents = platform::FileManager::defaultManager().pathForDirectory(
      platform::SearchPathDirectory::Documents);
  reply(documents.empty() ? Value() : Value(documents));
}

void SqflitePlugin::handleOptionsCall(const flutter::MethodCall& call, const Reply& reply) {
  const Value* level = call.arguments.find(Value("logLevel"));
  // An absent or null level leaves the current one alone and the call still succeeds.
  if (level && !level->isNull()) {
    if (!level->isInt()) {
      reply(invalid("logLevel", call));
      return;
    }
    gLogLevel = static_cast<std::int32_t>(level->asInt());
    sqfliteLog("Sqflite: logLevel " + std::to_string(gLogLevel));
  }
  reply(Value());
}

void SqflitePlugin::handleDebugModeCall(const flutter::MethodCall& call, const Reply& reply) {
  if (!call.arguments.isBool()) {
    reply(invalid("arguments", call));
    return;
  }
  // Replaces whatever level was set before: turning debug mode on at level 2 lowers it to 1.
  gLogLevel = call.arguments.asBool() ? 1 : 0;
  sqfliteLog("Debug mode " + std::to_string(gLogLevel));
  reply(Value());
}

void SqflitePlugin::handleDebugCall(const flutter::MethodCall& call, const Reply& reply) {
  std::optional<std::string> cmd = stringArgument(call, "cmd");
  // An absent or different "cmd" is no error; it gets this empty map. With "get", keys are added
  // only when there is something to tell, so no "databases" key means none is open here.
  Value result = Value::emptyMap();
  if (cmd == "get") {
    std::lock_guard<std::mutex> lock(mapLock_);
    if (!databaseMap_.empty()) {
      ValueMap databases;
      for (const auto& [id, database] : databaseMap_) {
        Value info = Value::map({{Value("path"), Value(database->path.value_or(""))},
                                 {Value("singleInstance"), Value(database->singleInstance)}});
        if (database->logLevel > 0) info.set(Value("logLevel"), Value(database->logLevel));
        // The integer id becomes a text key, for example "3".
        databases[Value(std::to_string(id))] = std::move(info);
      }
      result.set(Value("databases"), Value(std::move(databases)));
    }
    if (gLogLevel > 0) result.set(Value("logLevel"), Value(gLogLevel));
  }
  reply(std::move(result));
}

void SqflitePlugin::handleCreateUnprotectedFolderCall(const flutter::MethodCall& call,
                                                      const Reply& reply) {
  std::optional<std::string> parent = stringArgument(call, "parent");
  std::optional<std::string> name = stringArgument(call, "name");
  if (!parent) {
    reply(invalid("parent", call));
    return;
  }
  if (!name) {
    reply(invalid("name", call));
    return;
  }
  std::error_code ec;
  // A failure here is not answered at once: making the folder below it then fails as well, and
  // that error is the one reported.
  if (!std::filesystem::exists(*parent, ec)) std::filesystem::create_directories(*parent, ec);
  std::filesystem::path dir = std::filesystem::path(*parent) / *name;
  if (std::filesystem::exists(dir, ec)) {
    reply(Value());
    return;
  }
  // There is no per-file data protection class here; a plain folder is what "unprotected"
  // means on this platform.
  ec.clear();
  std::filesystem::create_directories(dir, ec);
  // The error code is tested, not the return value, which is also false when the folder already
  // existed.
  if (ec) {
    reply(flutter::Error{"fs_error", "error creating unprotected dir: " + ec.message(), Value()});
    return;
  }
  reply(Value());
}

}  // namespace sqflite
