#!/usr/bin/env python3
"""Tests of the catalog generator: a broken source must be refused with a
message that names the fault, and --check must notice a stale resource.

Run: python3 tools/catalog/test_make_catalog.py
"""

import contextlib
import io
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_catalog  # noqa: E402

SOURCE = make_catalog.CATALOG_DIR / "stations.tsv"
COL = {name: i for i, name in enumerate(make_catalog.COLUMNS)}


def rows_of(text):
    lines = text.rstrip("\n").split("\n")
    return lines[0], [line.split("\t") for line in lines[1:]]


def first(rows, pred):
    return next(r for r in rows if pred(r))


def labels(row):
    return row[COL["labels"]].split(";") if row[COL["labels"]] else []


def set_labels(row, new):
    row[COL["labels"]] = ";".join(new)


# Each case breaks the real source in one way and names a phrase the refusal
# must contain. The edit gets the parsed rows and changes them in place.
def drop_label(label):
    def edit(rows):
        row = first(rows, lambda r: label in labels(r))
        set_labels(row, [x for x in labels(row) if x != label])
    return edit


def set_field(column, value, pred=lambda r: True):
    def edit(rows):
        first(rows, pred)[COL[column]] = value
    return edit


def duplicate_id(rows):
    rows[1][COL["id"]] = rows[0][COL["id"]]


def add_label(label):
    def edit(rows):
        row = first(rows, lambda r: label not in labels(r) and labels(r))
        set_labels(row, labels(row) + [label])
    return edit


def repeat_label(rows):
    row = first(rows, labels)
    set_labels(row, labels(row) + labels(row)[:1])


def move_to_unlisted(rows):
    row = first(rows, lambda r: labels(r) == ["Classical"])
    set_labels(row, [])


CASES = [
    ("a key one id short", drop_label("Jazz"), "index key 'Jazz': 18 ids, want 19"),
    ("sub-genre station missing from its genre", drop_label("Pop/Rock"), "'Pop/Rock' lacks 1 station"),
    ("Swing and Big Band drifting apart", drop_label("Big Band"), "'Swing' and 'Big Band' must list the same"),
    ("id used twice", duplicate_id, "ids used twice"),
    ("id out of range", set_field("id", "26277"), "is not a 5-digit id"),
    ("name too short", set_field("name", "P1"), "has 2 characters"),
    ("markup in a name", set_field("name", "Rock <Live>"), "name holds a character the catalog cannot carry"),
    ("bit rate out of range", set_field("bitrate", "320"), "bit rate '320' is not in 8..256"),
    ("128 count off", set_field("bitrate", "64", lambda r: r[COL["bitrate"]] == "128"),
     "128 stations at 128 kbit/s, want 129"),
    ("brackets written in the source", set_field("genres", "[Jazz]"), "carry no brackets"),
    ("genre words too long", set_field("genres", "Jazz Blues Soul Funk Swing Bop"), "genre words"),
    ("address that is not http(s)", set_field("url", "ftp://example.org/x"), "must be http(s)"),
    ("tree label without a key", add_label("Film"), "'Film' is a tree label without an index key"),
    ("unknown label", add_label("Polka"), "'Polka' is not an index key"),
    ("label named twice", repeat_label, "a label is named twice"),
    ("News one too many", add_label("News"), "index key 'News': 6 ids, want 5"),
    ("one more unlisted station", move_to_unlisted, "stations stand in no list, want 31"),
    ("losing an '&' name", set_field("name", "NME 1 - Classic and New Indie Alt",
                                     lambda r: r[COL["name"]].startswith("NME 1")),
     "names with '&': 5, want at least 6"),
]


def run(argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        rc = make_catalog.main(argv)
    return rc, out.getvalue() + err.getvalue()


class GeneratorTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="catalog-test-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        self.header, self.rows = rows_of(SOURCE.read_text(encoding="ascii"))

    def write_source(self, rows):
        path = self.tmp / "stations.tsv"
        path.write_text("\n".join([self.header] + ["\t".join(r) for r in rows]) + "\n", encoding="ascii")
        return path

    def test_committed_resources_match_source(self):
        rc, text = run(["--check"])
        self.assertEqual(rc, 0, text)

    def test_broken_source_is_refused(self):
        for name, edit, phrase in CASES:
            with self.subTest(name):
                rows = [list(r) for r in self.rows]
                edit(rows)
                src = self.write_source(rows)
                rc, text = run(["--source", str(src), "--quiet"])
                self.assertEqual(rc, 1, text)
                self.assertIn("does not hold together", text)
                self.assertIn(phrase, text)
                for output in make_catalog.OUTPUTS:
                    self.assertFalse((self.tmp / output).exists(), f"{output} written despite errors")

    def test_check_notices_stale_or_missing_resource(self):
        src = self.write_source(self.rows)
        self.assertEqual(run(["--source", str(src), "--quiet"])[0], 0)
        self.assertEqual(run(["--source", str(src), "--check", "--quiet"])[0], 0)

        data = (self.tmp / "GETALLSTATIONS").read_bytes()
        (self.tmp / "GETALLSTATIONS").write_bytes(data.replace(b"\r\n", b"\n", 1))
        rc, text = run(["--source", str(src), "--check", "--quiet"])
        self.assertEqual(rc, 1)
        self.assertIn("GETALLSTATIONS differ", text)

        (self.tmp / "GETGENRES").unlink()
        rc, text = run(["--source", str(src), "--check", "--quiet"])
        self.assertEqual(rc, 1)
        self.assertIn("GETGENRES", text)

    def test_reordered_rows_change_only_order(self):
        # Row order is the catalog's order and each list's order; the counts
        # hold whatever the order, as long as the first Pop/Rock row stays first.
        pop = [r for r in self.rows if "Pop/Rock" in labels(r)]
        rest = [r for r in self.rows if "Pop/Rock" not in labels(r)]
        src = self.write_source(pop[:1] + list(reversed(pop[1:] + rest)))
        rc, text = run(["--source", str(src), "--quiet"])
        self.assertEqual(rc, 0, text)
        index = (self.tmp / "GETALLSTATIONSIDS").read_bytes()
        self.assertEqual(len(index), len((make_catalog.CATALOG_DIR / "GETALLSTATIONSIDS").read_bytes()))
        self.assertNotEqual(index, (make_catalog.CATALOG_DIR / "GETALLSTATIONSIDS").read_bytes())


if __name__ == "__main__":
    unittest.main(verbosity=1)
