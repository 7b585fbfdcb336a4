#!/usr/bin/env python3
"""Makes a built wheel self-contained, as `auditwheel repair` would.

The shared libraries that the wheel's extension needs, beyond glibc and the C++ runtime, are
copied into kiln_renderer.libs/ beside the package under names of their own (so that they never
meet another copy of the same library in one process), the extension and the copies find each
other through an $ORIGIN RPATH, their licences join the wheel's metadata, and the wheel is tagged
manylinux for the newest glibc symbol version that any of its ELF files needs.

auditwheel itself refuses: Debian's Embree needs glibc 2.43 symbols, newer than every policy
auditwheel knows (up to manylinux_2_41 in 6.7).

usage: repair_wheel.py WHEEL --out DIR
Runs in the root that built the wheel: it takes the libraries from there, with readelf, ldd,
patchelf and dpkg.
"""

import argparse
import base64
import csv
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

LIBS = "kiln_renderer.libs"

# glibc: every system has it, and its libraries must match the system's own dynamic loader.
GLIBC = {"libc.so.6", "libm.so.6", "libmvec.so.1", "libpthread.so.0", "libdl.so.2", "librt.so.1",
         "libresolv.so.2", "libutil.so.1", "libanl.so.1", "ld-linux-x86-64.so.2"}
# The C++ runtime stays the system's. NumPy, which the wheel requires, links both libraries
# itself, so they are loaded in every process that imports the extension; and what the wheel
# needs of them (GCC 14's libstdc++) is older than what any distribution with a glibc new enough
# for the wheel ships. A second libstdc++ in the same process would buy nothing.
CXX_RUNTIME = {"libstdc++.so.6", "libgcc_s.so.1"}
# Libraries that a bundled one opens with dlopen by this name from its own directory: TBB loads
# its scalable allocator that way. They keep their names, or TBB would fall back to malloc.
COMPANIONS = {"libtbb.so.12": ["libtbbmalloc.so.2"]}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run("readelf", "-dW", path))


def version_needs(path):
    """{library: {version name}} from the ELF's version-needs section."""
    _, _, section = run("readelf", "-VW", path).partition("Version needs section")
    needs, current = {}, None
    for line in section.splitlines():
        if match := re.search(r"File: (\S+)", line):
            current = needs.setdefault(match.group(1), set())
        elif (match := re.search(r"Name: (\S+)", line)) and current is not None:
            current.add(match.group(1))
    return needs


def resolved(path):
    """{name: path or None} for every library the dynamic loader would load for the ELF."""
    found = {}
    for line in run("ldd", path).splitlines():
        if match := re.match(r"\s*(\S+) => (not found|\S+)", line):
            found[match.group(1)] = None if match.group(2) == "not found" else match.group(2)
    return found


def version_key(version):
    return tuple(int(part) for part in version.split("."))


def highest(names, prefix):
    versions = [name[len(prefix) + 1:] for name in names if name.startswith(prefix + "_")]
    bad = [v for v in versions if not re.fullmatch(r"\d+(\.\d+)*", v)]
    if bad:
        sys.exit(f"repair_wheel: needs {prefix}_{bad[0]}, a private symbol version")
    return max(versions, key=version_key) if versions else None


def bundled_name(name, source):
    """libembree4.so.4 -> libembree4-<first 8 hex digits of its SHA-256>.so.4"""
    digest = hashlib.sha256(Path(source).read_bytes()).hexdigest()[:8]
    stem, suffix = name.split(".so", 1)
    return f"{stem}-{digest}.so{suffix}"


def owning_package(path):
    for candidate in dict.fromkeys([os.path.realpath(path), path]):
        proc = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if proc.returncode == 0:
            return proc.stdout.split(":", 1)[0].strip()
    sys.exit(f"repair_wheel: no Debian package owns {path}, so its licence is unknown")


def collect_libraries(extensions):
    """{soname: source path} of every library to bundle, and the companions among them."""
    libraries, companions, queue = {}, set(), list(extensions)
    while queue:
        elf = queue.pop()
        paths = resolved(elf)
        for name in needed(elf):
            if name in GLIBC or name in CXX_RUNTIME or name in libraries:
                continue
            if not paths.get(name):
                sys.exit(f"repair_wheel: {elf} needs {name}, which the loader cannot find")
            libraries[name] = os.path.realpath(paths[name])
            queue.append(libraries[name])
            for companion in COMPANIONS.get(name, []):
                path = Path(libraries[name]).parent / companion
                if not path.exists():
                    sys.exit(f"repair_wheel: {name} loads {companion}, missing beside it")
                libraries[companion] = os.path.realpath(path)
                companions.add(companion)
                queue.append(libraries[companion])
    return libraries, companions


def add_licences(tree, dist_info, packages):
    """Copies each package's copyright file and the common licence texts it refers to into
    the dist-info licences folder; returns the paths for the License-File fields."""
    base = tree / dist_info / "licenses"
    files, common = [], set()
    for package in sorted(set(packages)):
        source = Path("/usr/share/doc") / package / "copyright"
        if not source.is_file():
            sys.exit(f"repair_wheel: {source} is missing")
        text = source.read_text()
        target = base / "bundled" / package / "copyright"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
        files.append(target)
        common.update(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+-]+[A-Za-z0-9+])", text))
    for name in sorted(common):
        target = base / "bundled" / "common-licenses" / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(Path("/usr/share/common-licenses") / name, target)
        files.append(target)
    return [path.relative_to(base).as_posix() for path in files]


def rewrite_metadata(path, licence_files):
    headers, _, body = path.read_text().partition("\n\n")
    lines = headers.splitlines()
    # License-File needs metadata 2.4; the fields it adds are all optional.
    lines = [re.sub(r"^Metadata-Version: .*", "Metadata-Version: 2.4", line) for line in lines]
    lines += [f"License-File: {name}" for name in licence_files]
    path.write_text("\n".join(lines) + "\n\n" + body)


def write_record(tree, dist_info):
    record = tree / dist_info / "RECORD"
    rows = []
    for path in sorted(p for p in tree.rglob("*") if p.is_file() and p != record):
        data = path.read_bytes()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        rows.append([path.relative_to(tree).as_posix(), f"sha256={digest}", str(len(data))])
    rows.append([record.relative_to(tree).as_posix(), "", ""])
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows(rows)
    record.write_text(out.getvalue())


def write_wheel(tree, dist_info, target, date_time):
    files = sorted(p.relative_to(tree).as_posix() for p in tree.rglob("*") if p.is_file())
    # The dist-info goes last and RECORD last of all, as installers expect.
    files.sort(key=lambda name: (name.startswith(dist_info + "/"), name.endswith("/RECORD")))
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in files:
            info = zipfile.ZipInfo(name, date_time)
            mode = 0o755 if is_elf(tree / name) else 0o644
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, (tree / name).read_bytes())


def repair(wheel, out):
    parts = wheel.name[:-len(".whl")].split("-")
    if len(parts) != 5 or not parts[4].startswith("linux_"):
        sys.exit(f"repair_wheel: {wheel.name} is not a linux_<arch> wheel")
    arch = parts[4][len("linux_"):]
    with tempfile.TemporaryDirectory() as scratch:
        tree = Path(scratch) / "tree"
        with zipfile.ZipFile(wheel) as archive:
            archive.extractall(tree)
            date_time = archive.infolist()[-1].date_time
        (dist_info,) = [p.name for p in tree.iterdir() if p.name.endswith(".dist-info")]
        if (tree / LIBS).exists():
            sys.exit(f"repair_wheel: {wheel.name} already has {LIBS}/")
        extensions = [p for p in tree.rglob("*.so") if is_elf(p)]

        libraries, companions = collect_libraries(extensions)
        libs = tree / LIBS
        libs.mkdir()
        renamed, changes, copies = {}, {}, {}
        for name, source in sorted(libraries.items()):
            target = libs / (name if name in companions else bundled_name(name, source))
            shutil.copyfile(source, target)
            target.chmod(0o755)
            copies[name] = target
            if name not in companions:
                renamed[name] = target.name
                run("patchelf", "--set-soname", target.name, str(target))
                changes.setdefault(target, []).append("SONAME")
        for elf in extensions + list(copies.values()):
            own = [name for name in needed(elf) if name in libraries]
            pairs = [arg for name in own if name in renamed
                     for arg in ("--replace-needed", name, renamed[name])]
            if pairs:
                run("patchelf", *pairs, str(elf))
                changes.setdefault(elf, []).append("NEEDED")
            if own:
                # DT_RPATH rather than RUNPATH: it also serves the libraries' own dependencies
                # and LD_LIBRARY_PATH cannot override it.
                origin = os.path.relpath(libs, elf.parent)
                run("patchelf", "--remove-rpath", str(elf))
                run("patchelf", "--force-rpath", "--set-rpath",
                    "$ORIGIN" if origin == "." else f"$ORIGIN/{origin}", str(elf))
                changes.setdefault(elf, []).append("RPATH")

        versions = set()
        for elf in extensions + list(copies.values()):
            for names in version_needs(elf).values():
                versions |= names
            for name, path in resolved(elf).items():
                inside = path and Path(path).resolve().is_relative_to(libs)
                if name not in GLIBC and name not in CXX_RUNTIME and not inside:
                    sys.exit(f"repair_wheel: {elf.relative_to(tree)} still loads {name} from "
                             f"{path or 'nowhere'}")
        glibc = highest(versions, "GLIBC")
        major, minor = glibc.split(".")[:2]
        platform = f"manylinux_{major}_{minor}_{arch}"

        packages = {name: owning_package(source) for name, source in libraries.items()}
        licences = add_licences(tree, dist_info, packages.values())
        index = tree / dist_info / "licenses" / "bundled" / "libraries.txt"
        lines = []
        for name, copy in sorted(copies.items()):
            version = run("dpkg-query", "-W", "-f", "${Version}", packages[name])
            changed = changes.get(copy)
            lines.append(f"{LIBS}/{copy.name}: {name} from the Debian package {packages[name]} "
                         f"{version}" + (f", {' '.join(changed)} changed with patchelf"
                                         if changed else "") + "\n")
        index.write_text("".join(lines))
        licences.append(index.relative_to(tree / dist_info / "licenses").as_posix())
        rewrite_metadata(tree / dist_info / "METADATA", licences)
        wheel_file = tree / dist_info / "WHEEL"
        wheel_file.write_text(re.sub(r"^(Tag: [^-\n]+-[^-\n]+-)linux_\S+$", rf"\g<1>{platform}",
                                     wheel_file.read_text(), flags=re.M))
        write_record(tree, dist_info)

        out.mkdir(parents=True, exist_ok=True)
        target = out / ("-".join(parts[:4] + [platform]) + ".whl")
        write_wheel(tree, dist_info, target, date_time)

    for name, copy in sorted(copies.items()):
        print(f"repair_wheel: bundled {name} as {LIBS}/{copy.name} "
              f"({packages[name]})")
    print("repair_wheel: needs " + ", ".join(
        f"{prefix}_{highest(versions, prefix)}" for prefix in ("GLIBC", "GLIBCXX", "CXXABI", "GCC")
        if highest(versions, prefix)))
    print(f"repair_wheel: wrote {target} ({target.stat().st_size} bytes)")
    return target


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("wheel", type=Path)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args(argv)
    repair(args.wheel, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
