#pragma once
// The start-up settings of every table's connection (the `websocket` section, and the
// queue's time limit). The host sets them once before the first table starts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace driver {

// websocket.record: the frames some tables receive, written to files that the dry run
// reads (driver/dryrun/frames.h).
struct RecordOptions {
  std::vector<std::string> tables;  // ids of the tables recorded
  std::string dir;                  // where: <dir>/<table>.frames
  int64_t maxBytes = 16 << 20;      // of one file; then it becomes <table>.frames.1
  int keep = 3;                     // older files kept: <table>.frames.1 .. .<keep>
};

struct ClientOptions {
  uint64_t maxMessageSize = 64ull << 20;              // websocket.maxMessageSize
  std::chrono::milliseconds idleTimeout{20000};       // websocket.idleTimeout; 0: off
  std::chrono::milliseconds handshakeTimeout{20000};  // websocket.handshakeTimeout
  std::chrono::milliseconds closeTimeout{5000};
  std::chrono::milliseconds maxBackoff{60000};           // websocket.maxBackoff
  int maxConcurrentDials = 64;                           // websocket.maxConcurrentDials
  std::chrono::milliseconds publishTimeout{60000};       // mq.timeout: a point's publish
  std::chrono::milliseconds commandWriteTimeout{10000};  // a command's write (script.timeout)
  // wss://: a PEM bundle trusted besides the system store, and a client certificate (PEM
  // chain and key) for servers that ask for one. Empty: none.
  std::string tlsCaFile, tlsCertFile, tlsKeyFile;
  // A script's sends and commands waiting to be written on one connection.
  size_t maxQueuedMessages = 1024;
  size_t maxQueuedBytes = 16 << 20;
  RecordOptions record;
  // Tables share a few threads (websocket.sharedThreads; 0: one per core); a table whose
  // scripts may block (they call apilib.SleepMill) gets a thread of its own, as every table
  // does with websocket.threadPerTable. A table whose call there runs past
  // websocket.sharedCallLimit moves to a thread of its own once the call is over; the call
  // itself is interrupted only at websocket.sharedHardLimit, what the other tables of the
  // thread may have to wait, once. A message larger than websocket.sharedMessageSize moves
  // its table before its script sees it: its native work (copies, toString, JSON.parse)
  // cannot be interrupted.
  int sharedThreads = 0;
  std::chrono::milliseconds sharedCallLimit{50};
  std::chrono::milliseconds sharedHardLimit{500};
  uint64_t sharedMessageSize = 4u << 20;
  bool threadPerTable = false;
};

// Read by every table when it starts; set before.
ClientOptions CurrentClientOptions();
void SetClientOptions(const ClientOptions& options);

}  // namespace driver
