#!/usr/bin/env python3
"""Generates src/status/system_error_names.inc, the table behind sys_errstr, from the mingw-w64 headers.

Run by hand when the headers change, never during the build:
    tools/gen_error_names.py [--include DIR] [--output FILE]

Each family below names a header, a code range and which macro names it takes. Within the table every code has
one name: the first specific name a header defines for it, or, where a code has only range markers (..._FIRST,
..._BASE, ...), the first marker; in the HRESULT families a code named only by a ..._FIRST / ..._LAST bound has
no entry. A code taken by an earlier family is not offered again; code 0 has no entry.
"""
import argparse
import ast
import os
import re
import sys
from collections import Counter

DEFAULT_INCLUDE = "/usr/x86_64-w64-mingw32/include"
DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "status",
                              "system_error_names.inc")

SYSTEM_PREFIXES = ("ERROR_", "RPC_S_", "RPC_X_", "EPT_S_", "OR_", "FRS_ERR_", "DNS_", "WARNING_IPSEC_")
SUCCESS_PREFIXES = ("STG_S_", "OLE_S_", "DRAGDROP_S_", "DATA_S_", "VIEW_S_", "CACHE_S_", "OLEOBJ_S_",
                    "INPLACE_S_", "CONVERT10_S_", "MK_S_", "EVENT_S_", "SCHED_S_", "XACT_S_", "CO_S_", "SEC_I_",
                    "CRYPT_I_")
# The system error codes wrapped into facility 7 that have an entry; no other facility-7 code has one.
WIN32_FACILITY_NAMES = {"E_ACCESSDENIED", "E_HANDLE", "E_OUTOFMEMORY", "E_INVALIDARG"}


def facility(code):
    return (code >> 16) & 0xFFF


def system_name(name):
    return name.startswith(SYSTEM_PREFIXES) or name in ("WAIT_TIMEOUT", "SCHED_E_SERVICE_NOT_LOCALSYSTEM")


def failure_name(name, code):
    return facility(code) != 7 or name in WIN32_FACILITY_NAMES


# (enumerator of the family, header, inclusive code ranges, name filter, allowed facilities or None,
#  whether a code named only by a range marker gets the marker as its entry)
# Earlier families take a code first (2202 is ERROR_BAD_USERNAME, not NERR_BadUsername).
FAMILIES = [
    ("FAMILY_SYSTEM", "winerror.h", [(1, 14080)], lambda n, c: system_name(n), None, True),
    ("FAMILY_NETMGMT", "lmerr.h", [(2102, 2705)], lambda n, c: n.startswith("NERR_"), None, True),
    ("FAMILY_NETLOG", "lmerrlog.h", [(3100, 3299), (5700, 5809)], lambda n, c: n.startswith("NELOG_"), None, True),
    ("FAMILY_SOCKET", "winsock2.h", [(10000, 11031)], lambda n, c: n == "WSABASEERR" or n.startswith("WSA"), None,
     True),
    ("FAMILY_SUCCESS", "winerror.h", [(0x00030200, 0x00091012)], lambda n, c: n.startswith(SUCCESS_PREFIXES),
     {3, 4, 8, 9}, False),
    ("FAMILY_FAILURE", "winerror.h", [(0x80000001, 0x80110824)], failure_name,
     {0, 1, 2, 3, 4, 7, 8, 9, 11, 15, 16, 17}, False),
    ("FAMILY_AUDIT", "winerror.h", [(0xC0090001, 0xC0090002)],
     lambda n, c: n in ("ERROR_AUDITING_DISABLED", "ERROR_ALL_SIDS_FILTERED"), None, False),
]

# Range markers. The HRESULT families' ..._FIRST / ..._LAST are bounds of a block of codes, not codes: a value
# that only such a bound names (OLE_E_LAST) has no entry there.
MARKER = re.compile(r"(_FIRST|_LAST|_BASE|BASEERR|_MASK)$")
DEFINE = re.compile(r"^\s*#\s*define\s+([A-Za-z_]\w*)(\(?)(.*)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"](psdk_inc/[^>"]+)[>"]')
# Wrappers and casts that only give a literal its C type.
WRAPPERS = re.compile(r"\b(__MSABI_LONG|_HRESULT_TYPEDEF_|_NDIS_ERROR_TYPEDEF_)\b")
CASTS = re.compile(r"\(\s*(HRESULT|SCODE|DWORD|LONG|ULONG|long|int|unsigned\s+long|unsigned\s+int)\s*\)")
SUFFIX = re.compile(r"\b(0[xX][0-9A-Fa-f]+|\d+)[uUlL]+\b")


def read_defines(include_dir, header, defines, order):
    """Collects object-like macros in file order (first definition wins), following psdk_inc/ includes."""
    with open(os.path.join(include_dir, header), encoding="latin-1") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"\\\n", " ", text)
    for line in text.splitlines():
        line = line.split("//", 1)[0]
        inc = INCLUDE.match(line)
        if inc:
            read_defines(include_dir, inc.group(1), defines, order)
            continue
        m = DEFINE.match(line)
        if not m or m.group(2) == "(" or m.group(1) in defines:
            continue
        defines[m.group(1)] = m.group(3).strip()
        order.append(m.group(1))


def evaluate(body, defines, depth=0):
    """Value of a macro body made of literals, other macros and + - | & << >> ~; None if not plain."""
    if depth > 20 or not body:
        return None
    expr = SUFFIX.sub(r"\1", CASTS.sub(" ", WRAPPERS.sub(" ", body))).strip()
    try:
        tree = ast.parse(expr, mode="eval")
    except SyntaxError:
        return None

    def value(node):
        if isinstance(node, ast.Expression):
            return value(node.body)
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return node.value
        if isinstance(node, ast.Name):
            if node.id not in defines:
                raise ValueError(node.id)
            v = evaluate(defines[node.id], defines, depth + 1)
            if v is None:
                raise ValueError(node.id)
            return v
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.USub, ast.Invert, ast.UAdd)):
            v = value(node.operand)
            return -v if isinstance(node.op, ast.USub) else (~v if isinstance(node.op, ast.Invert) else v)
        if isinstance(node, ast.BinOp):
            ops = {ast.Add: lambda a, b: a + b, ast.Sub: lambda a, b: a - b, ast.BitOr: lambda a, b: a | b,
                   ast.BitAnd: lambda a, b: a & b, ast.LShift: lambda a, b: a << b, ast.RShift: lambda a, b: a >> b}
            op = ops.get(type(node.op))
            if op:
                return op(value(node.left), value(node.right))
        raise ValueError("not a plain constant")

    try:
        return value(tree) & 0xFFFFFFFF
    except ValueError:
        return None


def select(include_dir):
    header_defines = {}
    for header in sorted({f[1] for f in FAMILIES}):
        defines, order = {}, []
        read_defines(include_dir, header, defines, order)
        header_defines[header] = (defines, order)
    # winsock2.h names some codes through winerror.h's.
    ws_defines = header_defines["winsock2.h"][0]
    for name, body in header_defines["winerror.h"][0].items():
        ws_defines.setdefault(name, body)

    table = {}  # code -> (name, family)
    for family, header, ranges, accept, facilities, marker_entries in FAMILIES:
        defines, order = header_defines[header]
        chosen = {}  # code -> (is_marker, name)
        for name in order:
            code = evaluate(defines[name], defines)
            if code is None or code == 0 or code in table:
                continue
            if not any(lo <= code <= hi for lo, hi in ranges):
                continue
            if facilities is not None and facility(code) not in facilities:
                continue
            if not accept(name, code):
                continue
            marker = bool(MARKER.search(name))
            if marker and not marker_entries:
                continue
            if code not in chosen or (chosen[code][0] and not marker):
                chosen[code] = (marker, name)
        for code, (_, name) in chosen.items():
            table[code] = (name, family)
    return table


def write(table, output, include_dir):
    counts = Counter(family for _, family in table.values())
    lines = [
        "// Generated by tools/gen_error_names.py from the mingw-w64 headers in " + include_dir + ".",
        "// Do not edit by hand; rerun the script when the headers change.",
        "// Entries per family: " + ", ".join(f"{f[0]} {counts[f[0]]}" for f in FAMILIES) +
        f"; total {len(table)}.",
        "// Sorted by code: one row per code, { code, family, name }.",
    ]
    for code in sorted(table):
        name, family = table[code]
        lines.append(f'{{0x{code:08X}u, {family}, "{name}"}},')
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--include", default=DEFAULT_INCLUDE)
    parser.add_argument("--output", default=DEFAULT_OUTPUT)
    args = parser.parse_args()
    table = select(args.include)
    counts = write(table, os.path.normpath(args.output), args.include)
    for f in FAMILIES:
        print(f"{f[0]:16} {counts[f[0]]}")
    print(f"{'total':16} {len(table)}; longest name {max(len(n) for n, _ in table.values())} characters")
    return 0


if __name__ == "__main__":
    sys.exit(main())
