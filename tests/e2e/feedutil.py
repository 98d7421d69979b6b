"""Feed fixtures built independently of the program: Ed25519 keys and signatures from Python's
cryptography, canonical payload bytes from Python's json module."""
import base64
import datetime as dt
import hashlib
import json

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

EICAR_LIKE = b"pellor-tessel feed test literal"


def canonical(payload) -> bytes:
    return json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def ts(moment: dt.datetime) -> str:
    return moment.astimezone(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def now() -> dt.datetime:
    return dt.datetime.now(dt.timezone.utc).replace(microsecond=0)


def new_key() -> Ed25519PrivateKey:
    return Ed25519PrivateKey.generate()


def public_raw(key: Ed25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def key_record(key_id: str, key: Ed25519PrivateKey, status: str = "active", **window) -> dict:
    record = {"key_id": key_id, "algorithm": "ed25519", "status": status, "public_key": b64(public_raw(key))}
    record.update(window)
    return record


def keyring(*records) -> dict:
    return {"schema": "pellor.tessel.keyring.v1", "keys": list(records)}


def rule(rule_id: str, kind: str = "literal", value=None, severity: str = "high") -> dict:
    if value is None:
        value = b64(EICAR_LIKE) if kind == "literal" else hashlib.sha256(EICAR_LIKE).hexdigest()
    return {"id": rule_id, "name": f"Rule {rule_id}", "description": "test rule", "source": "tests",
            "kind": kind, "severity": severity, "value": value}


def payload(sequence: int = 1, rules=None, generated_at=None, expires_at=None) -> dict:
    generated = generated_at or now() - dt.timedelta(minutes=1)
    return {"schema": "pellor.tessel.rules.v1", "sequence": sequence,
            "generated_at": ts(generated) if isinstance(generated, dt.datetime) else generated,
            "expires_at": ts(expires_at or generated + dt.timedelta(days=30)),
            "rules": [rule("test:literal-1")] if rules is None else rules}


def envelope(key: Ed25519PrivateKey, key_id: str, body: dict) -> dict:
    return {"schema": "pellor.tessel.feed.v1", "algorithm": "ed25519", "key_id": key_id,
            "signature": b64(key.sign(canonical(body))), "payload": body}


def verify_envelope(public_key_b64: str, document: dict) -> None:
    """Raises cryptography's InvalidSignature unless the envelope's signature is good."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    public = Ed25519PublicKey.from_public_bytes(base64.b64decode(public_key_b64, validate=True))
    public.verify(base64.b64decode(document["signature"], validate=True), canonical(document["payload"]))


def write_json(path, value, indent=None) -> None:
    path.write_text(json.dumps(value, indent=indent, ensure_ascii=False), encoding="utf-8")
