/*
 * Holds the shared swap flag and the seen-instance sets, and runs the collector areas of one pass
 * in a fixed order. report_memory runs first, so hasSwap is updated before the other areas of the
 * same pass run.
 */
#include "host/host_pass.h"

#include "host/diskstats.h"
#include "host/loadavg.h"
#include "host/meminfo.h"
#include "host/mounts.h"
#include "host/net_dev.h"
#include "host/net_tcp.h"
#include "host/proc.h"
#include "host/stat.h"
#include "host/thermal.h"

namespace qv {

bool hasSwap = false;
TextSet disksSeen;
TextSet fsesSeen;
TextSet intfsSeen;
TextSet tempZonesSeen;

void report_memory() { procMeminfo(); }

void report_os() {
  procLoadavg();
  procStat();
  procProc();
}

void report_net() {
  procNetDev();
  procNetTcp();
}

void report_hw() { procTemp(); }

// None of the areas returns a status, so a failure in one never stops the ones after it.
void report_all() {
  report_memory();
  report_disk();
  report_fs();
  report_os();
  report_net();
  report_hw();
}

}  // namespace qv
