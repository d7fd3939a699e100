// The small records and plain values: summaries, entities, alias groups,
// metadata, counters and keys. Their byte grammar is in codec.h; the claim
// record has files of its own (claim_record.h, claim_zstd.h).
#include <bit>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "backend/lmdb/codec.h"
#include "backend/lmdb/record_io.h"

namespace zorlet_store::backend::lmdb::codec {

// Reads a count and then that many strings into `out`, replacing what it held. `r.count` is given
// kMinString as the least size of one element before anything is reserved. It returns false at the
// first failed string, with `out` holding those read so far plus the one emplaced for the failure;
// the reader keeps the error.
bool io::get_list(Reader& r, std::vector<std::string>& out) {
  uint64_t n;
  if (!r.count(n, kMinString)) return false;
  out.clear();
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i)
    if (!r.str(out.emplace_back())) return false;
  return true;
}

// ---------------------------------------------------------------- summaries

ClaimSummary summary_of(const Claim& c) {
  // Flattens the claim's nested subject, object, predicate and provenance into the summary's nine
  // fields.
  return {c.claim_id,         c.ns,        c.subject.id,           c.subject.entity_type, c.object.id,
          c.object.entity_type, c.predicate.id, c.provenance.source_id, c.confidence};
}

namespace {

// The one field order of a summary record: eight strings, then the confidence. Templated on the
// output so the same sequence drives `encode_with` and both the `Sizer` and `Writer` of
// `append_summary`; `decode_summary` and `view_summary` read in this order and must change with
// it.
template <class Out, class Fields>
void put_summary(Out& o, const Fields& s) {
  o.str(s.claim_id);
  o.str(s.ns);
  o.str(s.subject_id);
  o.str(s.subject_type);
  o.str(s.object_id);
  o.str(s.object_type);
  o.str(s.predicate_id);
  o.str(s.source_id);
  o.f64(s.confidence);
}

template <class Fields>
std::string encode_summary_of(const Fields& s) {
  return io::encode_with([&](auto& o) { put_summary(o, s); });
}

}  // namespace

std::string encode_summary(const ClaimSummary& s) { return encode_summary_of(s); }
std::string encode_summary(const CounterFields& f) { return encode_summary_of(f); }

// Stops at the first field that fails and returns the reader's error; bytes after the confidence
// are not checked.
Decoded<ClaimSummary> decode_summary(std::string_view bytes) {
  io::Reader r(bytes);
  ClaimSummary s;
  if (!(r.str(s.claim_id) && r.str(s.ns) && r.str(s.subject_id) && r.str(s.subject_type) && r.str(s.object_id) &&
        r.str(s.object_type) && r.str(s.predicate_id) && r.str(s.source_id) && r.f64(s.confidence)))
    return std::unexpected(r.take_error());
  return s;
}

// Copies nothing: the views in `out` point into `bytes` and are valid only while those are. A
// failure returns a bare false, with the earlier fields already overwritten.
bool view_summary(std::string_view bytes, backend::ClaimView& out) {
  io::Reader r(bytes);
  return r.view(out.claim_id) && r.view(out.ns) && r.view(out.subject.id) && r.view(out.subject.entity_type) &&
         r.view(out.object.id) && r.view(out.object.entity_type) && r.view(out.predicate_id) &&
         r.view(out.source_id) && r.f64(out.confidence);
}

// ---------------------------------------------------------------- entities

std::string encode_entity(const EntityData& e) {
  return io::encode_with([&](auto& o) {
    o.str(e.id);
    o.str(e.entity_type);
    o.str(e.display_name);
    io::put_string_map(o, e.external_ids);
    o.i64(e.created_at);
  });
}

Decoded<EntityData> decode_entity(std::string_view bytes) {
  io::Reader r(bytes);
  EntityData e;
  if (!(r.str(e.id) && r.str(e.entity_type) && r.str(e.display_name) && io::get_string_map(r, e.external_ids) &&
        r.i64(e.created_at)))
    return std::unexpected(r.take_error());
  return e;
}

// ---------------------------------------------------------------- alias groups

std::string encode_aliases(const union_find::UnionFind& uf) {
  return io::encode_with([&](auto& o) {
    io::put_string_map(o, uf.parent);
    o.u64(uf.rank.size());
    for (const auto& [id, rank] : uf.rank) {
      o.str(id);
      o.u64(rank);
    }
    o.u64(uf.groups.size());
    for (const auto& [root, members] : uf.groups) {
      o.str(root);
      o.u64(members.size());
      for (const auto& m : members) o.str(m);
    }
  });
}

namespace {

// A parent chain that loops would make every later `find` spin forever, so a
// blob whose `parent` map holds a cycle is refused like any other damage.
// A self-parent entry ends a chain (find stops there) and is not a cycle.
std::optional<std::string> parent_cycle(const std::unordered_map<std::string, std::string>& parent) {
  // kOnPath marks an id on the chain being walked now; kDone marks one whose chain is known to
  // end, so later walks stop there and each id is walked once.
  enum : uint8_t { kOnPath = 1, kDone = 2 };
  std::unordered_map<std::string_view, uint8_t> state;
  state.reserve(parent.size());
  std::vector<std::string_view> path;
  for (const auto& [start, _] : parent) {
    std::string_view cur = start;
    path.clear();
    for (;;) {
      // For {a→b, b→a}, starting at a puts a and b on the path, then meets a still kOnPath and
      // returns it. For {a→b, b→b}, b's self-parent ends the walk and both become kDone.
      auto [it, fresh] = state.try_emplace(cur, kOnPath);
      if (!fresh) {
        if (it->second == kOnPath) return std::string(cur);
        break;
      }
      path.push_back(cur);
      auto next = parent.find(std::string(cur));
      if (next == parent.end() || next->second == cur) break;
      cur = next->second;
    }
    for (auto id : path) state[id] = kDone;
  }
  return std::nullopt;
}

}  // namespace

Decoded<union_find::UnionFind> decode_aliases(std::string_view bytes) {
  io::Reader r(bytes);
  union_find::UnionFind uf;
  uint64_t n;
  // Each count is checked by `r.count` against the least size given for one entry before any
  // reserve.
  if (!r.count(n, io::kMinStringPair)) return std::unexpected(r.take_error());
  uf.parent.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::string k, v;
    if (!r.str(k) || !r.str(v)) return std::unexpected(r.take_error());
    // A key repeated in the blob keeps its last value, here and in the later sections.
    uf.parent.insert_or_assign(std::move(k), std::move(v));
  }
  if (!r.count(n, io::kMinStringPair)) return std::unexpected(r.take_error());
  uf.rank.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::string id;
    uint64_t rank;
    if (!r.str(id) || !r.u64(rank)) return std::unexpected(r.take_error());
    uf.rank.insert_or_assign(std::move(id), rank);
  }
  if (!r.count(n, io::kMinStringPair)) return std::unexpected(r.take_error());
  uf.groups.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::string root;
    uint64_t members;
    if (!r.str(root) || !r.count(members, io::kMinString)) return std::unexpected(r.take_error());
    union_find::StringSet set;
    set.reserve(members);
    for (uint64_t j = 0; j < members; ++j) {
      std::string m;
      if (!r.str(m)) return std::unexpected(r.take_error());
      set.insert(std::move(m));
    }
    uf.groups.insert_or_assign(std::move(root), std::move(set));
  }
  // The cycle check runs only after all three sections read cleanly.
  if (auto id = parent_cycle(uf.parent)) return std::unexpected("alias parent chain loops through '" + *id + "'");
  return uf;
}

// ---------------------------------------------------------------- metadata

std::string encode_metadata(const metadata::MetadataStore& m) {
  return io::encode_with([&](auto& o) {
    o.u64(m.vocabularies.size());
    for (const auto& [ns, v] : m.vocabularies) {
      o.str(ns);
      io::put_list(o, v.entity_types);
      io::put_list(o, v.predicate_types);
      io::put_list(o, v.source_types);
    }
    io::put_string_map(o, m.predicate_constraints);
    io::put_string_map(o, m.payload_schemas);
  });
}

Decoded<metadata::MetadataStore> decode_metadata(std::string_view bytes) {
  io::Reader r(bytes);
  metadata::MetadataStore m;
  uint64_t n;
  // A vocabulary entry is at least its key and three list counts.
  if (!r.count(n, io::kMinString * 4)) return std::unexpected(r.take_error());
  for (uint64_t i = 0; i < n; ++i) {
    std::string ns;
    metadata::Vocabulary v;
    // A namespace, then its entity, predicate and source type lists; a repeated namespace keeps
    // the last vocabulary read.
    if (!(r.str(ns) && io::get_list(r, v.entity_types) && io::get_list(r, v.predicate_types) && io::get_list(r, v.source_types)))
      return std::unexpected(r.take_error());
    m.vocabularies.insert_or_assign(std::move(ns), std::move(v));
  }
  if (!io::get_string_map(r, m.predicate_constraints) || !io::get_string_map(r, m.payload_schemas))
    return std::unexpected(r.take_error());
  return m;
}

// ---------------------------------------------------------------- plain values

std::array<char, 8> seq_key(uint64_t seq) {
  // Big-endian, so the keys' byte order is the numbers' order: 258 becomes 00 00 00 00 00 00 01 02
  // and sorts after 257's ...01 01.
  std::array<char, 8> out;
  for (int i = 7; i >= 0; --i, seq >>= 8) out[i] = static_cast<char>(seq & 0xff);
  return out;
}

// Only the first eight bytes are read: shorter input gives nullopt and anything past them is
// ignored.
std::optional<uint64_t> read_seq(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
  return v;
}

// The cast keeps the order among nonnegative timestamps; a negative one becomes a value above them
// all.
std::array<char, 8> timestamp_key(int64_t ts) { return seq_key(static_cast<uint64_t>(ts)); }
std::array<char, 8> encode_count(uint64_t c) { return seq_key(c); }
std::optional<uint64_t> decode_count(std::string_view b) { return read_seq(b); }

// Sixteen bytes: the count, then the sum's bit pattern, so the double comes back exact; both are
// little-endian.
std::array<char, 16> encode_conf(const ConfCounter& c) {
  std::array<char, 16> out;
  uint64_t count = io::to_le(c.count);
  uint64_t sum = io::to_le(std::bit_cast<uint64_t>(c.sum));
  std::memcpy(out.data(), &count, 8);
  std::memcpy(out.data() + 8, &sum, 8);
  return out;
}

std::optional<ConfCounter> decode_conf(std::string_view b) {
  if (b.size() < 16) return std::nullopt;
  uint64_t count, sum;
  std::memcpy(&count, b.data(), 8);
  std::memcpy(&sum, b.data() + 8, 8);
  // `to_le` turns the stored little-endian words back into host order, a byte swap being its own
  // inverse.
  return ConfCounter{io::to_le(count), std::bit_cast<double>(io::to_le(sum))};
}

std::array<char, 8> encode_u64_le(uint64_t v) {
  std::array<char, 8> out;
  v = io::to_le(v);
  std::memcpy(out.data(), &v, 8);
  return out;
}

std::array<char, 4> encode_u32_le(uint32_t v) {
  std::array<char, 4> out;
  v = io::to_le(v);
  std::memcpy(out.data(), &v, 4);
  return out;
}

std::string composite(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a).push_back(kSep);
  out.append(b);
  return out;
}

std::string composite(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + 2);
  out.append(a).push_back(kSep);
  out.append(b).push_back(kSep);
  out.append(c);
  return out;
}

// ---------------------------------------------------------------- summaries, appended

size_t append_summary(std::string& out, const CounterFields& fields) {
  // Sizes the record with the same `put_summary` pass, grows `out` once and writes straight into
  // the new tail. Returns the bytes added; the record starts at the old end of `out`.
  io::Sizer sizer;
  put_summary(sizer, fields);
  const size_t at = out.size();
  out.resize(at + sizer.size());
  io::Writer w(out.data() + at);
  put_summary(w, fields);
  return sizer.size();
}

}  // namespace zorlet_store::backend::lmdb::codec
