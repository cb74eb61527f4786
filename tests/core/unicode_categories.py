#!/usr/bin/python3
"""Writes the code point ranges of Unicode's categories Cf (format) and Cn (unassigned), as this
Python's unicodedata knows them, as C++ arrays for the log's escape test."""
import sys
import unicodedata


def ranges(category):
    out, start = [], None
    for cp in range(0x110000 + 1):
        inside = cp <= 0x10FFFF and unicodedata.category(chr(cp)) == category
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            out.append((start, cp - 1))
            start = None
    return out


def table(name, rs):
    body = ",\n".join("    {0x%X, 0x%X}" % r for r in rs)
    return "inline constexpr CodeRange %s[] = {\n%s,\n};\n" % (name, body)


with open(sys.argv[1], "w", encoding="ascii") as f:
    f.write("// Made by unicode_categories.py from Unicode %s.\n" % unicodedata.unidata_version)
    f.write("#pragma once\n\nstruct CodeRange {\n    char32_t first, last;\n};\n\n")
    f.write('inline constexpr const char* unicodeVersion = "%s";\n' % unicodedata.unidata_version)
    f.write(table("formatRanges", ranges("Cf")))
    f.write(table("unassignedRanges", ranges("Cn")))
