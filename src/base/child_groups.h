// Records of this program's child process groups, so that a run started after a crash can
// end what the crashed run left behind.
//
// A child dies with this process (its parent-death signal, see base::Spawn), but whatever it
// started in its group (a tool's shell, a build) does not. Once RecordChildGroupsIn has named
// a folder, every child started with ProcessGroup::kNew is recorded there, one file a group,
// from its start until its handle ends the group. The file is named after the group id and
// holds one line:
//   "<group> <leader start> <owner pid> <owner start> <session>"
// (start times in clock ticks since boot, as field 22 of /proc/<pid>/stat gives them; the
// owner is the process that started the group, the session the owner's).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/result.h"

namespace rezaza::base {

// From now on, records every child group started with ProcessGroup::kNew in `dir` (made 0700
// when missing). Safe from any thread. Fails, recording nothing, when the folder cannot be
// made. A record that cannot be written leaves that child unrecorded and is not an error of
// its start.
Status RecordChildGroupsIn(const std::string& dir);

// Ends the groups recorded in `dir` by runs that no longer run (their owner pid is gone or
// has another start time) and removes those records; the records of a live run stay. A
// process is sent SIGKILL only when it is still in the recorded group and session and started
// no earlier than the group's leader; when a process with the leader's id is alive with
// another start time, the id was reused, the group is not ours, and nothing of it is
// signalled. Returns the number of processes signalled. Fails only when `dir` exists and
// cannot be read; a missing folder is nothing to do.
Result<int> EndLeftChildGroups(const std::string& dir);

// The start time of a live process in clock ticks since boot; an error when there is no such
// process (or only its zombie).
Result<std::uint64_t> ProcessStartTicks(pid_t pid);

// For base::Spawn: records the group `group` just started, when recording is on. Returns the
// record's path (empty when nothing was recorded), to be given to ForgetChildGroup once the
// group has been ended.
std::string RecordChildGroup(pid_t group);
void ForgetChildGroup(const std::string& record);

}  // namespace rezaza::base
