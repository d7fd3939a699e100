// The one concurrency setting of the persistent store.
//
// Some calls share their work with helper threads: a large write batch
// checks and compresses its claims on a second thread (claim_write.cpp), and
// the counter rebuild reads claims on up to three helpers, commits summaries
// on a writer thread and orders two counter tables on two more (counters.cpp,
// summary_writer.h, analytics_tally.cpp). Every helper is joined before the
// call that started it returns.
//
// `thread_budget()` is the most threads one such call may run, the calling
// thread included: ZORLET_THREADS from the environment when it is a positive
// integer, else the CPUs in this process's affinity mask (a container's or
// taskset's restriction shows there; hardware_concurrency would not see it).
// At 1 no helper thread is started at all. Each site keeps its own cap below
// that (a second thread for a write batch, three readers for the rebuild).
// The store reads the setting when it opens.
#pragma once

namespace zorlet_store::backend::lmdb {

unsigned thread_budget();

}  // namespace zorlet_store::backend::lmdb
