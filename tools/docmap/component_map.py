#!/usr/bin/env python3
"""Draws the one-page map of the firmware's components (docs/component-map.svg).

The graph is the one the layer check reads (tools/layering/check_layers.py):
every folder of components/ whose CMakeLists.txt declares fw_component() is a
component, and component A uses component B when a source of A (tests left
out) includes a header of B or names one of B's symbols weakly. The bands are
the layers of tools/layering/layers.txt, highest on top, so an arrow that
climbs to a higher band (drawn red and dashed) is an upward edge, and each of
those is named in tools/layering/allowed_edges.txt while the layer check
passes. Components are drawn grouped (one box per folder family); an arrow is
thicker for more edges. Arrows into the bottom band and arrows inside a band
are left out (everything calls the OS interface).

The SVG is written by this script alone (no layout tool), so the same tree gives
the same bytes on every machine:

  python3 tools/docmap/component_map.py            # redraw docs/component-map.svg
  python3 tools/docmap/component_map.py --check    # fail when the checked-in map is stale
"""

import argparse
import math
import os
import re
import sys
from collections import Counter
from xml.sax.saxutils import escape

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "layering"))
import check_layers  # noqa: E402  (the layer table and the edges, read as the layer check reads them)
MAP_PATH = os.path.join("docs", "component-map.svg")
REDRAW = "python3 tools/docmap/component_map.py"

# The bands are the layers of tools/layering/layers.txt, the table the layer
# check reads, highest on top. The groups drawn as boxes: (group, caption), a
# group being a folder below components/ ("/*": the whole family below it,
# "*": every folder whose name starts so). Each group's band is the layer its
# components are in; a group whose components lie in two layers is an error.
GROUPS = [
    ("appstart", "start-up stages, service start"),
    ("zorvane/Vessik/*", "image porting layer"),
    ("zorvane/applications/*", "HTTP MQTT NTP FTP ping LBS"),
    ("zorvane/zv_open/*", "zv_* families"),
    ("zorvane/at*", "AT engine, settings"),
    ("ats/*", "AT command groups"),
    ("zorvane/system/modem", "packet-data helpers"),
    ("zorvane/zorv_pm", "maker's power"),
    ("zorvane/zv_board", "board layer"),
    ("usbnet", "USB network"),
    ("ppp", "PPP server"),
    ("service", "platform services"),
    ("zorvane/system/net", "socket engine, TLS"),
    ("zorvane/system/fs", "settings files, secure store"),
    ("cfw", "modem services"),
    ("net", "TCP/IP (lwIP)"),
    ("nat", "NAT"),
    ("xlat", "464XLAT"),
    ("bt", "Bluetooth host"),
    ("audio", "audio"),
    ("driver/*", "peripheral drivers"),
    ("fs/*", "VFS, FTL, SFFS, FAT"),
    ("nvm", "modem NV items"),
    ("rpc", "RPC to the modem"),
    ("rpcgen", "generated stubs"),
    ("diag", "diag channel"),
    ("apploader", "image loader"),
    ("fupdate", "firmware update"),
    ("kernel", "OS interface"),
    ("hal", "registers, MMU"),
    ("calclib", "CRC, LZ4, Base64"),
    ("ml", "character sets"),
    ("sysnv", "system NV"),
]
# The bands' titles by layer name.
TITLES = {
    "startup": "Start-up",
    "porting": "Application image porting layer",
    "applications": "Applications",
    "interfaces": "AT commands and the open API",
    "services": "Services",
    "connectivity": "Protocol stacks and the modem",
    "platform": "Drivers, storage and platform",
    "base": "OS interface and chip",
}
SIM_BAND = ("Simulated platform (sim/, host build only)", [
    ("sim/kernel", "kernel API on host threads"),
    ("sim/chip", "register bus, models"),
    ("sim/modem", "modem processor"),
    ("sim/gnss", "GNSS receiver"),
    ("sim/module", "virtual module"),
    ("sim/harness", "test support"),
])

# What each group owns, for the table under the map (docs/architecture.md).
OWNS = {
    "appstart": "the start-up stages 1-4 and which services start, in order",
    "zorvane/Vessik/*": "the application image's porting layer (its OS, files, network, Bluetooth, peripherals)",
    "apploader": "the image's check, binding and entry; the export table",
    "zorvane/applications/*": "the network clients (HTTP, MQTT, NTP, FTP, ping, location service), their connection helper, libcurl's adaptation",
    "zorvane/zv_open/*": "the open API (`zv_*`), one library per family; the families' threads and callbacks",
    "zorvane/system/net": "the clients' socket engine (\"ZsockMonit\") and TLS contexts",
    "zorvane/system/fs": "the settings and factory file helpers and the encrypted store of the secure files",
    "zorvane/system/modem": "packet-data helpers: attach, activation, the interfaces' availability, advertisements",
    "zorvane/at*": "AT devices and channels, line assembly, the command table, ZV_ATC, settings store, data mode",
    "ats/*": "the AT command handlers, one library per command group",
    "service": "platform services: SIM lock, keypad, power manager, software watchdog, RF parameters, USB",
    "diag": "the diag channel: framing, handler table, AT over diag, command families",
    "fupdate": "firmware-update packages: checks, signature, stage context, first boot",
    "zorvane/zorv_pm": "the maker's power layer: wake locks, PSM records",
    "zorvane/zv_board": "the board layer: boot pins, supplies, pin start-up, network LED",
    "cfw": "modem-service records and calls, transaction ids, the modem's calls in, the SMS store",
    "rpc": "the RPC channel to the modem",
    "rpcgen": "stubs generated from the one API description",
    "net": "the \"net\" thread, the TCP/IP core lock and timers, packet-data interfaces, per-context DNS",
    "ppp": "the PPP server of dial-up",
    "nat": "NAT between the module's LAN side and a context",
    "xlat": "464XLAT",
    "usbnet": "the USB network device and its responders, \"ZNetDev\"",
    "bt": "the Bluetooth host stack, its profiles and the application task",
    "audio": "audio paths, tones, recorder, voice",
    "driver/*": "the peripheral drivers, modem IPC, packet path, debug ports, USB device side",
    "fs/*": "the VFS, block devices, FTL, SFFS, FAT, mounting",
    "nvm": "the modem's NV items and the factory record",
    "sysnv": "the system NV settings",
    "kernel": "the OS interface: threads, queues, timers, heap, interrupts, traces, panic",
    "hal": "register blocks, the MMU table, watchdog, modem image load",
    "calclib": "CRC, LZ4, Base64, ring buffer",
    "ml": "character sets",
}
TABLE_BEGIN = "<!-- component table: drawn by tools/docmap/component_map.py -->"
TABLE_END = "<!-- end of component table -->"
DOC_PATH = os.path.join("docs", "architecture.md")

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
COMPONENT_RE = re.compile(r"^\s*fw_component\(\s*(\w+)", re.M)


def find_components(root):
    """Folder (relative to components/) -> library name, for every component."""
    found = {}
    base = os.path.join(root, "components")
    for folder, dirs, files in os.walk(base):
        dirs.sort()
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
            match = COMPONENT_RE.search(f.read())
        if match:
            found[os.path.relpath(folder, base).replace(os.sep, "/")] = match.group(1)
    return found


def group_of(component):
    """The group a component folder belongs to, or None."""
    for group, _ in GROUPS:
        if group.endswith("/*"):
            family = group[:-2]
            if component == family or component.startswith(family + "/"):
                return group
        elif group.endswith("*"):
            if component.startswith(group[:-1]):
                return group
        elif component == group:
            return group
    return None


def make_bands(root, components):
    """[(title, [(group, caption)])], top to bottom, and {group: layer index}:
    each group in the band of its components' layer."""
    layers = check_layers.read_layers(os.path.join(root, "tools", "layering", "layers.txt"))
    layer = {}
    problems = []
    for component in components:
        group, index = group_of(component), check_layers.layer_of(component, layers)
        if index is None:
            problems.append("components/%s is in no layer of tools/layering/layers.txt" % component)
        elif layer.setdefault(group, index) != index:
            problems.append("group %s holds components of two layers (%s): split it in GROUPS"
                            % (group, ", ".join(sorted({layers[layer[group]][0], layers[index][0]}))))
    missing = [group for group, _ in GROUPS if group not in layer]
    if missing:
        problems.append("groups without components: %s" % ", ".join(missing))
    if problems:
        sys.exit("component_map: " + "; ".join(problems))
    bands = []
    for index in reversed(range(len(layers))):
        name = layers[index][0]
        bands.append((TITLES.get(name, name), [(g, c) for g, c in GROUPS if layer[g] == index]))
    return [band for band in bands if band[1]], layer


def read_edges(root, components):
    """(group, group) -> number of edges across groups: includes and weak
    references, found as the layer check finds them."""
    folders = check_layers.find_components(os.path.join(root, "components"))
    edges = Counter()
    for _, _, me, target in check_layers.component_edges(os.path.join(root, "components"), folders):
        source_group, target_group = group_of(me), group_of(target)
        if source_group != target_group:
            edges[(source_group, target_group)] += 1
    return edges


# Geometry of the picture.
WIDTH = 1280
BAND_H = 78
BAND_GAP = 34
TOP = 64
BOX_H = 40
LABEL_W = 150
CHAR_W = 6.6


def layout(bands):
    """Box of each group: (x, y, w, h, band index)."""
    boxes = {}
    for index, (_, groups) in enumerate(bands):
        y = TOP + index * (BAND_H + BAND_GAP) + (BAND_H - BOX_H) / 2
        widths = [max(len(g), len(c)) * CHAR_W + 16 for g, c in groups]
        free = WIDTH - LABEL_W - 20 - sum(widths)
        gap = free / (len(groups) + 1)
        x = LABEL_W + 10 + gap
        for (group, _), w in zip(groups, widths):
            boxes[group] = (round(x, 1), round(y, 1), round(w, 1), BOX_H, index)
            x += w + gap
    return boxes


def fmt(value):
    return ("%.1f" % value).rstrip("0").rstrip(".")


def draw(components, edges, firmware):
    bands = firmware + [SIM_BAND]
    boxes = layout(bands)
    bottom = len(firmware) - 1
    height = TOP + len(bands) * (BAND_H + BAND_GAP) + 50
    out = []
    out.append('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
               'font-family="sans-serif" font-size="11">' % (WIDTH, height, WIDTH, height))
    out.append("<!-- Drawn by %s from the components' includes; do not edit by hand. -->" % REDRAW)
    out.append('<defs>'
               '<marker id="down" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="6" markerHeight="6" '
               'orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="#5a6b80"/></marker>'
               '<marker id="up" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="6" markerHeight="6" '
               'orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="#c0392b"/></marker>'
               '</defs>')
    out.append('<rect width="100%" height="100%" fill="#ffffff"/>')
    out.append('<text x="10" y="24" font-size="17" font-weight="bold">The firmware\'s components by layer</text>')
    out.append('<text x="10" y="44" fill="#444">%d components in %d groups; bands: the layers of '
               'tools/layering/layers.txt. Arrow: includes headers of, or names weakly (width grows with the '
               'count). Red dashed: an upward edge, each one named in tools/layering/allowed_edges.txt. Not '
               'drawn: arrows into the bottom band and inside a band.</text>'
               % (len(components), len(boxes) - len(SIM_BAND[1])))
    for index, (title, _) in enumerate(bands):
        y = TOP + index * (BAND_H + BAND_GAP)
        fill = "#f3f0e6" if index == len(firmware) else ("#eef3f8" if index % 2 == 0 else "#f6f8fb")
        out.append('<rect x="4" y="%s" width="%d" height="%d" rx="6" fill="%s" stroke="#c8d2de"/>'
                   % (fmt(y), WIDTH - 8, BAND_H, fill))
        words = title.split(" ")
        lines, line = [], ""
        for word in words:
            if line and len(line) + len(word) + 1 > 22:
                lines.append(line)
                line = word
            else:
                line = (line + " " + word).strip()
        lines.append(line)
        for n, text in enumerate(lines):
            out.append('<text x="12" y="%s" font-weight="bold" fill="#34495e">%s</text>'
                       % (fmt(y + 20 + n * 14), escape(text)))
    # Arrows first, so the boxes stay readable on top of them.
    for (source, target), count in sorted(edges.items()):
        sx, sy, sw, sh, sband = boxes[source]
        tx, ty, tw, th, tband = boxes[target]
        if tband == bottom or tband == sband:
            continue
        width = fmt(0.6 + math.log2(count) * 0.45)
        if tband > sband:
            x1, y1, x2, y2 = sx + sw / 2, sy + sh, tx + tw / 2, ty
            bend = (y2 - y1) / 2
            path = "M%s,%s C%s,%s %s,%s %s,%s" % (fmt(x1), fmt(y1), fmt(x1), fmt(y1 + bend),
                                                  fmt(x2), fmt(y2 - bend), fmt(x2), fmt(y2))
            out.append('<path d="%s" fill="none" stroke="#5a6b80" stroke-opacity="0.45" stroke-width="%s" '
                       'marker-end="url(#down)"><title>%s -&gt; %s: %d</title></path>'
                       % (path, width, escape(source), escape(target), count))
        else:
            x1, y1, x2, y2 = sx + sw * 0.7, sy, tx + tw * 0.7, ty + th
            bend = (y1 - y2) / 2
            path = "M%s,%s C%s,%s %s,%s %s,%s" % (fmt(x1), fmt(y1), fmt(x1), fmt(y1 - bend),
                                                  fmt(x2), fmt(y2 + bend), fmt(x2), fmt(y2))
            out.append('<path d="%s" fill="none" stroke="#c0392b" stroke-opacity="0.8" stroke-width="%s" '
                       'stroke-dasharray="5,3" marker-end="url(#up)"><title>%s -&gt; %s: %d</title></path>'
                       % (path, width, escape(source), escape(target), count))
    members = Counter(group_of(c) for c in components)
    for index, (_, groups) in enumerate(bands):
        for group, caption in groups:
            x, y, w, h, _ = boxes[group]
            sim = index == len(firmware)
            count = "" if sim or members[group] < 2 else " (%d)" % members[group]
            out.append('<rect x="%s" y="%s" width="%s" height="%d" rx="5" fill="%s" stroke="#34495e"/>'
                       % (fmt(x), fmt(y), fmt(w), h, "#fff8e1" if sim else "#ffffff"))
            out.append('<text x="%s" y="%s" text-anchor="middle" font-weight="bold">%s</text>'
                       % (fmt(x + w / 2), fmt(y + 16), escape(group + count)))
            out.append('<text x="%s" y="%s" text-anchor="middle" fill="#555" font-size="10">%s</text>'
                       % (fmt(x + w / 2), fmt(y + 31), escape(caption)))
    sim_y = TOP + len(firmware) * (BAND_H + BAND_GAP)
    notes = ("The firmware reaches the simulated platform only through three seams: registers (hal_reg.h, the "
             "register bus), core instructions (osi_cpu.h)",
             "and the kernel API (FreeRTOS.h); the modem and the radio sit behind the IPC channels and the "
             "WCN link.")
    for n, note in enumerate(notes):
        out.append('<text x="10" y="%s" fill="#444">%s</text>' % (fmt(sim_y + BAND_H + 22 + n * 15), escape(note)))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def table(edges, firmware):
    """The markdown table of groups: what each owns and whom it reaches."""
    bands = {group: index for index, (_, groups) in enumerate(firmware) for group, _ in groups}
    rows = ["| group | owns | includes headers of or names weakly (higher: an upward edge, red on the map) |",
            "|---|---|---|"]
    for _, groups in firmware:
        for group, _ in groups:
            called = sorted((bands[t], t) for (s, t) in edges if s == group)
            names = ["`%s`%s" % (t, " (higher)" if band < bands[group] else "") for band, t in called]
            rows.append("| `%s` | %s | %s |" % (group, OWNS[group], ", ".join(names) or "nothing"))
    return "\n".join(rows) + "\n"


def with_table(doc, rows):
    """The document with the text between the table's markers replaced, or None without markers."""
    begin, end = doc.find(TABLE_BEGIN), doc.find(TABLE_END)
    if begin < 0 or end < begin:
        return None
    return doc[:begin + len(TABLE_BEGIN)] + "\n" + rows + doc[end:]


def check_groups(components):
    missing = sorted(c for c in components if group_of(c) is None)
    if missing:
        sys.exit("component_map: no group names these components (add them to GROUPS in %s): %s"
                 % (os.path.relpath(__file__, ROOT), ", ".join(missing)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=ROOT, help="the checkout (default: this script's)")
    parser.add_argument("--check", action="store_true", help="compare with the checked-in map instead of writing it")
    args = parser.parse_args()
    components = find_components(args.root)
    check_groups(components)
    firmware, _ = make_bands(args.root, components)
    edges = read_edges(args.root, components)
    svg = draw(components, edges, firmware)
    map_path = os.path.join(args.root, MAP_PATH)
    doc_path = os.path.join(args.root, DOC_PATH)
    with open(doc_path, encoding="utf-8") as f:
        doc = f.read()
    new_doc = with_table(doc, table(edges, firmware))
    if new_doc is None:
        sys.stderr.write("%s has lost the component table's markers (%s ... %s)\n" % (DOC_PATH, TABLE_BEGIN, TABLE_END))
        return 1
    if args.check:
        try:
            with open(map_path, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        stale = [name for name, same in ((MAP_PATH, current == svg), (DOC_PATH, new_doc == doc)) if not same]
        if stale:
            sys.stderr.write("%s: not what the components' includes draw now; redraw with:\n"
                             "  %s\nand commit the result.\n" % (" and ".join(stale), REDRAW))
            return 1
        print("%s and the table in %s are up to date" % (MAP_PATH, DOC_PATH))
        return 0
    with open(map_path, "w", encoding="utf-8") as f:
        f.write(svg)
    with open(doc_path, "w", encoding="utf-8") as f:
        f.write(new_doc)
    print("wrote %s and the table in %s" % (MAP_PATH, DOC_PATH))
    return 0


if __name__ == "__main__":
    sys.exit(main())
