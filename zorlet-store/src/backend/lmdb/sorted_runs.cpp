#include "backend/lmdb/sorted_runs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

uint64_t head_of(std::string_view key) {
  unsigned char b[8] = {};
  std::memcpy(b, key.data(), std::min<size_t>(8, key.size()));
  uint64_t h = 0;
  for (unsigned char c : b) h = h << 8 | c;
  return h;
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

SortedRuns::SortedRuns(std::string spill_parent, uint64_t budget)
    : spill_parent_(std::move(spill_parent)), budget_(budget), arena_(std::make_unique<ChunkArena>(blocks_)) {}

SortedRuns::~SortedRuns() {
  for (auto& items : items_) items = {};
  arena_.reset();
  if (!spill_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(spill_dir_, ignored);
  }
}

void SortedRuns::add(ClaimEntry kind, std::string_view key, std::string_view value, double confidence) {
  std::vector<Item>& items = items_[static_cast<size_t>(kind)];
  if (items.size() == items.capacity()) held_ += std::max<size_t>(items.capacity(), 1024) * sizeof(Item);
  items.push_back({arena_->copy(key), arena_->copy(value), confidence});
  held_ += key.size() + value.size();
}

void SortedRuns::reset_memory() {
  for (auto& items : items_) items.clear();  // the lists keep their capacity for the next run
  arena_ = std::make_unique<ChunkArena>(blocks_);
  held_ = 0;
  for (const auto& items : items_) held_ += items.capacity() * sizeof(Item);
}

template <class Out>
void SortedRuns::encode(size_t kind, Out&& out) {
  const std::vector<Item>& items = items_[kind];
  const bool conf = kClaimEntries[kind].op == EntryOp::ConfCount;
  struct Ref {
    uint64_t head;
    uint32_t at;
  };
  std::vector<Ref> order(items.size());
  for (size_t i = 0; i < items.size(); ++i) order[i] = {head_of(items[i].key), static_cast<uint32_t>(i)};
  std::sort(order.begin(), order.end(), [&](const Ref& a, const Ref& b) {
    if (a.head != b.head) return a.head < b.head;
    const Item &x = items[a.at], &y = items[b.at];
    if (int c = x.key.compare(y.key); c != 0) return c < 0;
    if (int c = x.value.compare(y.value); c != 0) return c < 0;
    return a.at < b.at;
  });
  std::string record;
  for (size_t i = 0; i < order.size();) {
    const Item& first = items[order[i].at];
    size_t end = i + 1;
    while (end < order.size() && items[order[end].at].key == first.key && items[order[end].at].value == first.value)
      ++end;
    record.clear();
    put_varint(record, first.key.size());
    record.append(first.key);
    put_varint(record, first.value.size());
    record.append(first.value);
    put_varint(record, end - i);
    if (conf)
      for (size_t j = i; j < end; ++j)
        record.append(reinterpret_cast<const char*>(&items[order[j].at].confidence), sizeof(double));
    out(std::string_view(record));
    i = end;
  }
}

Result<void> SortedRuns::spill() {
  if (spill_dir_.empty()) {
    std::string pattern = spill_parent_ + "/load-spill-XXXXXX";
    if (!::mkdtemp(pattern.data())) return spill_failure("cannot make a spill directory in", spill_parent_);
    spill_dir_ = pattern;
  }
  for (size_t kind = 0; kind < kKinds; ++kind) {
    if (items_[kind].empty()) continue;
    const std::string path = spill_dir_ + "/run" + std::to_string(spills_) + "." + std::to_string(kind);
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) return spill_failure("cannot create", path);
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
    bool ok = true;
    encode(kind, [&](std::string_view bytes) { ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(); });
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return spill_failure("cannot write", path);
  }
  ++spills_;
  reset_memory();
  return {};
}

void SortedRuns::seal() {
  for (size_t kind = 0; kind < kKinds; ++kind) {
    encode(kind, [&](std::string_view bytes) { sealed_[kind].append(bytes); });
    items_[kind] = {};
  }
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
