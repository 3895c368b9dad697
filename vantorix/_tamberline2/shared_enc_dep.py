"""Stand-in for the shared-encoder dependency module (its real policy lives
outside this repository): which shared encoder a tamberline-2 bundle was cut
against, where the content store keeps encoders by digest, and whether a
file's bytes are that base."""
import hashlib
import os

SHARED_ENC_ID = "tamberline2-shared-enc"


def base_sha256_of(dependencies):
    """The digest of the shared-encoder base among a manifest's
    "dependencies" entries ({"id": SHARED_ENC_ID, "sha256": ...}), or None."""
    for dep in dependencies or []:
        if isinstance(dep, dict) and dep.get("id") == SHARED_ENC_ID and dep.get("sha256"):
            return dep["sha256"]
    return None


def dependency_store_dirs():
    """The content store: $VANTORIX_DEPS_DIR, else ~/.vantorix/deps."""
    env = os.environ.get("VANTORIX_DEPS_DIR", "")
    return [env] if env else [os.path.expanduser("~/.vantorix/deps")]


def store_candidates(sha, dirs):
    """<store>/<sha>, then <store>/<sha[:2]>/<sha>, store by store."""
    out = []
    for d in dirs:
        out += [os.path.join(d, sha), os.path.join(d, sha[:2], sha)]
    return out


def verify_base(path, sha):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 22), b""):
            h.update(block)
    return h.hexdigest() == sha
