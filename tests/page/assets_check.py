"""Checks the built page's files, the ones the program embeds.

  assets_check.py DIST_DIR LOGO_DIR

DIST_DIR is the page build's output, LOGO_DIR the application logos; the
embedded table is made of both (the logos fill /logo/ where the page has
none), so together they must give exactly the 24 keys of the table.
"""

import re
import sys
import unittest
from html.parser import HTMLParser
from pathlib import Path

DIST = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("dist")
LOGOS = Path(sys.argv[2]) if len(sys.argv) > 2 else Path("icons/logo")
LOGO_SIZES = (20, 29, 40, 50, 57, 58, 60, 72, 76, 80, 87, 100, 114, 120, 144, 152, 167, 180, 1024)


def table_keys():
    keys = {"/" + p.relative_to(DIST).as_posix() for p in DIST.rglob("*") if p.is_file()}
    keys |= {"/logo/" + p.name for p in LOGOS.glob("*.png")}
    return keys


class Document(HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = []  # (tag, attrs, path of enclosing tags)
        self.stack = []
        self.root_content = []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs), tuple(self.stack)))
        if self.stack and self.stack[-1] == "div#root":
            self.root_content.append(tag)
        if tag not in ("meta", "link", "br", "img", "input"):
            self.stack.append("div#root" if tag == "div" and dict(attrs).get("id") == "root" else tag)

    def handle_startendtag(self, tag, attrs):
        self.tags.append((tag, dict(attrs), tuple(self.stack)))
        if self.stack and self.stack[-1] == "div#root":
            self.root_content.append(tag)

    def handle_endtag(self, tag):
        if self.stack:
            self.stack.pop()

    def handle_data(self, data):
        if self.stack and self.stack[-1] == "div#root" and data.strip():
            self.root_content.append(data)

    def find(self, tag, **want):
        return [a for t, a, _ in self.tags if t == tag and all(a.get(k) == v for k, v in want.items())]


class BuiltPage(unittest.TestCase):
    def test_the_table_gets_exactly_the_24_keys(self):
        keys = table_keys()
        scripts = [k for k in keys if re.fullmatch(r"/assets/index-[A-Za-z0-9_-]{8}\.js", k)]
        styles = [k for k in keys if re.fullmatch(r"/assets/index-[A-Za-z0-9_-]{8}\.css", k)]
        self.assertEqual(len(scripts), 1, sorted(keys))
        self.assertEqual(len(styles), 1, sorted(keys))
        want = {"/index.html", "/favicon.svg", "/icons.svg", scripts[0], styles[0]}
        want |= {f"/logo/{n}.png" for n in LOGO_SIZES}
        self.assertEqual(len(want), 24)
        self.assertEqual(sorted(keys), sorted(want))

    def test_index_html_is_the_document_described(self):
        raw = (DIST / "index.html").read_bytes()
        text = raw.decode("utf-8")
        self.assertTrue(text.lower().startswith("<!doctype html>"))
        doc = Document()
        doc.feed(text)
        html = doc.find("html")
        self.assertEqual(len(html), 1)
        self.assertEqual(html[0].get("lang"), "en")
        self.assertTrue(doc.find("meta", charset="UTF-8"))
        self.assertEqual([m["content"] for m in doc.find("meta", name="viewport")], ["width=device-width, initial-scale=1.0"])
        self.assertEqual([m["content"] for m in doc.find("meta", name="description")],
                         ["Secure Hardware Authentication Gateway for Arvello DSP Controllers."])
        self.assertEqual(re.findall(r"<title>(.*?)</title>", text), ["Tonvexa Suite — Arvello"])
        self.assertEqual(doc.find("link", rel="icon"), [{"rel": "icon", "type": "image/png", "href": "/logo/144.png"}])
        self.assertEqual([l["href"] for l in doc.find("link", rel="apple-touch-icon")], ["/logo/180.png"])

        in_head = [(t, a) for t, a, path in doc.tags if "head" in path]
        scripts = [a for t, a in in_head if t == "script"]
        sheets = [a for t, a in in_head if t == "link" and a.get("rel") == "stylesheet"]
        self.assertEqual(len(scripts), 1)
        self.assertEqual(len(sheets), 1)
        self.assertEqual(scripts[0].get("type"), "module")
        self.assertRegex(scripts[0]["src"], r"^/assets/index-[A-Za-z0-9_-]{8}\.js$")
        self.assertRegex(sheets[0]["href"], r"^/assets/index-[A-Za-z0-9_-]{8}\.css$")
        # crossorigin without a value (or "anonymous") is the anonymous mode.
        for el in (scripts[0], sheets[0]):
            self.assertIn("crossorigin", el)
            self.assertIn(el["crossorigin"] or "anonymous", ("anonymous",))
        self.assertTrue((DIST / scripts[0]["src"].lstrip("/")).is_file())
        self.assertTrue((DIST / sheets[0]["href"].lstrip("/")).is_file())

        roots = [path for t, a, path in doc.tags if t == "div" and a.get("id") == "root"]
        self.assertEqual(len(roots), 1)
        self.assertIn("body", roots[0])
        self.assertEqual(doc.root_content, [], "div#root must be empty")
        body_tags = [t for t, a, path in doc.tags if path[-1:] == ("body",)]
        self.assertEqual(body_tags, ["div"])

    def test_web_fonts_are_asked_for_without_holding_the_first_paint(self):
        css = next((DIST / "assets").glob("index-*.css")).read_text()
        # An import would hold the whole sheet, and the first frame, until
        # the font service answers: the fonts come through the script instead.
        self.assertNotIn("@import", css)
        self.assertNotIn("fonts.googleapis.com", css)
        script = next((DIST / "assets").glob("index-*.js")).read_text()
        urls = re.findall(r"https://fonts\.googleapis\.com/css2\?[^'\"`]+", script)
        self.assertEqual(len(urls), 1, urls)
        self.assertRegex(urls[0], r"family=Fira\+Sans:wght@300(;400;500;600|\.\.)(;)?700")
        self.assertRegex(urls[0], r"family=Fira\+Code:wght@400(;500;600|\.\.)(;)?700")
        self.assertIn("display=swap", urls[0])

    def test_font_stacks_are_the_web_font_then_the_generic_family(self):
        css = next((DIST / "assets").glob("index-*.css")).read_text()
        for var, font, generic in (("--font-sans", "Fira Sans", "sans-serif"), ("--font-mono", "Fira Code", "monospace")):
            with self.subTest(var=var):
                found = re.search(var + r":\s*([^;}]+)[;}]", css)
                self.assertIsNotNone(found)
                stack = [f.strip().strip('"') for f in found.group(1).split(",")]
                self.assertEqual(stack, [font, generic])

    def test_the_two_svg_files(self):
        fav = (DIST / "favicon.svg").read_text()
        svg = re.search(r"<svg\b[^>]*>", fav).group(0)
        self.assertRegex(svg, r'\bwidth="48"')
        self.assertRegex(svg, r'\bheight="46"')
        self.assertRegex(svg, r'\bviewBox="0 0 48 46"')
        sprite = (DIST / "icons.svg").read_text()
        ids = re.findall(r'<symbol\b[^>]*\bid="([^"]+)"', sprite)
        self.assertEqual(len(ids), 6, ids)
        self.assertEqual(len(set(ids)), 6, ids)

    def test_logos_are_square_8_bit_rgba_pngs_of_their_size(self):
        for n in LOGO_SIZES:
            with self.subTest(size=n):
                head = (LOGOS / f"{n}.png").read_bytes()[:26]
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(head[12:16], b"IHDR")
                self.assertEqual(int.from_bytes(head[16:20], "big"), n)
                self.assertEqual(int.from_bytes(head[20:24], "big"), n)
                self.assertEqual((head[24], head[25]), (8, 6), "8-bit RGBA")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
