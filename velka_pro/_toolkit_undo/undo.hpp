// Model undo of velka_pro._toolkit (included by _toolkit.cpp after the hook registry's predicates it uses).
//
// A `ModelUndo` records, when it is made, the objects of its roots: each object's class, its instance attributes
// and the contents of the plain dicts, lists and sets among them (a module's children, parameters, buffers, torch
// hooks), and every tensor reachable from them (parameters, buffers, gradients, tensor attributes, tensors held in
// those containers): its `data` (storage, shape, strides, dtype), version counter, `requires_grad` and `grad`, and
// its storage's size. It copies buffers then (they are small and some kernels write them without saying so) and
// nothing else, and takes the checksum of recorded CPU storages in shared memory (other processes write them).
//
// While it is open:
// - a dispatch mode on the thread that opened it sees every operation that writes into a tensor; the first write
//   into a recorded storage saves that storage's bytes first (in memory when small, else appended to an unnamed
//   spill file, which the kernel frees with the process; in memory, with one warning, when it cannot be written);
// - exports that let other code write behind torch's back (`Tensor.numpy`, `__dlpack__`, `to_dlpack`) and
//   `UntypedStorage.resize_` save the storage first, on every thread (a save marks its record: a successful end
//   waits for another thread's save, answering Ctrl-C; a restore does not, and that thread finishes alone);
// - `spill(*objects)` saves what an algorithm is about to replace to the spill file and holds it weakly, so a
//   replaced layer's memory goes when the model lets it go (a writer thread writes it while the algorithm runs, and
//   holds it until it is written; the algorithm waits rather than run far ahead of it; small records share blocks;
//   the counters of the tensors on a written copy are read once it is written); a restore rebuilds what is gone from
//   the file, each block checked against the checksum of the bytes written (taken as they were copied into the
//   writer's buffer, so a write into the storage meanwhile is in the file's copy or not, and the block reads back);
// - `Untracked(*tensors)` saves the given tensors, takes a checksum of the other recorded storages that have no copy,
//   and runs a block (a training loop) without the dispatch mode;
// - `keep_path(path)` keeps a file or folder as it is, to be put back by a restore.
// `restore()` runs every step whatever failed before it. A tensor whose version counter moved (or whose storage
// changed size), or whose storage no longer matches its checksum, while no copy of it was taken (a write from
// another thread or process, or one the mode cannot see) cannot be put back: everything else is, then a RuntimeError names each
// item not put back with its cause. `release()` drops what it kept. An undo made while another one of the same
// thread is open records everything itself and restores to its own start; it shares the enclosing one's spill file
// and the copies saved after it opened (one write serves both). An object recorded by an open undo of another thread
// is refused (one treatment of a model at a time). An undo acts only in the process that made it: in a forked child,
// the inherited copy saves nothing, and ending it there restores, writes and deletes nothing; the child closes its
// copy of the spill file as it is forked. How other threads meet an undo (what guards its state, what waits for what):
// lock.hpp.
//
// One file per piece, included in this order (each uses only what the ones before it declare).

#include "checksum.hpp"

#include "records.hpp"
#include "cover.hpp"
#include "lock.hpp"
#include "recording.hpp"
#include "spill_file.hpp"
#include "writer.hpp"
#include "saving.hpp"
#include "read_back.hpp"
#include "tracker.hpp"
#include "watch.hpp"
#include "restore.hpp"
#include "kept_paths.hpp"
#include "lifecycle.hpp"
#include "spill.hpp"
#include "untracked.hpp"
