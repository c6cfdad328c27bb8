#!/usr/bin/env python3
"""Checks the built quenvar.exe from its PE headers: a 64-bit GUI program
that imports only KERNEL32, USER32, GDI32, the C runtime, and ADVAPI32 and
NTDLL (a replaced output's access list and named streams), whose message
boxes are the wide MessageBoxW (the narrow one would read the code page 932
texts in the system's ANSI code page), with the icon
group IDI_MAIN_ICON (Japanese, four images) and the version block of the
project's version, as the top-level CMakeLists.txt gives it.

Usage: check_exe.py build-windows/quenvar.exe
"""
import pathlib
import re
import struct
import sys

ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll", "advapi32.dll", "ntdll.dll"}
RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16
LANG_JAPANESE = 0x411
WANTED_ICONS = {(32, 32, 4), (16, 16, 4), (32, 32, 8), (16, 16, 8)}


def project_version():
    """The VERSION of the project() call in the top-level CMakeLists.txt."""
    cmake_lists = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    found = re.search(r"^project\(\s*quenvar\s+VERSION\s+([0-9.]+)", cmake_lists.read_text(), re.MULTILINE)
    if found is None:
        raise SystemExit(f"check_exe: no project version in {cmake_lists}")
    parts = [int(part) for part in found.group(1).split(".")]
    return tuple(parts + [0] * (4 - len(parts)))


WANTED_VERSION = project_version()
WANTED_VERSION_TEXT = ".".join(map(str, WANTED_VERSION))


class Image:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise SystemExit("not a PE file")
        coff = pe + 4
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
        optional = coff + 20
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic != 0x20B:
            raise SystemExit("not a 64-bit (PE32+) image")
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        directories = optional + 112
        self.import_rva = struct.unpack_from("<I", data, directories + 8)[0]
        self.resource_rva = struct.unpack_from("<I", data, directories + 16)[0]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def offset(self, rva):
        for address, size, pointer in self.sections:
            if address <= rva < address + size:
                return rva - address + pointer
        raise SystemExit(f"address {rva:#x} lies in no section")

    def c_string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imports(self):
        """{DLL name: [function names]}; functions imported by ordinal are left out."""
        dlls = {}
        at = self.offset(self.import_rva)
        while True:
            lookup_rva, _, _, name_rva = struct.unpack_from("<IIII", self.data, at)
            if name_rva == 0:
                return dlls
            functions = dlls.setdefault(self.c_string(name_rva), [])
            entry = self.offset(lookup_rva)
            while True:
                value = struct.unpack_from("<Q", self.data, entry)[0]
                if value == 0:
                    break
                if not value & (1 << 63):
                    functions.append(self.c_string(value + 2))
                entry += 8
            at += 20

    def resources(self):
        """{type: {name: {language: bytes}}}; names are ints or strings."""
        if self.resource_rva == 0:
            return {}
        base = self.offset(self.resource_rva)

        def directory(at):
            named, numbered = struct.unpack_from("<HH", self.data, base + at + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                if name & 0x80000000:
                    at_name = base + (name & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, at_name)[0]
                    name = self.data[at_name + 2:at_name + 2 + 2 * length].decode("utf-16-le")
                yield name, target

        def leaf(target):
            rva, size = struct.unpack_from("<II", self.data, base + target)
            at = self.offset(rva)
            return self.data[at:at + size]

        tree = {}
        for kind, kind_dir in directory(0):
            for name, name_dir in directory(kind_dir & 0x7FFFFFFF):
                for language, data_entry in directory(name_dir & 0x7FFFFFFF):
                    tree.setdefault(kind, {}).setdefault(name, {})[language] = leaf(data_entry)
        return tree


def check(path):
    image = Image(open(path, "rb").read())
    failures = []
    if image.machine != 0x8664:
        failures.append(f"machine {image.machine:#x}, not x86-64")
    if image.subsystem != 2:
        failures.append(f"subsystem {image.subsystem}, not the Windows GUI (2)")

    imports = {name.lower(): functions for name, functions in image.imports().items()}
    dlls = set(imports)
    if dlls != ALLOWED_IMPORTS:
        failures.append(f"imports {sorted(dlls)}, wanted {sorted(ALLOWED_IMPORTS)}")
    boxes = sorted(f for f in imports.get("user32.dll", []) if f.startswith("MessageBox"))
    if boxes != ["MessageBoxW"]:
        failures.append(f"message boxes {boxes} from USER32, wanted ['MessageBoxW']")

    resources = image.resources()
    group = resources.get(RT_GROUP_ICON, {}).get("IDI_MAIN_ICON")
    if group is None:
        failures.append("no icon group IDI_MAIN_ICON")
    else:
        if set(group) != {LANG_JAPANESE}:
            failures.append(f"icon group languages {[hex(k) for k in group]}, wanted 0x411")
        data = next(iter(group.values()))
        count = struct.unpack_from("<H", data, 4)[0]
        found = set()
        for i in range(count):
            icon_id = struct.unpack_from("<H", data, 6 + 14 * i + 12)[0]
            icon = resources.get(RT_ICON, {}).get(icon_id, {})
            if set(icon) != {LANG_JAPANESE}:
                failures.append(f"icon {icon_id} languages {[hex(k) for k in icon]}, wanted 0x411")
                continue
            bitmap = next(iter(icon.values()))
            width, double_height, _, bits = struct.unpack_from("<iiHH", bitmap, 4)
            found.add((width, double_height // 2, bits))
        if count != 4 or found != WANTED_ICONS:
            failures.append(f"icon images {sorted(found)}, wanted {sorted(WANTED_ICONS)}")

    version = resources.get(RT_VERSION, {}).get(1)
    if version is None:
        failures.append("no version block")
    else:
        data = next(iter(version.values()))
        fixed = data.find(struct.pack("<I", 0xFEEF04BD))
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", data, fixed + 8)
        for what, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
            got = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
            if got != WANTED_VERSION:
                failures.append(f"{what} version {got}, wanted {WANTED_VERSION}")
        if WANTED_VERSION_TEXT.encode("utf-16-le") not in data:
            failures.append(f"version strings do not say {WANTED_VERSION_TEXT}")

    for failure in failures:
        print(f"check_exe: {path}: {failure}", file=sys.stderr)
    if not failures:
        print(f"check_exe: {path}: GUI, imports {', '.join(sorted(dlls))}, {boxes[0]}; "
              f"IDI_MAIN_ICON (0x411) {sorted(found)}; version {WANTED_VERSION_TEXT}")
    return not failures


if __name__ == "__main__":
    sys.exit(0 if check(sys.argv[1]) else 1)
