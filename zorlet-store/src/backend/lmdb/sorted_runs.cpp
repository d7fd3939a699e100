/*
 * Gathers claim index entries of each kind in memory, writes them out as key-sorted runs, and
 * merges the runs into one table per kind. `add` interns keys, and values where kept, into a
 * per-kind `Held`. `spill` encodes every non-empty kind into a file `run<spills_>.<kind>` in a
 * temporary directory and frees the memory. `seal` encodes what is left into in-memory strings and
 * drops the held state, so `add` must not follow it. `merge` then reads one kind's files and
 * sealed string in run order and combines each key's records into the appender.
 */
#include "backend/lmdb/sorted_runs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>

#include "backend/lmdb/codec.h"

namespace zorlet_store::backend::lmdb {

using zorlet_core::errors::fail;

namespace {

// Seven bits per byte, lowest first, with the high bit set on every byte but the last: 300 is
// written as 0xAC 0x02.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Consumes the varint's bytes from the front of `in`; false when the input ends mid-number or a
// tenth byte still has its high bit set.
bool get_varint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Reads errno as it is at the moment of the call.
std::unexpected<ZorletError> spill_failure(const std::string& what, const std::string& path) {
  return fail("load spill", what + " " + path + ": " + std::strerror(errno));
}

// A run file mapped for reading; unmapped and closed with this.
class MappedRun {
 public:
  MappedRun() = default;
  MappedRun(const MappedRun&) = delete;
  MappedRun& operator=(const MappedRun&) = delete;
  ~MappedRun() {
    if (data_ && size_) ::munmap(const_cast<char*>(data_), size_);
  }
  // An empty file is not mapped and leaves `bytes()` empty. The descriptor is closed once the file
  // is mapped; the mapping stays readable until the destructor unmaps it.
  Result<void> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return spill_failure("cannot open", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return spill_failure("cannot stat", path);
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        size_ = 0;
        return spill_failure("cannot map", path);
      }
      ::madvise(p, size_, MADV_SEQUENTIAL);
      data_ = static_cast<const char*>(p);
    }
    ::close(fd);
    return {};
  }
  std::string_view bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};


// The current record of one run during the merge.
struct RunCursor {
  // A record is a varint key size, the key, a varint `n`, a varint payload size and the payload;
  // `rest` is what is still unread, and `key` and `payload` view into the run's bytes.
  std::string_view rest;
  size_t run = 0;  // runs are numbered in the order they were made
  std::string_view key, payload;
  uint64_t n = 0;

  // Reads the next record; false at the end of the run.
  bool next(bool& damaged) {
    // An empty remainder is a clean end; a bad varint or a size running past the remaining bytes
    // marks the run damaged instead.
    if (rest.empty()) return false;
    uint64_t size = 0;
    if (!get_varint(rest, size) || size > rest.size()) return (damaged = true, false);
    key = rest.substr(0, size);
    rest.remove_prefix(size);
    if (!get_varint(rest, n) || !get_varint(rest, size) || size > rest.size()) return (damaged = true, false);
    payload = rest.substr(0, size);
    rest.remove_prefix(size);
    return true;
  }
};

// Heap order: the smallest key on top, ties by run.
bool after(const RunCursor* a, const RunCursor* b) {
  // The std heap functions keep the greatest element on top, so this 'greater' puts the smallest
  // key there; on equal keys the earlier run comes out first, keeping each key's entries in the
  // order the runs were made.
  if (int c = a->key.compare(b->key); c != 0) return c > 0;
  return a->run > b->run;
}

}  // namespace

uint64_t SortedRuns::Held::memory() const {
  return keys.memory() + values.memory() + key_of.capacity() * 4 + value_of.capacity() * 4 + confs.capacity() * 8 +
         counts.capacity() * 8;
}

// Everything is freed, capacity too: the budget counts what is allocated,
// and lists kept at the last run's size would count against the next run
// from its start, making every run after the first a fraction of it.
void SortedRuns::Held::clear() {
  keys.release();
  values.release();
  std::vector<uint32_t>().swap(key_of);
  std::vector<uint32_t>().swap(value_of);
  std::vector<double>().swap(confs);
  std::vector<uint64_t>().swap(counts);
}

SortedRuns::SortedRuns(std::string spill_parent, uint64_t budget, unsigned threads, uint64_t first_seq)
    : spill_parent_(std::move(spill_parent)), budget_(budget), threads_(threads), first_seq_(first_seq) {
  // One `Held` per kind, all drawing on the shared `blocks_`.
  for (auto& held : held_) held = std::make_unique<Held>(blocks_);
}

SortedRuns::~SortedRuns() {
  // The held state goes first, then the spill directory with every run in it; a failed removal is
  // ignored.
  for (auto& held : held_) held.reset();
  if (!spill_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(spill_dir_, ignored);
  }
}

void SortedRuns::add(ClaimEntry kind, std::string_view key, std::string_view value, double confidence) {
  Held& held = *held_[static_cast<size_t>(kind)];
  const uint32_t number = held.keys.intern(key);
  switch (entry_of(kind).op) {
    case EntryOp::Count:
      // Relies on a new key getting the next number, so that it equals `counts.size()` and the
      // pushed counter lines up with it.
      if (number == held.counts.size()) held.counts.push_back(0);
      ++held.counts[number];
      return;
    case EntryOp::ConfCount:
      held.key_of.push_back(number);
      held.confs.push_back(confidence);
      return;
    case EntryOp::PutUnique:
      held.key_of.push_back(number);
      held.value_of.push_back(held.values.intern(value));
      return;
    case EntryOp::Put:
    case EntryOp::Append:
      held.key_of.push_back(number);
      // Put and Append values are 8-byte seqs, kept as 32-bit offsets from `first_seq_`; `merge`
      // adds `first_seq_` back.
      held.value_of.push_back(static_cast<uint32_t>(codec::read_seq(value).value_or(0) - first_seq_));
      return;
  }
}

uint64_t SortedRuns::held() const {
  uint64_t bytes = 0;
  for (const auto& held : held_) bytes += held->memory();
  return bytes;
}

template <class Out>
void SortedRuns::encode(size_t kind, Out&& out) {
  Held& held = *held_[kind];
  const EntryOp op = kClaimEntries[kind].op;
  const std::vector<uint32_t> order = held.keys.sorted();
  std::string record, payload;
  auto emit = [&](std::string_view key, uint64_t n) {
    record.clear();
    put_varint(record, key.size());
    record.append(key);
    put_varint(record, n);
    put_varint(record, payload.size());
    record.append(payload);
    out(std::string_view(record));
    payload.clear();
  };
  if (op == EntryOp::Count) {
    for (uint32_t k : order) emit(held.keys[k], held.counts[k]);
    return;
  }
  const size_t n = held.key_of.size();
  if (op == EntryOp::PutUnique) {
    // (key rank, value rank) pairs, sorted, repeats dropped.
    const std::vector<uint32_t> values = held.values.sorted();
    std::vector<uint32_t> key_rank(order.size()), value_rank(values.size());
    for (uint32_t r = 0; r < order.size(); ++r) key_rank[order[r]] = r;
    for (uint32_t r = 0; r < values.size(); ++r) value_rank[values[r]] = r;
    std::vector<uint64_t> pairs(n);
    // Key rank in the high 32 bits and value rank in the low, so one sort orders by key and then
    // by value, and `unique` drops repeats: key rank 2 with value ranks 5, 1, 5 leaves 2<<32|1 and
    // 2<<32|5. Each record then holds that key's distinct values, size-prefixed, with n as their
    // number.
    for (size_t i = 0; i < n; ++i) pairs[i] = uint64_t{key_rank[held.key_of[i]]} << 32 | value_rank[held.value_of[i]];
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (size_t i = 0; i < pairs.size();) {
      const auto rank = static_cast<uint32_t>(pairs[i] >> 32);
      size_t end = i;
      for (; end < pairs.size() && pairs[end] >> 32 == rank; ++end) {
        const std::string_view value = held.values[values[static_cast<uint32_t>(pairs[end])]];
        put_varint(payload, value.size());
        payload.append(value);
      }
      emit(held.keys[order[rank]], end - i);
      i = end;
    }
    return;
  }
  // Entries placed by key rank, each key's in claim order (a counting pass).
  std::vector<uint32_t> start(order.size() + 1, 0);
  // A counting sort. For key_of [0,1,0] where key 1 sorts first: start[1]=0 and start[0]=1, placed
  // becomes [1,0,2], and start ends as start[1]=1, start[0]=3. A key's entries keep their claim
  // order.
  for (uint32_t k : held.key_of) ++start[k + 1];
  {
    std::vector<uint32_t> sizes(start.begin() + 1, start.end());
    uint32_t at = 0;
    for (uint32_t k : order) {
      start[k] = at;
      at += sizes[k];
    }
  }
  std::vector<uint32_t> placed(n);
  for (size_t i = 0; i < n; ++i) placed[start[held.key_of[i]]++] = static_cast<uint32_t>(i);
  // start[k] is now the end of key k's entries.
  size_t from = 0;
  for (uint32_t k : order) {
    const size_t end = start[k];
    if (op == EntryOp::ConfCount) {
      // The key's confidences as raw doubles in host byte order, which is how `merge` reads them
      // back.
      for (size_t j = from; j < end; ++j)
        payload.append(reinterpret_cast<const char*>(&held.confs[placed[j]]), sizeof(double));
    } else {
      // Each offset is written as its difference from the previous entry of the same key, the
      // first from zero.
      uint32_t before = 0;
      for (size_t j = from; j < end; ++j) {
        const uint32_t offset = held.value_of[placed[j]];
        put_varint(payload, offset - before);
        before = offset;
      }
    }
    emit(held.keys[k], end - from);
    from = end;
  }
}

template <class Work>
void SortedRuns::each_kind(Work&& work) {
  // Kinds are handed out through the shared counter. With two or more threads, one helper thread
  // works beside this one; the jthread joins when its scope ends, before `thrown` is looked at. A
  // throw stops further kinds from being taken.
  std::atomic<size_t> next = 0;
  std::exception_ptr thrown;
  auto run = [&] {
    try {
      for (size_t kind; (kind = next.fetch_add(1)) < kKinds;) work(kind);
    } catch (...) {
      next = kKinds;
      thrown = std::current_exception();
    }
  };
  if (threads_ >= 2) {
    std::jthread helper(run);
    run();
  } else {
    run();
  }
  if (thrown) std::rethrow_exception(thrown);
}

Result<void> SortedRuns::spill() {
  if (spill_dir_.empty()) {
    std::string pattern = spill_parent_ + "/load-spill-XXXXXX";
    if (!::mkdtemp(pattern.data())) return spill_failure("cannot make a spill directory in", spill_parent_);
    spill_dir_ = pattern;
  }
  // One slot per kind, since kinds run on two threads; the first failure in kind order is
  // returned.
  std::array<std::optional<ZorletError>, kKinds> failures;
  each_kind([&](size_t kind) {
    // A kind with nothing held gets no file for this run, and `merge` skips missing files.
    if (held_[kind]->empty()) return;
    const std::string path = spill_dir_ + "/run" + std::to_string(spills_) + "." + std::to_string(kind);
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) {
      failures[kind] = spill_failure("cannot create", path).error();
      return;
    }
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
    bool ok = true;
    encode(kind, [&](std::string_view bytes) { ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(); });
    ok = std::fclose(f) == 0 && ok;
    if (!ok) failures[kind] = spill_failure("cannot write", path).error();
  });
  for (auto& failure : failures)
    if (failure) return std::unexpected(std::move(*failure));
  // On failure the held entries stay and `spills_` does not move, so `merge` never reads files of
  // a failed run.
  ++spills_;
  for (auto& held : held_) held->clear();
  return {};
}

void SortedRuns::seal() {
  // Encodes every kind into memory as the last run, which `merge` numbers `spills_`, then frees
  // each held set and the shared blocks.
  each_kind([&](size_t kind) {
    encode(kind, [&](std::string_view bytes) { sealed_[kind].append(bytes); });
    held_[kind].reset();
  });
  blocks_.release();
}

Result<void> SortedRuns::merge(ClaimEntry kind_of, TableAppender& out) {
  const size_t kind = static_cast<size_t>(kind_of);
  const EntryOp op = kClaimEntries[kind].op;
  std::vector<std::unique_ptr<MappedRun>> files;
  std::vector<RunCursor> cursors;
  for (uint64_t r = 0; r < spills_; ++r) {
    const std::string path = spill_dir_ + "/run" + std::to_string(r) + "." + std::to_string(kind);
    if (!std::filesystem::exists(path)) continue;  // no entry of this kind in that run
    auto& file = files.emplace_back(std::make_unique<MappedRun>());
    if (auto opened = file->open(path); !opened) return opened;
    cursors.emplace_back().rest = file->bytes();
    cursors.back().run = static_cast<size_t>(r);
  }
  cursors.emplace_back().rest = sealed_[kind];
  cursors.back().run = static_cast<size_t>(spills_);
  bool damaged = false;
  std::vector<RunCursor*> heap;
  for (RunCursor& c : cursors)
    if (c.next(damaged)) heap.push_back(&c);
  std::make_heap(heap.begin(), heap.end(), after);
  std::vector<std::string_view> values;  // entity-valued: the key's values of every run
  while (!heap.empty() && !damaged) {
    // A view into the runs, which stay in place while the cursors move on.
    const std::string_view key = heap.front()->key;
    // One key's records from every run fold into one output: counts are summed, confidences are
    // summed along with their count, entity values are gathered, and seqs are written out as they
    // are read.
    codec::ConfCounter total;
    values.clear();
    size_t records = 0;
    Result<void> put;
    // Every run's record of this key, in run order.
    while (!heap.empty() && heap.front()->key == key && !damaged && put) {
      std::pop_heap(heap.begin(), heap.end(), after);
      RunCursor* c = heap.back();
      ++records;
      std::string_view payload = c->payload;
      total.count += c->n;
      if (op == EntryOp::ConfCount) {
        if (payload.size() != c->n * sizeof(double)) damaged = true;
        for (size_t i = 0; i + sizeof(double) <= payload.size(); i += sizeof(double)) {
          double x;
          std::memcpy(&x, payload.data() + i, sizeof x);
          total.sum += x;
        }
      } else if (op == EntryOp::PutUnique) {
        // These views point into the mapped runs or the sealed string, which stay in place until
        // this function returns.
        for (uint64_t i = 0, size = 0; i < c->n && !damaged; ++i) {
          if (!get_varint(payload, size) || size > payload.size()) damaged = true;
          else values.push_back(payload.substr(0, size)), payload.remove_prefix(size);
        }
      } else if (op != EntryOp::Count) {
        uint64_t offset = 0, delta = 0;
        for (uint64_t i = 0; i < c->n && put; ++i) {
          if (!get_varint(payload, delta)) {
            damaged = true;
            break;
          }
          offset += delta;
          // Each seq is written at once, so a key's seqs come out in run order and, within a run,
          // in claim order.
          put = out.append(key, codec::view(codec::seq_key(first_seq_ + offset)));
        }
      }
      if (c->next(damaged)) std::push_heap(heap.begin(), heap.end(), after);
      else heap.pop_back();
    }
    if (!put) return put;
    if (op == EntryOp::Count) put = out.append(key, codec::view(codec::encode_count(total.count)));
    else if (op == EntryOp::ConfCount) put = out.append(key, codec::view(codec::encode_conf(total)));
    else if (op == EntryOp::PutUnique) {
      // One record's values are already sorted and distinct from `encode`, so only values from
      // several runs are sorted and deduplicated.
      if (records > 1) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
      }
      for (size_t i = 0; i < values.size() && put; ++i) put = out.append(key, values[i]);
    }
    if (!put) return put;
  }
  // On damage the sealed string is kept and nothing is committed.
  if (damaged) return fail("load spill", std::string("a run of ") + kDatabases[kClaimEntries[kind].db].name + " is damaged");
  // Once its kind is merged, the sealed string is freed, capacity too.
  std::string().swap(sealed_[kind]);
  return out.commit();
}

}  // namespace zorlet_store::backend::lmdb
