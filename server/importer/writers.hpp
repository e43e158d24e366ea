// Whether another program still holds a file open for writing, for the scans that must not take a
// file its writer is still at work on.
#pragma once

namespace zelvora_server::importer {

// True when some process holds the file open for writing; `fd` is the file opened read-only. A
// read lease is refused exactly then. Where leases are not available (a file of another owner, a
// file system without them) nothing is known and false is returned. The lease is let go at once,
// so a writer that opens the file meanwhile is held up only briefly, and the lease break that such
// a writer causes can never end this process (see the definition). Blocking, any thread.
bool held_open_for_writing(int fd);

}  // namespace zelvora_server::importer
