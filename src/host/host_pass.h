// The host pass: every collector of the host, in order, and the sets of
// instances they have reported, which the dashboard description reads.
#pragma once

#include "runtime/file_helpers.h"

namespace qv {

// Set while /proc/meminfo shows swap (see report_memory).
extern bool hasSwap;

// Instance names reported at least once; they only grow.
extern TextSet disksSeen;
extern TextSet fsesSeen;
extern TextSet intfsSeen;
extern TextSet tempZonesSeen;

// The areas of a pass: memory; load, CPU and processes; interfaces and TCP;
// temperatures. Each logs its own failures and returns nothing.
void report_memory();
void report_os();
void report_net();
void report_hw();

// One whole host pass: report_memory, report_disk, report_fs, report_os,
// report_net, report_hw, in this order, each to its end.
void report_all();

}  // namespace qv
