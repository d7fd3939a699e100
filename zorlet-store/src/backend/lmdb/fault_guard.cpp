#include "backend/lmdb/fault_guard.h"

#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <mutex>

namespace zorlet_store::backend::lmdb {

namespace {

// The innermost marked call of this thread. Set before the call and cleared
// after it, so the handler only ever reads a frame that is still live.
struct Mark {
  sigjmp_buf back;
  Mark* outer;
};
thread_local Mark* t_mark = nullptr;
thread_local std::string t_fault;
// Written by the handler (async-signal context): a fixed text, copied into
// t_fault once the jump has landed.
thread_local const char* t_fault_text = nullptr;
thread_local char t_assert_text[256];
thread_local uint64_t t_caught = 0;

struct sigaction g_previous_segv, g_previous_bus;

void forward(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = sig == SIGBUS ? g_previous_bus : g_previous_segv;
  if (prev.sa_flags & SA_SIGINFO) {
    prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler == SIG_IGN) return;
  if (prev.sa_handler != SIG_DFL) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: restore it; returning re-runs the faulting instruction,
  // which now ends the process with the signal as before.
  signal(sig, SIG_DFL);
}

void on_fault(int sig, siginfo_t* info, void* context) {
  if (Mark* m = t_mark) {
    t_mark = m->outer;
    t_fault_text = sig == SIGBUS ? "SIGBUS" : "SIGSEGV";
    siglongjmp(m->back, 1);
  }
  forward(sig, info, context);
}

void on_assert(MDB_env*, const char* text) {
  if (Mark* m = t_mark) {
    t_mark = m->outer;
    strncpy(t_assert_text, text, sizeof t_assert_text - 1);
    t_assert_text[sizeof t_assert_text - 1] = '\0';
    t_fault_text = t_assert_text;
    siglongjmp(m->back, 1);
  }
  // Unmarked: LMDB prints the text and aborts, as without the hook.
}

void install_handlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  // SA_NODEFER: the jump leaves the handler without returning, so the signal
  // must not stay blocked for the next fault.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &g_previous_segv);
  sigaction(SIGBUS, &sa, &g_previous_bus);
}

// The jump lands here; `t_mark` was popped by the handler.
template <class Call>
[[gnu::noinline]] int run_marked(Call call) {
  Mark m;
  m.outer = t_mark;
  if (sigsetjmp(m.back, 0) != 0) {
    t_fault = t_fault_text ? t_fault_text : "fault";
    ++t_caught;
    return MDB_CORRUPTED;
  }
  t_mark = &m;
  int rc = call();
  t_mark = m.outer;
  return rc;
}

}  // namespace

void guard_environment(MDB_env* env) {
  static std::once_flag once;
  std::call_once(once, install_handlers);
  mdb_env_set_assert(env, on_assert);
}

int guarded_cursor_get(MDB_cursor* cur, MDB_val* key, MDB_val* value, MDB_cursor_op op) {
  return run_marked([=] { return mdb_cursor_get(cur, key, value, op); });
}

int guarded_get(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* value) {
  return run_marked([=] { return mdb_get(txn, dbi, key, value); });
}

int guarded_put(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* value, unsigned flags) {
  return run_marked([=] { return mdb_put(txn, dbi, key, value, flags); });
}

int guarded_del(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* value) {
  return run_marked([=] { return mdb_del(txn, dbi, key, value); });
}

int guarded_cursor_put(MDB_cursor* cur, MDB_val* key, MDB_val* value, unsigned flags) {
  return run_marked([=] { return mdb_cursor_put(cur, key, value, flags); });
}

int guarded_run(int (*call)(void* context), void* context) {
  return run_marked([=] { return call(context); });
}

int guarded_dbi_open(MDB_txn* txn, const char* name, unsigned flags, MDB_dbi* dbi) {
  return run_marked([=] { return mdb_dbi_open(txn, name, flags, dbi); });
}

uint64_t faults_caught() { return t_caught; }

const std::string& last_caught_fault() { return t_fault; }

MapExtent map_extent(MDB_env* env, const char* base) {
  MDB_envinfo info;
  MDB_stat st;
  if (!base || mdb_env_info(env, &info) != MDB_SUCCESS || mdb_env_stat(env, &st) != MDB_SUCCESS) return {};
  return {base, base + (info.me_last_pgno + 1) * uint64_t{st.ms_psize}};
}

const char* map_base(MDB_env* env) {
  int fd = -1;
  MDB_envinfo info;
  struct stat st;
  if (mdb_env_get_fd(env, &fd) != MDB_SUCCESS || fstat(fd, &st) != 0 || mdb_env_info(env, &info) != MDB_SUCCESS)
    return nullptr;
  FILE* maps = fopen("/proc/self/maps", "re");
  if (!maps) return nullptr;
  const char* found = nullptr;
  char line[4096];
  while (!found && fgets(line, sizeof line, maps)) {
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &dev_major, &dev_minor, &inode) != 7)
      continue;
    if (inode == st.st_ino && offset == 0 && dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) &&
        end - start == info.me_mapsize)
      found = reinterpret_cast<const char*>(start);
  }
  fclose(maps);
  return found;
}

}  // namespace zorlet_store::backend::lmdb
