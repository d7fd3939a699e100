#!/usr/bin/env python3
"""The main job: build a persistent claim store in ./demo_store from a realistic,
deterministic set of claims extracted from (synthetic) papers, and print what it answers."""
import random
import shutil
import sys
import time
from pathlib import Path

from zorlet_native import NativeStore

STORE = Path(sys.argv[1] if len(sys.argv) > 1 else "demo_store")

GENES = ["TP53", "BRCA1", "EGFR", "KRAS", "MYC", "PTEN", "AKT1", "MTOR", "STAT3", "JAK2", "IL6", "TNF",
         "NFKB1", "VEGFA", "HIF1A", "CDKN2A", "ERBB2", "PIK3CA", "BCL2", "CASP3"]
DISEASES = ["breast cancer", "lung adenocarcinoma", "glioblastoma", "rheumatoid arthritis",
            "type 2 diabetes", "colorectal cancer", "psoriasis", "sepsis"]
CHEMICALS = ["gefitinib", "rapamycin", "metformin", "tofacitinib", "imatinib", "celecoxib", "bevacizumab"]
CAUSAL = ["activates", "inhibits", "upregulates", "downregulates", "causes", "prevents", "promotes",
          "suppresses", "regulates"]
OTHER = ["associated_with", "interacts_with", "treats", "targets", "expresses"]


def entity_table():
    table = {}
    for g in GENES + [f"ZNF{i}" for i in range(100, 700)]:
        table[g.lower()] = ("gene", g, '{"hgnc": "%s"}' % g)
    for d in DISEASES:
        table[d.replace(" ", "_")] = ("disease", d.title(), "{}")
    for c in CHEMICALS:
        table[c] = ("chemical", c.capitalize(), "")
    return table


def claim_rows(entities, n, rng):
    ids = list(entities)
    weights = [1.0 / (i + 1) ** 0.9 for i in range(len(ids))]
    rows = []
    t0 = 1_700_000_000
    for i in range(n):
        s, o = rng.choices(ids, weights, k=2)
        if s == o:
            continue
        p = rng.choice(CAUSAL if rng.random() < 0.6 else OTHER)
        rows.append((s, o, f"clm-{i:06d}", f"cnt-{s}-{p}-{o}", p, "causal" if p in CAUSAL else "relation",
                     round(rng.uniform(0.5, 0.99), 3), rng.choice(["paper", "database", "curation"]),
                     f"pmid:{31000000 + rng.randrange(400)}", None, None, None, None, None, t0 + i * 60, None))
    return rows


def main():
    rng = random.Random(7)
    shutil.rmtree(STORE, ignore_errors=True)
    entities = entity_table()
    rows = claim_rows(entities, 20000, rng)

    with NativeStore(str(STORE)) as store:
        started = time.perf_counter()
        loaded = store.insert_bulk(entities, rows, 1_700_000_000)
        took = time.perf_counter() - started
        print(f"Loaded {loaded} claims about {len(entities)} entities in {took:.2f}s into {STORE}/")

        # Single claims are plain dicts with the keys lookups return; keys left out take their
        # defaults. An alias, and a claim with payload data (`data` in, `data_json` out).
        store.insert_claims_batch([
            {"claim_id": "clm-alias-1", "content_id": "cnt-alias-1",
             "subject": {"id": "tp53", "entity_type": "gene", "display_name": "TP53"},
             "predicate": {"id": "same_as", "predicate_type": "alias"},
             "object": {"id": "p53", "entity_type": "gene", "display_name": "p53"},
             "confidence": 0.99, "timestamp": 1_800_000_000,
             "provenance": {"source_type": "database", "source_id": "hgnc:11998"}, "namespace": "bio"},
            {"claim_id": "clm-dose-1", "content_id": "cnt-gefitinib-inhibits-egfr",
             "subject": {"id": "gefitinib", "entity_type": "chemical", "display_name": "Gefitinib"},
             "predicate": {"id": "inhibits", "predicate_type": "causal"},
             "object": {"id": "egfr", "entity_type": "gene", "display_name": "EGFR"},
             "confidence": 0.97, "timestamp": 1_800_000_060,
             "provenance": {"source_type": "paper", "source_id": "pmid:32000001", "method": "curation",
                            "project": "oncology-kg"},
             "payload": {"schema_ref": "dose_response", "data": {"ic50_nM": 33, "cell_line": "A431"}},
             "namespace": "bio"},
        ])
        print(f"payload of clm-dose-1: {store.get_claim('clm-dose-1')['payload']}")
        print(f"Total claims: {store.count_claims()}")

        tp53 = store.claims_for("TP53", min_confidence=0.9)
        print(f"\nclaims_for('TP53', min_confidence=0.9): {len(tp53)} claims, e.g.")
        for c in tp53[:3]:
            print(f"  {c['subject']['display_name']} {c['predicate']['id']} {c['object']['display_name']}"
                  f" (conf {c['confidence']}, {c['provenance']['source_id']})")
        print(f"resolve('P53') -> {store.resolve('P53')!r}; alias group: {sorted(store.get_alias_group('p53'))}")

        print("\nsearch_entities('cancer'):", [e["name"] for e in store.search_entities("cancer", 3)])
        print("predicate_counts (top 5):",
              sorted(store.predicate_counts().items(), key=lambda kv: -kv[1])[:5])
        print("entity_source_counts('egfr')[:3]:", store.entity_source_counts("egfr")[:3])
        contra = store.find_contradictions("activates", "inhibits")[:3]
        print("find_contradictions(activates, inhibits)[:3]:", [(s, o, a, b) for s, o, a, b, _, _ in contra])

        preds = store.predict_causal("egfr", CAUSAL, {("activates", "activates"): "activates",
                                                      ("activates", "inhibits"): "inhibits"},
                                     {"activates": "inhibits", "inhibits": "activates"}, 10, 2, 100000)
        print("predict_causal('egfr')[:3]:", preds[:3])
        print("path_exists('gefitinib', 'sepsis', 2):", store.path_exists("gefitinib", "sepsis", 2))
        top = sorted(store.compute_betweenness_centrality().items(), key=lambda kv: -kv[1])[:3]
        print("betweenness (top 3):", [(k, round(v, 4)) for k, v in top])

        retracted = store.retract_source("pmid:31000001")
        print(f"\nretract_source('pmid:31000001') tombstoned {len(retracted)} claims; "
              f"visible claims for TP53 now {len(store.claims_for('TP53'))}")
        stats = store.stats()
        print("stats:", {k: stats[k] for k in ("total_claims", "entity_count", "entity_types")})
    print(f"\nStore closed; reopen it with NativeStore({str(STORE)!r}).")


if __name__ == "__main__":
    main()
