// The method tables of the class, one per method group, each ended by
// end_of_methods(). The class joins them when the module is imported.
#pragma once

#include <Python.h>

#include "method.h"

namespace zorlet_py {

extern const MethodDef kLifecycleMethods[];    // lifecycle.cpp: makers, close, context manager
extern const MethodDef kClaimMethods[];        // claims.cpp: claim writes, lookups, view settings
extern const MethodDef kStatusMethods[];       // status.cpp: status changes, purge, aliases
extern const MethodDef kEntityMethods[];       // entities.cpp: entity writes, lookups, bulk ingestion
extern const MethodDef kGraphMethods[];        // graph.cpp: graph queries, prediction, centrality
extern const MethodDef kAnalyticsMethods[];    // analytics.cpp: counts, contradictions, gaps, stats
extern const MethodDef kMaintenanceMethods[];  // maintenance.cpp: compaction, readers, rebuilds, merge
extern const MethodDef kRegistryMethods[];     // registry.cpp: vocabularies, constraints, schemas
extern const MethodDef kStubMethods[];         // stubs.cpp: accepted for compatibility, do nothing
extern const MethodDef kArrowMethods[];        // arrow_out.cpp, arrow_in.cpp: Arrow streams out and in

// The joined PyMethodDef table with generated docstrings; nullptr with an
// error set if an entry is malformed.
PyMethodDef* build_method_table();

}  // namespace zorlet_py
