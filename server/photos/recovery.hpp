// What a start does to the store before the server's own work begins, after each kind of stop. Both
// keep the store's rule (content.hpp); they differ in what they may assume:
//
//  - after a crash (recover_after_crash, before the server listens, while nothing else writes to
//    the store: the data folder's lock excludes any other server, and the workers, the importer and
//    the listener have not started): every temporary file and folder goes; every stored file is
//    judged against the photos. A copy that no photo's content holds goes (it can be made again).
//    An original that no photo names (its hash and its extension) and that no committed deletion
//    asked to remove is moved into the folder `originals-without-photo` of the data folder, never
//    unlinked: an upload cut short between its file and its row leaves one, and so does a database
//    put back from an older backup. With no photo at all in the database, no stored file is judged
//    (a database that lost its rows, not a store of leftovers).
//  - after a clean stop (recover_after_clean_stop, beside the running server): only temporaries
//    whose status changed before `changed_before` (when this server took the folder) go; the
//    uploads and workers write their own meanwhile. No stored file is judged: a clean stop leaves
//    none that no photo names but those on the list of freed files.
//
// Both also take in what an older server's deletions left: the files they had moved out of their
// names (into ".zv-del-<tag>" folders of the store's folders, or beside their names as
// ".zv-del-<name>") go back under their names and onto the list of freed files, which then keeps or
// removes them as it does any other freed file. The list itself is worked off after every start
// (remove_freed in content.hpp).
//
// Each lists every folder of the store once. Blocking; they fail only when the database cannot be
// asked.
#pragma once

#include <time.h>

#include <cstddef>

#include "server/core/config.hpp"
#include "server/db/pool.hpp"

namespace zelvora_server::photos {

using zelvora::Result;

// The data folder's folder of originals that the start after a crash found named by no photo.
inline constexpr const char* kSetAsideFolder = "originals-without-photo";

struct Recovered {
  size_t temporaries = 0;  // temporary files and folders removed
  size_t put_back = 0;     // files of an older server's deletions put back and noted as freed
  size_t copies = 0;       // copies of contents that no photo holds, removed
  size_t set_aside = 0;    // originals that no photo names, moved into kSetAsideFolder
};

Result<Recovered> recover_after_crash(db::Pool& pool, const Config& config);
Result<Recovered> recover_after_clean_stop(db::Pool& pool, const Config& config, timespec changed_before);

}  // namespace zelvora_server::photos
