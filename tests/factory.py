"""Claims as users write them: plain dicts with the keys of the claim dicts lookups return.

`as_object` gives the same claim in attribute form (nested objects read attribute by
attribute), for the tests of that reader."""
from __future__ import annotations

from types import SimpleNamespace
from typing import Any, Optional

from zorlet_core_predicates import CAUSAL


def entity(id: str, entity_type: str = "gene", display_name: Any = "", external_ids: Any = None) -> dict:
    return {"id": id, "entity_type": entity_type, "display_name": display_name, "external_ids": external_ids}


def predicate(id: str, predicate_type: Any = "relation") -> dict:
    return {"id": id, "predicate_type": predicate_type}


_EMPTY: Any = object()  # an empty list or dict, made fresh per call


def provenance(source_type: Any = "paper", source_id: Any = "pmid:1", method: Any = None, chain: Any = _EMPTY,
               model_version: Any = None, organization: Any = None, project: Any = None, agent_id: Any = None,
               source_version: Any = None, labels: Any = _EMPTY) -> dict:
    return {"source_type": source_type, "source_id": source_id, "method": method,
            "chain": [] if chain is _EMPTY else chain, "model_version": model_version,
            "organization": organization, "project": project, "agent_id": agent_id,
            "source_version": source_version, "labels": {} if labels is _EMPTY else labels}


def payload(schema_ref: Any, data: Any) -> dict:
    return {"schema_ref": schema_ref, "data": data}


def make_claim(claim_id: str, subject: str = "a", predicate_id: str = "relates_to", obj: str = "b", *,
               content_id: Optional[str] = None, confidence: float = 0.9, timestamp: int = 1000,
               source_id: str = "pmid:1", source_type: str = "paper", predicate_type: Optional[str] = None,
               subject_type: str = "gene", object_type: str = "gene", namespace: str = "",
               status: str = "active", project: Optional[str] = None, chain=None, payload=None,
               expires_at: int = 0) -> dict:
    """A claim with sensible defaults; keyword arguments override single fields."""
    return {
        "claim_id": claim_id,
        "content_id": content_id if content_id is not None else f"cnt-{subject}-{predicate_id}-{obj}",
        "subject": entity(subject, subject_type),
        "predicate": predicate(predicate_id, predicate_type or ("causal" if predicate_id in CAUSAL else "relation")),
        "object": entity(obj, object_type),
        "confidence": confidence,
        "timestamp": timestamp,
        "provenance": provenance(source_type=source_type, source_id=source_id, project=project,
                                 chain=list(chain or [])),
        "payload": payload,
        "status": status,
        "namespace": namespace,
        "expires_at": expires_at,
    }


def replace(claim: Any, **changes: Any) -> Any:
    """A copy of a claim, dict or attribute form, with some top-level fields changed."""
    if isinstance(claim, dict):
        return {**claim, **changes}
    return SimpleNamespace(**{**vars(claim), **changes})


def as_object(claim: dict) -> SimpleNamespace:
    """The claim in attribute form: the nested mappings become objects and the status an
    object whose `value` is its name; maps (external ids, labels) and payload data stay as given."""
    fields = dict(claim)
    for key in ("subject", "predicate", "object", "provenance", "payload"):
        if isinstance(fields.get(key), dict):
            fields[key] = SimpleNamespace(**fields[key])
    if isinstance(fields.get("status"), str):
        fields["status"] = SimpleNamespace(value=fields["status"])
    return SimpleNamespace(**fields)
