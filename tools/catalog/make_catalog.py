#!/usr/bin/env python3
"""Builds the player's three embedded catalog resources from stations.tsv.

  GETGENRES          the genre tree, serialized text
  GETALLSTATIONS     the station catalog, XML
  GETALLSTATIONSIDS  genre label -> station ids, serialized text

The player reads these files byte for byte, so everything about them is fixed
here: key order, counts, XML layout, line ends. Every count the player's tests
and users rely on is checked before anything is written; a failed check lists
every problem and writes nothing.

  make_catalog.py            write the three files next to stations.tsv
  make_catalog.py --check    fail unless the committed files are exactly what
                             the source produces (run by the test suite)

Only the standard library is used, so the check runs wherever python3 does.
"""

import argparse
import hashlib
import ipaddress
import re
import sys
import urllib.parse
import xml.dom.minidom
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CATALOG_DIR = ROOT / "resources" / "catalog"

# The genre tree, in the order the player shows it. "News" is an empty group:
# the serialized-text reader stores nothing for an empty array, so the tree
# never shows it, but the genre resource still carries it.
GENRE_TREE = [
    ("Pop/Rock", ["Oldies", "80s", "Top 40", "Metal", "Rock", "Pop", "Dance", "Reggae", "Disco"]),
    ("Electronic", ["Ambient", "Drum and Bass", "Trance", "Techno", "House", "Downtempo", "Breakbeat"]),
    ("Alternative", ["College", "Industrial", "Punk", "Hardcore"]),
    ("Classical", ["Contemporary", "Opera", "Symphonic"]),
    ("Country", ["Western Swing", "Blues", "Folk"]),
    ("Hip-Hop/Rap", ["Turntablism"]),
    ("Jazz", ["Swing", "Big Band"]),
    ("R&B/Soul", ["Funk", "Urban", "RnB", "Soul"]),
    ("Spiritual", ["Gospel", "Christian", "Chill"]),
    ("Spoken", ["Talk", "Comedy"]),
    ("World", ["African", "Latin", "European", "Middle Eastern", "Asian", "Anime", "Japanese",
               "Russian", "Turkish", "Polskie"]),
    ("Other/Mixed", ["Eclectic", "Instrumental", "Various", "Film"]),
    ("News", []),
]

# The index keys in resource order, each with the exact number of ids under it.
INDEX_KEYS = [
    ("Pop/Rock", 114), ("Dance", 30), ("Electronic", 71), ("Trance", 24), ("Techno", 26),
    ("House", 29), ("Oldies", 10), ("80s", 27), ("Pop", 41), ("Jazz", 19), ("R&B/Soul", 19),
    ("Funk", 5), ("Rock", 52), ("Alternative", 24), ("Top 40", 7), ("News", 5),
    ("Drum and Bass", 3), ("Classical", 11), ("Urban", 7), ("RnB", 9), ("College", 4),
    ("Downtempo", 12), ("Other/Mixed", 12), ("Eclectic", 4), ("Ambient", 17), ("Spiritual", 15),
    ("Chill", 10), ("Christian", 5), ("Reggae", 11), ("Symphonic", 2), ("World", 22),
    ("Various", 8), ("Metal", 9), ("Soul", 5), ("Country", 14), ("Folk", 7), ("Spoken", 7),
    ("Comedy", 1), ("Middle Eastern", 3), ("Hip-Hop/Rap", 1), ("Turntablism", 1), ("Polskie", 1),
    ("Industrial", 3), ("Blues", 3), ("Talk", 5), ("Punk", 2), ("Hardcore", 4), ("Latin", 6),
    ("Disco", 2), ("Swing", 1), ("Big Band", 1), ("Anime", 2), ("Breakbeat", 2), ("European", 1),
    ("Opera", 1), ("African", 1), ("Asian", 1), ("Japanese", 2),
]

# Shape of the catalog as a whole.
STATION_COUNT = 282
ID_FIRST, ID_LAST = 25502, 26276
TOTAL_REFERENCES = 741
LISTED_STATIONS = 251
UNLISTED_STATIONS = 31
GENRES_WITH_EXTRA_STATIONS = 7
TREE_LABELS_WITHOUT_KEY = {"Contemporary", "Western Swing", "Gospel", "Russian", "Turkish",
                           "Instrumental", "Film"}
# Pairs whose lists hold one and the same station.
SAME_LISTS = [("Swing", "Big Band"), ("Hip-Hop/Rap", "Turntablism")]
NAME_LEN = (4, 100)
GENRE_WORDS_LEN = (3, 25)
BITRATE_RANGE = (8, 256)
BITRATE_128_COUNT = 129
URL_MAX_LEN = 261
EMPTY_LINES = 470
GENRES_SIZE = 1158
INDEX_PREFIX = "a:58;k:8;Pop/Rock;a:114;k:1;0;s:5;25509;"

# Counts that real stations cannot fill. The public lists hold only a few
# stations whose name has "&", or whose address is a bare IPv4 host or names
# a port, and many stations are listed with an https address only; names and
# addresses are facts, so none is made up. Each floor is what our rows reach
# today: the check fails if a change loses one, and the summary shows the
# distance to the full figure.
SOURCE_LIMITED = [
    # (what, full figure, floor)
    ("names with '&'", 35, 6),
    ("http:// addresses", STATION_COUNT, 175),
    ("addresses naming a port", 258, 87),
    ("addresses with a numeric IPv4 host", 144, 10),
]

COLUMNS = ["id", "name", "bitrate", "bitrate_from", "genres", "url", "labels", "comment"]
# Where a bit rate comes from; "measured": the stream's own icy-br, by check_streams.
BITRATE_FROM = {"listed", "url", "assumed", "measured"}
FIELDS = ["station", "bitrate", "stationid", "genres", "url"]
# Where an empty line may stand inside a station element: before its opening
# tag, before each field's opening tag and value line, before its closing tag.
EMPTY_LINE_SLOTS = ["open"] + [f"{f}.{part}" for f in FIELDS for part in ("tag", "value")] + ["close"]

OUTPUTS = ["GETGENRES", "GETALLSTATIONS", "GETALLSTATIONSIDS"]


class CatalogError(Exception):
    def __init__(self, problems):
        super().__init__("\n".join(problems))
        self.problems = problems


# --- reading the source -----------------------------------------------------

def read_rows(tsv_path):
    """Rows of stations.tsv as dicts, in file order, with problems found."""
    problems = []
    text = tsv_path.read_bytes()
    try:
        text = text.decode("ascii")
    except UnicodeDecodeError as e:
        raise CatalogError([f"{tsv_path.name}: not plain ASCII ({e})"])
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0].split("\t") != COLUMNS:
        raise CatalogError([f"{tsv_path.name}: first line must be the header "
                            + "\\t".join(COLUMNS)])
    rows = []
    for n, line in enumerate(lines[1:], start=2):
        if "\r" in line:
            problems.append(f"line {n}: carriage return in the source")
        cells = line.split("\t")
        if len(cells) != len(COLUMNS):
            problems.append(f"line {n}: {len(cells)} columns, want {len(COLUMNS)}")
            continue
        row = dict(zip(COLUMNS, cells))
        row["line"] = n
        rows.append(row)
    return rows, problems


def url_facts(url):
    parts = urllib.parse.urlsplit(url)
    try:
        port = parts.port
    except ValueError:
        port = None
    host = parts.hostname or ""
    try:
        numeric = isinstance(ipaddress.ip_address(host), ipaddress.IPv4Address)
    except ValueError:
        numeric = False
    return parts.scheme, port, numeric


def check_row(row, tree_labels, index_keys):
    """Problems with one row's own fields (not the counts across rows)."""
    p = []
    where = f"line {row['line']}"
    if not re.fullmatch(r"\d{5}", row["id"]) or not ID_FIRST <= int(row["id"]) <= ID_LAST:
        p.append(f"{where}: id {row['id']!r} is not a 5-digit id in {ID_FIRST}..{ID_LAST}")
    name = row["name"]
    if not NAME_LEN[0] <= len(name) <= NAME_LEN[1]:
        p.append(f"{where}: name {name!r} has {len(name)} characters, want {NAME_LEN[0]}..{NAME_LEN[1]}")
    if name != name.strip():
        p.append(f"{where}: name has white space at an end (the reader would trim it)")
    if not re.fullmatch(r"\d+", row["bitrate"]) or not BITRATE_RANGE[0] <= int(row["bitrate"]) <= BITRATE_RANGE[1]:
        p.append(f"{where}: bit rate {row['bitrate']!r} is not in {BITRATE_RANGE[0]}..{BITRATE_RANGE[1]}")
    if row["bitrate_from"] not in BITRATE_FROM:
        p.append(f"{where}: bitrate_from {row['bitrate_from']!r} is not one of {sorted(BITRATE_FROM)}")
    words = row["genres"]
    if not GENRE_WORDS_LEN[0] <= len(words) <= GENRE_WORDS_LEN[1] or words != " ".join(words.split()):
        p.append(f"{where}: genre words {words!r} must be {GENRE_WORDS_LEN[0]}..{GENRE_WORDS_LEN[1]}"
                 " characters, single spaces")
    if "[" in words or "]" in words:
        p.append(f"{where}: genre words carry no brackets; the generator adds them")
    url = row["url"]
    scheme, _, _ = url_facts(url)
    if scheme not in ("http", "https") or len(url) > URL_MAX_LEN or re.search(r"\s", url):
        p.append(f"{where}: address {url!r} must be http(s), no white space, at most {URL_MAX_LEN} characters")
    for field in ("name", "genres", "url"):
        if re.search(r"[<>\x00-\x1f\x7f]", row[field]):
            p.append(f"{where}: {field} holds a character the catalog cannot carry")
    labels = row["labels"].split(";") if row["labels"] else []
    if len(set(labels)) != len(labels):
        p.append(f"{where}: a label is named twice")
    for label in labels:
        if label not in index_keys:
            kind = "a tree label without an index key" if label in tree_labels else "not an index key"
            p.append(f"{where}: label {label!r} is {kind}")
    row["label_list"] = labels
    return p


# --- building ------------------------------------------------------------------

def serialize(value):
    """The program's serialized-text form of a nested list of (key, value)."""
    if isinstance(value, str):
        return f"s:{len(value)};{value};"
    out = [f"a:{len(value)};"]
    for key, item in value:
        out.append(f"k:{len(key)};{key};")
        out.append(serialize(item))
    return "".join(out)


def as_list(values):
    return [(str(i), v) for i, v in enumerate(values)]


def build_genres():
    return serialize([(genre, as_list(subs)) for genre, subs in GENRE_TREE])


def build_index(rows):
    lists = {key: [] for key, _ in INDEX_KEYS}
    for row in rows:
        for label in row["label_list"]:
            lists[label].append(row["id"])
    return lists


def empty_line_slots(rows):
    """The 470 places that get an empty line, chosen by a hash of id and place
    so they look irregular yet never move unless the stations change."""
    ranked = sorted(
        (hashlib.sha256(f"{row['id']}/{slot}".encode()).hexdigest(), row["id"], slot)
        for row in rows for slot in EMPTY_LINE_SLOTS)
    return {(station_id, slot) for _, station_id, slot in ranked[:EMPTY_LINES]}


def escape(text):
    return text.replace("&", "&amp;")


def build_stations_xml(rows):
    gaps = empty_line_slots(rows)
    lines = ['<?xml version="1.0"?>', "<root>"]
    for row in rows:
        sid = row["id"]
        values = {"station": row["name"], "bitrate": row["bitrate"], "stationid": sid,
                  "genres": f"[{row['genres']}]", "url": row["url"]}
        if (sid, "open") in gaps:
            lines.append("")
        lines.append(f"\t<id_{sid}>")
        for field in FIELDS:
            if (sid, f"{field}.tag") in gaps:
                lines.append("")
            lines.append(f"\t\t<{field}>")
            if (sid, f"{field}.value") in gaps:
                lines.append("")
            lines.append("\t\t\t" + escape(values[field]))
            lines.append(f"\t\t</{field}>")
        if (sid, "close") in gaps:
            lines.append("")
        lines.append(f"\t</id_{sid}>")
    lines.append("</root>")
    return "\r\n".join(lines)


# --- checking the shape ----------------------------------------------------------

def check_catalog(rows, lists):
    p = []
    tree_labels = {g for g, _ in GENRE_TREE if g != "News"} | {s for _, subs in GENRE_TREE for s in subs}
    keys = [k for k, _ in INDEX_KEYS]

    if len(rows) != STATION_COUNT:
        p.append(f"{len(rows)} stations, want {STATION_COUNT}")
    ids = [r["id"] for r in rows]
    dup = sorted({i for i in ids if ids.count(i) > 1})
    if dup:
        p.append(f"ids used twice: {', '.join(dup)}")

    if len(keys) != 58 or len(set(keys)) != len(keys):
        p.append("the index needs 58 distinct keys")
    for key, want in INDEX_KEYS:
        got = len(lists[key])
        if got != want:
            p.append(f"index key {key!r}: {got} ids, want {want}")
        if len(set(lists[key])) != got:
            p.append(f"index key {key!r}: an id stands twice")
        if re.fullmatch(r"[+-]?\d+", key.strip()):
            p.append(f"index key {key!r} reads as a number")
    refs = sum(len(v) for v in lists.values())
    if refs != TOTAL_REFERENCES:
        p.append(f"{refs} references in the index, want {TOTAL_REFERENCES}")
    listed = {i for v in lists.values() for i in v}
    if len(listed) != LISTED_STATIONS:
        p.append(f"{len(listed)} stations are listed, want {LISTED_STATIONS}")
    if len(rows) - len(listed) != UNLISTED_STATIONS:
        p.append(f"{len(rows) - len(listed)} stations stand in no list, want {UNLISTED_STATIONS}")

    without_key = {label for label in tree_labels if label not in lists}
    if without_key != TREE_LABELS_WITHOUT_KEY:
        p.append(f"tree labels without a key: {sorted(without_key)}, want {sorted(TREE_LABELS_WITHOUT_KEY)}")
    for key in keys:
        if key != "News" and key not in tree_labels:
            p.append(f"index key {key!r} is not a label of the tree")
    if "News" in tree_labels:
        p.append("'News' must not be a tree label")

    with_extra = 0
    for genre, subs in GENRE_TREE:
        if genre not in lists or not subs:
            continue
        own = set(lists[genre])
        from_subs = set()
        for sub in subs:
            if sub in lists:
                missing = set(lists[sub]) - own
                if missing:
                    p.append(f"{genre!r} lacks {len(missing)} station(s) of its sub-genre {sub!r}: "
                             + ", ".join(sorted(missing)))
                from_subs |= set(lists[sub])
        if own - from_subs:
            with_extra += 1
    if with_extra != GENRES_WITH_EXTRA_STATIONS:
        p.append(f"{with_extra} genres list stations beyond their sub-genres, want {GENRES_WITH_EXTRA_STATIONS}")
    for a, b in SAME_LISTS:
        if set(lists[a]) != set(lists[b]):
            p.append(f"{a!r} and {b!r} must list the same stations")

    n128 = sum(1 for r in rows if r["bitrate"] == "128")
    if n128 != BITRATE_128_COUNT:
        p.append(f"{n128} stations at 128 kbit/s, want {BITRATE_128_COUNT}")
    return p


def source_limited_counts(rows):
    facts = [url_facts(r["url"]) for r in rows]
    return {
        "names with '&'": sum("&" in r["name"] for r in rows),
        "http:// addresses": sum(s == "http" for s, _, _ in facts),
        "addresses naming a port": sum(port is not None for _, port, _ in facts),
        "addresses with a numeric IPv4 host": sum(numeric for _, _, numeric in facts),
    }


def check_outputs(rows, lists, files):
    """Reads the built text back the way the player will, as a last guard."""
    p = []
    genres = files["GETGENRES"]
    if len(genres) != GENRES_SIZE:
        p.append(f"GETGENRES is {len(genres)} bytes, want {GENRES_SIZE}")
    if not genres.startswith("a:13;k:8;Pop/Rock;a:9;k:1;0;s:6;Oldies;") or not genres.endswith("k:4;News;a:0;"):
        p.append("GETGENRES does not begin or end as it must")
    if parse_serialized(genres) != [(g, as_list(s)) for g, s in GENRE_TREE]:
        p.append("GETGENRES does not read back as the genre tree")

    index = files["GETALLSTATIONSIDS"]
    if not index.startswith(INDEX_PREFIX):
        p.append(f"GETALLSTATIONSIDS begins {index[:len(INDEX_PREFIX)]!r}, want {INDEX_PREFIX!r}")
    if parse_serialized(index) != [(k, as_list(lists[k])) for k, _ in INDEX_KEYS]:
        p.append("GETALLSTATIONSIDS does not read back as the index")

    text = files["GETALLSTATIONS"]
    if not text.startswith('<?xml version="1.0"?>\r\n') or not text.endswith("\r\n</root>"):
        p.append("GETALLSTATIONS must open with the bare declaration and end on </root> without a line end")
    if re.search(r"(?<!\r)\n|\r(?!\n)", text):
        p.append("GETALLSTATIONS has a line end other than CR LF")
    empty = text.count("\r\n\r\n")
    if empty != EMPTY_LINES:
        p.append(f"GETALLSTATIONS has {empty} empty lines, want {EMPTY_LINES}")
    if text.count("&") != text.count("&amp;") or re.search(r"&(?!amp;)", text):
        p.append("GETALLSTATIONS may hold no reference but &amp;")
    try:
        doc = xml.dom.minidom.parseString(text.encode("ascii"))
    except Exception as e:  # any parser complaint is a broken resource
        p.append(f"GETALLSTATIONS is not well-formed XML: {e}")
        return p
    stations = [n for n in doc.documentElement.childNodes if n.nodeType == n.ELEMENT_NODE]
    by_id = {r["id"]: r for r in rows}
    for node in stations:
        sid = node.tagName[3:]
        row = by_id.get(sid)
        fields = [n for n in node.childNodes if n.nodeType == n.ELEMENT_NODE]
        got = [(f.tagName, "".join(t.data for t in f.childNodes).strip()) for f in fields]
        want = row and [("station", row["name"]), ("bitrate", row["bitrate"]), ("stationid", sid),
                        ("genres", f"[{row['genres']}]"), ("url", row["url"])]
        if got != want:
            p.append(f"station element {node.tagName} does not read back as its row")
    if len(stations) != len(rows):
        p.append(f"GETALLSTATIONS holds {len(stations)} station elements, want {len(rows)}")
    return p


def parse_serialized(text):
    """A strict reader for well-formed serialized text (enough to verify our
    own output; the player's lenient reader agrees on well-formed input)."""
    pos = 0

    def header(tag):
        nonlocal pos
        m = re.compile(tag + r":(\d+);").match(text, pos)
        if not m:
            raise ValueError(f"expected {tag}: at {pos}")
        pos = m.end()
        return int(m.group(1))

    def chars(n):
        nonlocal pos
        s = text[pos:pos + n]
        if text[pos + n:pos + n + 1] != ";":
            raise ValueError(f"missing ';' at {pos + n}")
        pos += n + 1
        return s

    def value():
        if text.startswith("s:", pos):
            return chars(header("s"))
        return [(chars(header("k")), value()) for _ in range(header("a"))]

    try:
        result = value()
    except ValueError:
        return None
    return result if pos == len(text) else None


def build(tsv_path):
    rows, problems = read_rows(tsv_path)
    tree_labels = {g for g, _ in GENRE_TREE} | {s for _, subs in GENRE_TREE for s in subs}
    index_keys = {k for k, _ in INDEX_KEYS}
    for row in rows:
        problems += check_row(row, tree_labels, index_keys)
    if problems:
        raise CatalogError(problems)
    lists = build_index(rows)
    problems += check_catalog(rows, lists)
    limited = source_limited_counts(rows)
    for what, full, floor in SOURCE_LIMITED:
        if not floor <= limited[what] <= full:
            problems.append(f"{what}: {limited[what]}, want at least {floor} (of {full})")
    files = {
        "GETGENRES": build_genres(),
        "GETALLSTATIONS": build_stations_xml(rows),
        "GETALLSTATIONSIDS": serialize([(k, as_list(lists[k])) for k, _ in INDEX_KEYS]),
    }
    problems += check_outputs(rows, lists, files)
    if problems:
        raise CatalogError(problems)
    return {name: text.encode("ascii") for name, text in files.items()}, limited


def summary(files, limited):
    out = [f"{name}: {len(data):,} bytes" for name, data in files.items()]
    for what, full, _ in SOURCE_LIMITED:
        out.append(f"{what}: {limited[what]} (full figure {full})")
    return "\n".join(out)


def genre_header():
    """The genre tree as a C++ header, for the tests that expect it."""
    def quoted(text):
        return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
    lines = ["// Made by tools/catalog/make_catalog.py --genre-header from its GENRE_TREE:",
             "// the genre tree in the order the player shows it; \"News\" is the empty group",
             "// the resource carries and the tree never shows.",
             "#pragma once", "", "#include <string>", "#include <utility>", "#include <vector>", "",
             "inline const std::vector<std::pair<std::string, std::vector<std::string>>>& ExpectedGenreTree() {",
             "    static const std::vector<std::pair<std::string, std::vector<std::string>>> tree = {"]
    for genre, subs in GENRE_TREE:
        lines.append(f"        {{{quoted(genre)}, {{{', '.join(quoted(s) for s in subs)}}}}},")
    lines += ["    };", "    return tree;", "}", ""]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true",
                    help="compare with the files on disk instead of writing them")
    ap.add_argument("--source", type=Path, default=CATALOG_DIR / "stations.tsv",
                    help="station rows (default: resources/catalog/stations.tsv)")
    ap.add_argument("--out", type=Path, default=None,
                    help="folder of the three resources (default: the source's folder)")
    ap.add_argument("--quiet", action="store_true", help="print nothing on success")
    ap.add_argument("--genre-header", type=Path, default=None,
                    help="write the genre tree as a C++ header for the tests, and nothing else")
    args = ap.parse_args(argv)
    if args.genre_header:
        text = genre_header()
        # Unchanged text leaves the file alone, so nothing is rebuilt for nothing.
        if not args.genre_header.is_file() or args.genre_header.read_text() != text:
            args.genre_header.parent.mkdir(parents=True, exist_ok=True)
            args.genre_header.write_text(text)
        return 0
    out_dir = args.out or args.source.parent

    try:
        files, limited = build(args.source)
    except CatalogError as e:
        print(f"{args.source}: the catalog does not hold together:", file=sys.stderr)
        for problem in e.problems:
            print(f"  - {problem}", file=sys.stderr)
        return 1

    if args.check:
        stale = []
        for name, data in files.items():
            path = out_dir / name
            if not path.is_file() or path.read_bytes() != data:
                stale.append(name)
        if stale:
            print(f"{out_dir}: {', '.join(stale)} differ from what {args.source.name} produces; "
                  f"run {Path(__file__).name} and commit the result", file=sys.stderr)
            return 1
        if not args.quiet:
            print("catalog resources are up to date")
            print(summary(files, limited))
        return 0

    out_dir.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (out_dir / name).write_bytes(data)
    if not args.quiet:
        print(summary(files, limited))
    return 0


if __name__ == "__main__":
    sys.exit(main())
