"""The batch's output folder: atomic writes, one record per finished task, the manifest.

Every file appears under its final name in one rename, so a reader (or the next run) sees the
old file or the new one, never a part. A task's record is written after its sprites and names
them with the hash of the task's inputs; the next run trusts a task whose record matches and
whose files are all there. The folder is locked while a batch writes it.
"""

from __future__ import annotations

import fcntl
import itertools
import json
import os
from pathlib import Path

STATE_DIR = ".kiln"  # the task records and the lock, inside the output folder
TEMP_PREFIX = ".kiln-tmp-"
_counter = itertools.count()


class OutputError(Exception):
    """The output folder cannot be used; the message says why."""


def write_atomic(path: Path, data: bytes) -> None:
    """Writes `data` to `path` under a temporary name in the same folder, then renames it."""
    temp = path.with_name(f"{TEMP_PREFIX}{os.getpid()}-{next(_counter)}-{path.name}")
    try:
        with open(temp, "wb") as f:
            f.write(data)
        os.replace(temp, path)
    except BaseException:
        temp.unlink(missing_ok=True)
        raise


def write_json(path: Path, value) -> bool:
    """Writes `value` as JSON unless the file already holds exactly that; True if written."""
    data = (json.dumps(value, indent=2) + "\n").encode()
    try:
        if path.read_bytes() == data:
            return False
    except OSError:
        pass
    write_atomic(path, data)
    return True


def read_json(path: Path):
    """The file's JSON value, or None when it is missing or not JSON."""
    try:
        return json.loads(path.read_bytes())
    except (OSError, ValueError):
        return None


class OutputFolder:
    """The output folder of one batch, locked from open to close."""

    def __init__(self, root: Path):
        self.root = Path(root)
        self.state = self.root / STATE_DIR
        self._lock = None

    def open(self) -> None:
        try:
            self.state.mkdir(parents=True, exist_ok=True)
            self._lock = open(self.state / "lock", "a+b")
        except OSError as e:
            raise OutputError(f"cannot use the output folder {self.root}: "
                              f"{e.strerror or e}") from None
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self._lock.close()
            self._lock = None
            raise OutputError(f"another batch is writing {self.root}") from None
        self._remove_temporaries()

    def close(self) -> None:
        if self._lock is not None:
            self._lock.close()
            self._lock = None

    def _remove_temporaries(self) -> None:
        """Leftovers of a batch that was killed while writing; the lock says none is running."""
        folders = [self.root, self.state] + [p for p in self.root.iterdir() if p.is_dir()]
        for folder in folders:
            for temp in folder.glob(TEMP_PREFIX + "*"):
                temp.unlink(missing_ok=True)

    def record_path(self, task: str) -> Path:
        return self.state / f"{task}.json"

    def records(self) -> dict[str, dict]:
        """Every well-formed task record in the folder, by task name; anything else there is
        treated as missing, so its task renders again."""
        out = {}
        for path in sorted(self.state.glob("*.json")):
            record = read_json(path)
            if _is_record(record):
                out[path.stem] = record
        return out

    def is_complete(self, record: dict | None, digest: str) -> bool:
        """True when the record is for these inputs and every file it names is in place."""
        if not record or record.get("hash") != digest:
            return False
        for sprite in record["sprites"]:
            if not is_plain(sprite["file"], 2):
                return False
            try:
                if (self.root / sprite["file"]).stat().st_size != sprite["bytes"]:
                    return False
            except OSError:
                return False
        return True

    def write_task(self, task: str, scene: str, digest: str, sprites: list[dict],
                   previous: dict | None) -> list[dict]:
        """Writes a finished task's sprites, then its record; returns the record's entries.

        Files of the task's previous record that the new one no longer names are removed
        after the record is replaced."""
        folder = self.root / scene
        folder.mkdir(parents=True, exist_ok=True)
        entries = []
        for sprite in sprites:
            write_atomic(folder / sprite["file"], sprite["png"])
            entry = {key: value for key, value in sprite.items() if key != "png"}
            entry["file"] = f"{scene}/{sprite['file']}"
            entry["bytes"] = len(sprite["png"])
            entries.append(entry)
        write_json(self.record_path(task), {"hash": digest, "scene": scene, "sprites": entries})
        self._remove_stale(previous, {e["file"] for e in entries})
        return entries

    def drop_task(self, task: str, previous: dict | None) -> None:
        """Removes a task's record, then the files it named."""
        self.record_path(task).unlink(missing_ok=True)
        self._remove_stale(previous, set())

    def _remove_stale(self, previous: dict | None, keep: set[str]) -> None:
        if not previous:
            return
        for sprite in previous.get("sprites", []):
            name = sprite.get("file") if isinstance(sprite, dict) else None
            if isinstance(name, str) and name not in keep and is_plain(name, 2):
                (self.root / name).unlink(missing_ok=True)


RECORD_FIELDS = {"file": str, "kind": str, "rotation": (int, float), "width": int,
                 "height": int, "x_offset": int, "y_offset": int, "bytes": int}


def _is_record(record) -> bool:
    if not (isinstance(record, dict) and isinstance(record.get("hash"), str)
            and isinstance(record.get("scene"), str) and isinstance(record.get("sprites"), list)):
        return False
    return all(isinstance(s, dict) and all(isinstance(s.get(key), kind)
                                           for key, kind in RECORD_FIELDS.items())
               for s in record["sprites"])


def is_plain(name: str, depth: int = 1) -> bool:
    """A relative name of `depth` parts as this package writes them (a scene, or scene/file),
    so nothing a record says can reach outside the folder."""
    path = Path(name)
    return (len(path.parts) == depth and not path.is_absolute()
            and all(p not in ("", ".", "..") for p in path.parts))
