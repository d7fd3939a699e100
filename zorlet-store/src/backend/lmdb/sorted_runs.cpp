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

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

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

// Eight bytes of `bytes` from `at` as one big-endian number, zero-padded.
uint64_t word_at(std::string_view bytes, size_t at) {
  unsigned char b[8] = {};
  if (at < bytes.size()) std::memcpy(b, bytes.data() + at, std::min<size_t>(8, bytes.size() - at));
  uint64_t h = 0;
  for (unsigned char c : b) h = h << 8 | c;
  return h;
}

// An item as the sort sees it: the first 16 bytes of its key and the first 8
// of its value as numbers, so that most comparisons never touch the bytes
// (keys of one database share long prefixes, and the values of one key are
// mostly 8-byte sequence numbers).
struct SortRef {
  uint64_t k0, k1, v0;
  uint32_t key_size, value_size;
  uint32_t at;
};

// Byte order of (key, value): the order of LMDB's default comparison.
int compare_refs(const SortRef& a, const SortRef& b, std::string_view ak, std::string_view av, std::string_view bk,
                 std::string_view bv) {
  if (a.k0 != b.k0) return a.k0 < b.k0 ? -1 : 1;
  if (a.k1 != b.k1) return a.k1 < b.k1 ? -1 : 1;
  if (a.key_size != b.key_size || a.key_size > 16)
    if (int c = ak.compare(bk); c != 0) return c;
  if (a.v0 != b.v0) return a.v0 < b.v0 ? -1 : 1;
  if (a.value_size != b.value_size || a.value_size > 8)
    if (int c = av.compare(bv); c != 0) return c;
  return 0;
}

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
  std::string_view rest;
  size_t run = 0;  // runs are numbered in the order they were made
  std::string_view key, value, confs;
  uint64_t n = 0;
  bool conf = false;

  // Reads the next record; false at the end of the run.
  bool next(bool& damaged) {
    if (rest.empty()) return false;
    uint64_t size = 0;
    if (!get_varint(rest, size) || size > rest.size()) return (damaged = true, false);
    key = rest.substr(0, size);
    rest.remove_prefix(size);
    if (!get_varint(rest, size) || size > rest.size()) return (damaged = true, false);
    value = rest.substr(0, size);
    rest.remove_prefix(size);
    if (!get_varint(rest, n)) return (damaged = true, false);
    if (conf) {
      if (n > rest.size() / 8) return (damaged = true, false);
      confs = rest.substr(0, n * 8);
      rest.remove_prefix(n * 8);
    }
    return true;
  }
};

// Heap order: the smallest (key, value) on top, ties by run.
bool after(const RunCursor* a, const RunCursor* b) {
  if (int c = a->key.compare(b->key); c != 0) return c > 0;
  if (int c = a->value.compare(b->value); c != 0) return c > 0;
  return a->run > b->run;
}

}  // namespace

SortedRuns::SortedRuns(std::string spill_parent, uint64_t budget, unsigned threads)
    : spill_parent_(std::move(spill_parent)),
      budget_(budget),
      threads_(threads),
      arena_(std::make_unique<ChunkArena>(blocks_)) {}

SortedRuns::~SortedRuns() {
  for (auto& items : items_) items = {};
  arena_.reset();
  if (!spill_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(spill_dir_, ignored);
  }
}

void SortedRuns::add(ClaimEntry kind, std::string_view key, std::string_view value, double confidence) {
  if (entry_of(kind).op == EntryOp::Count) {
    auto& counts = counts_[static_cast<size_t>(kind)];
    if (auto it = counts.find(key); it != counts.end()) {
      ++it->second;
    } else {
      counts.emplace(key, 1);
      held_ += key.size() + 64;  // the node and its share of the buckets
    }
    return;
  }
  std::vector<Item>& items = items_[static_cast<size_t>(kind)];
  if (items.size() == items.capacity()) held_ += std::max<size_t>(items.capacity(), 1024) * sizeof(Item);
  char* bytes = static_cast<char*>(arena_->resource()->allocate(std::max<size_t>(key.size() + value.size(), 1), 1));
  std::memcpy(bytes, key.data(), key.size());
  if (!value.empty()) std::memcpy(bytes + key.size(), value.data(), value.size());
  items.push_back({bytes, static_cast<uint32_t>(key.size()), static_cast<uint32_t>(value.size()), confidence});
  held_ += key.size() + value.size();
}

void SortedRuns::reset_memory() {
  for (auto& items : items_) items.clear();  // the lists keep their capacity for the next run
  for (auto& counts : counts_) counts.clear();
  arena_ = std::make_unique<ChunkArena>(blocks_);
  held_ = 0;
  for (const auto& items : items_) held_ += items.capacity() * sizeof(Item);
}

template <class Out>
void SortedRuns::encode(size_t kind, Out&& out) {
  std::string record;
  if (kClaimEntries[kind].op == EntryOp::Count) {
    std::vector<const std::pair<const std::string, uint64_t>*> sorted;
    sorted.reserve(counts_[kind].size());
    for (const auto& entry : counts_[kind]) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : sorted) {
      record.clear();
      put_varint(record, entry->first.size());
      record.append(entry->first);
      put_varint(record, 0);
      put_varint(record, entry->second);
      out(std::string_view(record));
    }
    return;
  }
  const std::vector<Item>& items = items_[kind];
  const bool conf = kClaimEntries[kind].op == EntryOp::ConfCount;
  std::vector<SortRef> order(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    order[i] = {word_at(it.key(), 0), word_at(it.key(), 8), word_at(it.value(), 0), it.key_size, it.value_size,
                static_cast<uint32_t>(i)};
  }
  const auto cmp = [&](const SortRef& a, const SortRef& b) {
    return compare_refs(a, b, items[a.at].key(), items[a.at].value(), items[b.at].key(), items[b.at].value());
  };
  std::sort(order.begin(), order.end(), [&](const SortRef& a, const SortRef& b) {
    const int c = cmp(a, b);
    return c != 0 ? c < 0 : a.at < b.at;
  });
  for (size_t i = 0; i < order.size();) {
    const Item& first = items[order[i].at];
    size_t end = i + 1;
    while (end < order.size() && cmp(order[i], order[end]) == 0) ++end;
    record.clear();
    put_varint(record, first.key_size);
    record.append(first.key());
    put_varint(record, first.value_size);
    record.append(first.value());
    put_varint(record, end - i);
    if (conf)
      for (size_t j = i; j < end; ++j)
        record.append(reinterpret_cast<const char*>(&items[order[j].at].confidence), sizeof(double));
    out(std::string_view(record));
    i = end;
  }
}

template <class Work>
void SortedRuns::each_kind(Work&& work) {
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
  std::array<std::optional<ZorletError>, kKinds> failures;
  each_kind([&](size_t kind) {
    if (items_[kind].empty() && counts_[kind].empty()) return;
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
  ++spills_;
  reset_memory();
  return {};
}

void SortedRuns::seal() {
  each_kind([&](size_t kind) {
    encode(kind, [&](std::string_view bytes) { sealed_[kind].append(bytes); });
    items_[kind] = {};
    counts_[kind] = {};
  });
  arena_ = std::make_unique<ChunkArena>(blocks_);
  blocks_.release();
  held_ = 0;
}

Result<void> SortedRuns::merge(ClaimEntry kind_of, TableAppender& out) {
  const size_t kind = static_cast<size_t>(kind_of);
  const EntryOp op = kClaimEntries[kind].op;
  const bool conf = op == EntryOp::ConfCount;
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
  for (RunCursor& c : cursors) {
    c.conf = conf;
    if (c.next(damaged)) heap.push_back(&c);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty() && !damaged) {
    // Views into the runs, which stay in place while the cursors move on.
    const std::string_view key = heap.front()->key, value = heap.front()->value;
    codec::ConfCounter total;
    // Every run's record of this (key, value), in run order.
    while (!heap.empty() && heap.front()->key == key && heap.front()->value == value) {
      std::pop_heap(heap.begin(), heap.end(), after);
      RunCursor* c = heap.back();
      total.count += c->n;
      for (size_t i = 0; i < c->confs.size(); i += sizeof(double)) {
        double x;
        std::memcpy(&x, c->confs.data() + i, sizeof x);
        total.sum += x;
      }
      if (c->next(damaged)) std::push_heap(heap.begin(), heap.end(), after);
      else heap.pop_back();
    }
    Result<void> put;
    if (op == EntryOp::Count) put = out.append(key, codec::view(codec::encode_count(total.count)));
    else if (conf) put = out.append(key, codec::view(codec::encode_conf(total)));
    else put = out.append(key, value);
    if (!put) return put;
  }
  if (damaged) return fail("load spill", std::string("a run of ") + kDatabases[kClaimEntries[kind].db].name + " is damaged");
  std::string().swap(sealed_[kind]);
  return out.commit();
}

}  // namespace zorlet_store::backend::lmdb
