// quorvex-agent: the server-monitoring agent.
#include <unistd.h>

#include <string>
#include <vector>

#include "accesslog/reporter.h"
#include "runtime/paths.h"
#include "agent/scheduler.h"
#include "runtime/settings.h"
#include "runtime/startup.h"

int main(int argc, char** argv) {
  qv::initGlobals();
  // Only the exact first argument "-f" keeps the agent in the foreground.
  bool foreground = argc >= 2 && std::string(argv[1]) == "-f";
  if (!foreground) {
    (void)qv::daemonize();
    if (chdir(qv::kDaemonDir) != 0) {
      // Stays in the directory it is in: "/" after detaching.
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  qv::initAgent(qv::buildStamp, args, argc > 0 ? argv[0] : "quorvex-agent");
  qv::initConfig();
  // Keeps the main task until the orderly stop.
  qv::report();
  // An access-log task left behind in its pass still uses the program's
  // objects: the process ends without running their destructors under it.
  if (qv::accessLogTaskLeftBehind) _exit(0);
  return 0;
}
