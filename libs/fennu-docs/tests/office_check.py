#!/usr/bin/env python3
"""Reads the fixture DOCX with python-docx, and converts the DOCX and PPTX to PDF with LibreOffice
(one process for both, private profile) to check page sizes, page counts and texts."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import docx
from docx.oxml.ns import qn
from docx.shared import Pt, RGBColor

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


DOCX_PARTS = ["[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels", "word/document.xml",
              "word/styles.xml", "docProps/core.xml"]


def check_zip(path, first_parts, count):
    with zipfile.ZipFile(path) as z:
        check(z.testzip() is None, "%s: every entry reads back" % path.name)
        infos = z.infolist()
        check([i.filename for i in infos[:len(first_parts)]] == first_parts, "%s: entry order" % path.name)
        check(len(infos) == count, "%s: %d entries, got %d" % (path.name, count, len(infos)))
        for i in infos:
            check(i.date_time == (1980, 1, 1, 0, 0, 0) and i.external_attr >> 16 == 0o100644
                  and i.compress_type == zipfile.ZIP_DEFLATED and i.create_system == 3,
                  "%s: %s is a deflated regular file, mode 0644, dated 1980-01-01" % (path.name, i.filename))


def check_docx(path):
    d = docx.Document(str(path))
    title = 'Budget & <Plans> for "2026"'
    check(d.core_properties.title == title, "core title: %r" % d.core_properties.title)
    paras = d.paragraphs
    by_style = {}
    for p in paras:
        by_style.setdefault(p.style.name, []).append(p.text)
    check(paras[0].style.name == "Title" and paras[0].text == title, "first paragraph is the Title")
    check(by_style.get("Heading 1") == ["Spending", "Risks", "\u05ea\u05e7\u05e6\u05d9\u05d1", "Sources"],
          "headings: %r" % by_style.get("Heading 1"))
    bullets = by_style.get("List Bullet", [])
    check(bullets[:2] == ["\u2022\tTravel is cut in half [1]", "\u2022\tHardware stays the same [2][3]"],
          "bullets: %r" % bullets)
    check(len(bullets) == 5, "five bullets, got %d" % len(bullets))
    check(by_style.get("Source") == ["[1] Budget notes 2026.pdf", "[2] Q3 <costs> & travel.xlsx",
                                     "[3] Hiring plan.docx"], "sources: %r" % by_style.get("Source"))
    check("Savings go to training [3]." in by_style.get("Normal", []), "paragraph with bold marks removed")

    cites = [r for p in paras for r in p.runs if re.fullmatch(r"\[\d+\]", r.text)]
    check(len(cites) >= 7 and all(r.font.superscript for r in cites), "citations are superscript")
    hebrew = [p for p in paras if "(Hebrew)" in p.text]
    check(len(hebrew) == 1 and hebrew[0]._p.pPr.find(qn("w:bidi")) is not None, "Hebrew paragraph is bidi")
    check(paras[1]._p.pPr.find(qn("w:bidi")) is None, "Latin paragraph is not bidi")

    styles = d.styles
    check(styles["Title"].font.bold and styles["Title"].font.size == Pt(20), "Title style 20pt bold")
    check(styles["Heading 1"].font.bold and styles["Heading 1"].font.size == Pt(14), "Heading 1 style 14pt bold")
    check(styles["Source"].font.size == Pt(10) and styles["Source"].font.color.rgb == RGBColor(0x55, 0x55, 0x55),
          "Source style 10pt grey")
    check(styles["List Bullet"].base_style.name == "Normal", "List Bullet based on Normal")
    s = d.sections[0]
    check((s.page_width.twips, s.page_height.twips) == (11906, 16838), "A4 page")
    check(s.top_margin.twips == s.left_margin.twips == 1418, "margins 2.5 cm")


def pdf_info(path):
    out = subprocess.run(["pdfinfo", str(path)], check=True, capture_output=True, text=True).stdout
    pages = int(re.search(r"^Pages:\s+(\d+)", out, re.M).group(1))
    w, h = map(float, re.search(r"^Page size:\s+([\d.]+) x ([\d.]+) pts", out, re.M).groups())
    return pages, w, h


def pdf_pages_text(path):
    out = subprocess.run(["pdftotext", "-layout", str(path), "-"], check=True, capture_output=True,
                         text=True).stdout
    return out.split("\f")


def check_pdfs(out):
    pages, w, h = pdf_info(out / "brief.pdf")
    check(pages == 1, "brief is one page, got %d" % pages)
    check(abs(w - 595.3) < 1 and abs(h - 841.9) < 1, "brief on A4, got %.1f x %.1f" % (w, h))
    text = "\n".join(pdf_pages_text(out / "brief.pdf"))
    for expected in ['Budget & <Plans> for "2026"', "Travel is cut in half [1]", "Prices may rise again",
                     "Sources", "[2] Q3 <costs> & travel.xlsx"]:
        check(expected in text, "brief PDF text has %r" % expected)

    pages, w, h = pdf_info(out / "slides.pdf")
    check(pages == 7, "seven slides give seven pages, got %d" % pages)
    check(abs(w - 960) < 1 and abs(h - 540) < 1, "slides are 16:9 (960 x 540 pt), got %.1f x %.1f" % (w, h))
    texts = pdf_pages_text(out / "slides.pdf")
    check("Quarterly review" in texts[0], "title slide")
    check("Costs fell while hiring went on" in texts[1], "opening slide")
    check("Hiring step 7" in texts[3] and "Hiring step 8" not in texts[3], "seven bullets on a slide")
    check("Untitled point" in texts[4], "slide with an empty heading")
    check("Sources" in texts[6] and "[3] Team notes.txt" in texts[6], "sources slide")


def main():
    writer = sys.argv[1]
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if soffice is None or shutil.which("pdfinfo") is None:
        print("LibreOffice or poppler-utils missing: run scripts/setup", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="fennu-docs-office-") as tmp:
        tmp = Path(tmp)
        subprocess.run([writer, str(tmp)], check=True)
        check_zip(tmp / "brief.docx", DOCX_PARTS, 6)
        check_zip(tmp / "slides.pptx", ["[Content_Types].xml", "_rels/.rels", "docProps/core.xml"], 10 + 2 * 7)
        check_docx(tmp / "brief.docx")

        env = dict(os.environ, HOME=str(tmp / "home"))
        # A private profile per run, so parallel runs do not share LibreOffice's user folder or lock.
        profile = (tmp / "profile").as_uri()
        subprocess.run([soffice, "-env:UserInstallation=" + profile, "--headless", "--norestore", "--nologo",
                        "--convert-to", "pdf", "--outdir", str(tmp / "out"),
                        str(tmp / "brief.docx"), str(tmp / "slides.pptx")],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=500)
        check_pdfs(tmp / "out")

    for f in failures:
        print("FAILED:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
