#include <gtest/gtest.h>

#include "zorlet_core/errors.h"

using zorlet_core::errors::ZorletError;

TEST(Errors, DisplayTexts) {
  EXPECT_EQ(ZorletError::read_only().display(), "ReadOnlyError: store is read-only");
  EXPECT_EQ(ZorletError::provenance("").display(), "ProvenanceError: ");
  EXPECT_EQ(ZorletError::validation("Unknown claim status: tomb").display(),
            "ValidationError: Unknown claim status: tomb");
  auto inner = ZorletError::provenance("put", "MDB_BAD_VALSIZE");
  EXPECT_EQ(ZorletError::wrap("increment entity_type_counts", inner).display(),
            "ProvenanceError: increment entity_type_counts: ProvenanceError: put: MDB_BAD_VALSIZE");
}

// A storage failure keeps the return code of its step, through a wrap and a
// copy, so a caller decides on the code and never on the text.
TEST(Errors, StorageFailuresCarryTheirCode) {
  auto full = ZorletError::storage("put claims", "MDB_MAP_FULL: Environment mapsize limit reached", -30792);
  EXPECT_EQ(full.display(), "ProvenanceError: put claims: MDB_MAP_FULL: Environment mapsize limit reached");
  EXPECT_EQ(full.code(), -30792);
  EXPECT_EQ(ZorletError::wrap("commit", full).code(), -30792);
  EXPECT_EQ(ZorletError::provenance("put claims", "MDB_MAP_FULL: Environment mapsize limit reached").code(), 0);
}

// The step is kept apart from the text it starts; a wrap names the outer
// step, a failure made without one has none. The kind's name is the start of
// the display text.
TEST(Errors, ContextAndKindNameFollowTheText) {
  auto full = ZorletError::storage("put claims", "MDB_MAP_FULL: Environment mapsize limit reached", -30792);
  EXPECT_EQ(full.context(), "put claims");
  ZorletError copied = ZorletError::wrap("commit", full);
  EXPECT_EQ(copied.context(), "commit");
  EXPECT_EQ(ZorletError::provenance("merge_from is only supported on LMDB backends").context(), "");
  EXPECT_EQ(ZorletError::read_only().context(), "");
  EXPECT_EQ(ZorletError::not_found("database not found: x", 2).context(), "");
  for (const ZorletError& e : {full, copied, ZorletError::read_only(), ZorletError::validation("v"),
                               ZorletError::not_found("database not found: x", 2)})
    EXPECT_TRUE(e.display().starts_with(std::string(e.kind_name()) + ": ")) << e.display();
  EXPECT_EQ(ZorletError::read_only().kind_name(), "ReadOnlyError");
  EXPECT_EQ(ZorletError::not_found("database not found: x", 2).kind_name(), "ProvenanceError");
}
