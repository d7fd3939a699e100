"""The examples' one claim helper: a claim is a plain dict with the keys of the claim dicts
that lookups return; keys left out (payload, status, namespace, labels, ...) take their defaults."""
from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:  # the claim types live in the type information only
    from zorlet_native import ClaimInput

CAUSAL = ("activates", "inhibits", "causes", "prevents", "upregulates", "downregulates")


def claim(cid: str, s: str, p: str, o: str, source: str = "pmid:1", conf: float = 0.8, ts: int = 0,
          stype: str = "gene", otype: str = "gene") -> ClaimInput:
    ptype = "alias" if p in ("same_as", "not_same_as") else ("causal" if p in CAUSAL else "relation")
    return {
        "claim_id": cid,
        "content_id": f"{s}|{p}|{o}",
        "subject": {"id": s, "entity_type": stype},
        "predicate": {"id": p, "predicate_type": ptype},
        "object": {"id": o, "entity_type": otype},
        "confidence": conf,
        "provenance": {"source_type": "paper", "source_id": source, "method": "nlp_extraction"},
        "timestamp": ts,
    }
