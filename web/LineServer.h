// The line view: a read-only web server over the record database, for a
// line supervisor at any PC of the line. It serves one page (its HTML, CSS
// and script compiled into the program, nothing loaded from elsewhere) and
// the JSON API the page and an MES call:
//
//   /api/records       history's filters and fields (newest `limit`), also as /api/records.csv
//   /api/yield         yield's groups, filters and fields
//   /api/boards/ID     every attempt of the board with that board ID or serial number
//   /api/line          what the page shows at once: each port's last record, today's
//                      counts for the line and per order, attempts per hour, failures by reason
//   /api/changes       a mark that changes with every new record (the page polls it)
//
// Nothing here throws; failures are false plus a message. The store is
// opened read-only by the caller and used by one request at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "records/RecordStore.h"

namespace pelmora::web {

// The documented default: http://127.0.0.1:8470/
inline constexpr int kDefaultPort = 8470;
inline constexpr std::string_view kDefaultHost = "127.0.0.1";

struct ServerOptions {
  std::string host{kDefaultHost};
  int port = kDefaultPort;  // 0: any free port (Port() tells which)
  // The access token; empty: none asked. Required when host is not a
  // loopback address.
  std::string token;
  // Takes what must not be shown (a database password) out of an error
  // text before it reaches an answer.
  std::function<std::string(const std::string&)> scrub;
  std::size_t maxRecords = 1000;   // rows of /api/records and /api/boards
  std::size_t maxCsvRows = 20000;  // rows of /api/records.csv
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopback(std::string_view host);

// "ADDRESS:PORT", "[v6]:PORT", ":PORT" or "PORT" (the default host), or
// "ADDRESS" (the default port). False with the reason for anything else.
bool ParseListen(std::string_view text, std::string& host, int& port, std::string& error);

// The token of a token file: its first line without surrounding blanks.
// False when the file cannot be read or the token is shorter than 16
// characters (a guessable token guards nothing).
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error);

class LineServer {
 public:
  LineServer(std::unique_ptr<records::RecordStore> store, ServerOptions options);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Takes the address. False with the reason: a non-loopback address
  // without a token, an address that cannot be taken.
  bool Bind(std::string& error);
  int Port() const;
  // Serves until Stop (from another thread or a signal's watcher).
  bool Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::web
