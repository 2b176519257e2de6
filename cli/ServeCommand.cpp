// serve: the line view, a read-only web page and JSON API over the records'
// database (web/LineServer.h), until Ctrl-C.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/Commands.h"
#include "cli/Printable.h"
#include "cli/Records.h"
#include "cli/Session.h"
#ifdef PELMORA_WEB
#include "records/RecordStore.h"
#include "web/LineServer.h"
#endif

namespace pelmora::cli {

int CmdServe(const Options& o) {
#ifndef PELMORA_WEB
  return Usage(o, "serve is not available in this build (Linux only, with cpp-httplib)");
#else
  const std::string target = DatabaseTarget(o.database);
  if (target.empty())
    return BadCommandLine(o, "serve shows the records' database: give --db FILE (or set PELMORA_DB)");
  web::ServerOptions options;
  std::string error;
  if (!o.listen.empty() && !web::ParseListen(o.listen, options.host, options.port, error))
    return BadCommandLine(o, "--listen: " + error);
  if (!o.tokenFile.empty() && !web::ReadTokenFile(o.tokenFile, options.token, error))
    return BadCommandLine(o, "--token-file: " + error);
  if (!web::IsLoopback(options.host) && options.token.empty())
    return BadCommandLine(o, "--listen " + o.listen + " lets every machine that reaches it read the records: give "
                             "--token-file FILE (a token of 16 characters or more)");
  // Nothing a request does can change a record: a SQLite file opened
  // read-only, a PostgreSQL session whose transactions only read.
  int status = EXIT_OK;
  auto store = OpenStoreToRead(o, target, true, status);
  if (!store) return status;
  options.scrub = [target](const std::string& text) { return WithoutSecrets(text, target); };
  web::LineServer server(std::move(store), options);
  if (!server.Bind(error)) {
    std::fprintf(stderr, "pelmora-cli: %s\n", Printable(error).c_str());
    return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", error}});
  }
  InstallInterruptHandler();
  const std::string host = options.host.find(':') != std::string::npos && options.host.front() != '['
                               ? "[" + options.host + "]"
                               : options.host;
  const std::string url = "http://" + host + ":" + std::to_string(server.Port()) + "/";
  std::fprintf(stderr, "Line view of %s at %s%s (Ctrl-C ends it)\n", Printable(MaskedTarget(target)).c_str(),
               url.c_str(), options.token.empty() ? "" : " (open it once with ?token=...)");
  std::fflush(stderr);
  // The server blocks in Run; Ctrl-C is seen here and stops it (again
  // until it has stopped: a stop before Run began listening is lost).
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    while (!done.load()) {
      if (Interrupted()) server.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const bool ran = server.Run();
  done = true;
  watcher.join();
  if (!ran && !Interrupted()) {
    std::fprintf(stderr, "pelmora-cli: the line view stopped: cannot accept connections\n");
    return Finish(o, EXIT_JOB_FAILED, {{"ok", false}, {"error", "cannot accept connections"}});
  }
  std::fprintf(stderr, "Line view stopped\n");
  return Finish(o, EXIT_OK, {{"ok", true}});  // stopped on request
#endif
}

}  // namespace pelmora::cli
