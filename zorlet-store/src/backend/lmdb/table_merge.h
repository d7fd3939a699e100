// A k-way merge of one database over several stores, in key order.
//
// Each store contributes a cursor on its copy of the database, read in its
// own read transaction. `next()` moves to the next group: the smallest key
// any store still holds, and of the stores holding it the first in the
// order given (so one key's groups come store by store). `values()` walks
// the group's values in their stored order (a duplicate-sorted database:
// every duplicate under the key; otherwise the one value). Keys and values
// are views into the stores' maps, valid while their read transactions are.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "backend/lmdb/env.h"

namespace zorlet_store::backend::lmdb {

class TableMerge {
 public:
  // `txns[i]` and `dbis[i]` are the read transaction and database handle of
  // store i; `context` names the database in errors ("read source <context>").
  static Result<TableMerge> open(const std::vector<const Txn*>& txns, const std::vector<MDB_dbi>& dbis, bool dup,
                                 std::string_view context) {
    TableMerge m;
    m.dup_ = dup;
    m.context_ = "read source " + std::string(context);
    m.heads_.resize(txns.size());
    for (size_t i = 0; i < txns.size(); ++i) {
      Head& h = m.heads_[i];
      h.store = i;
      if (int rc = Cursor::open(*txns[i], dbis[i], h.cur); rc != MDB_SUCCESS) return fail_lmdb(m.context_, rc);
      int rc = h.cur.get(MDB_FIRST, h.key, h.value);
      if (rc == MDB_NOTFOUND) continue;
      if (rc != MDB_SUCCESS) return fail_lmdb(m.context_, rc);
      m.heap_.push_back(i);
    }
    std::make_heap(m.heap_.begin(), m.heap_.end(), Later{&m.heads_});
    return m;
  }

  TableMerge(TableMerge&&) = default;
  TableMerge& operator=(TableMerge&&) = default;

  // Moves to the next group; false once every store is exhausted. The
  // previous group's store moves past its key first.
  Result<bool> next() {
    if (current_ != kNone) {
      Head& h = heads_[current_];
      int rc = h.cur.get(dup_ ? MDB_NEXT_NODUP : MDB_NEXT, h.key, h.value);
      if (rc == MDB_SUCCESS) {
        heap_.push_back(current_);
        std::push_heap(heap_.begin(), heap_.end(), Later{&heads_});
      } else if (rc != MDB_NOTFOUND) {
        return fail_lmdb(context_, rc);
      }
      current_ = kNone;
    }
    if (heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), Later{&heads_});
    current_ = heap_.back();
    heap_.pop_back();
    return true;
  }

  std::string_view key() const { return heads_[current_].key; }
  size_t store() const { return current_; }
  // The current group's value in a database without duplicates.
  std::string_view value() const { return heads_[current_].value; }

  // Calls `visit()` (answering Result<void>) at each group in turn; stops at
  // the first failure, of the merge or of `visit`.
  template <class Visit>
  Result<void> each_group(Visit&& visit) {
    for (;;) {
      auto more = next();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto r = visit(); !r) return r;
    }
  }

  // Calls `visit(value)` for each value of the current group, in order.
  template <class Visit>
  Result<void> values(Visit&& visit) {
    Head& h = heads_[current_];
    std::string_view k = h.key, v = h.value;
    visit(v);
    if (!dup_) return {};
    for (;;) {
      int rc = h.cur.get(MDB_NEXT_DUP, k, v);
      if (rc == MDB_NOTFOUND) break;
      if (rc != MDB_SUCCESS) return fail_lmdb(context_, rc);
      visit(v);
    }
    return {};
  }

 private:
  struct Head {
    Cursor cur;
    std::string_view key, value;
    size_t store = 0;
  };
  // Heap order: the smallest key on top, then the first store.
  struct Later {
    const std::vector<Head>* heads;
    bool operator()(size_t a, size_t b) const {
      const Head& x = (*heads)[a];
      const Head& y = (*heads)[b];
      if (int c = x.key.compare(y.key); c != 0) return c > 0;
      return a > b;
    }
  };
  static constexpr size_t kNone = static_cast<size_t>(-1);

  TableMerge() = default;

  std::vector<Head> heads_;
  std::vector<size_t> heap_;
  size_t current_ = kNone;
  bool dup_ = false;
  std::string context_;
};

}  // namespace zorlet_store::backend::lmdb
