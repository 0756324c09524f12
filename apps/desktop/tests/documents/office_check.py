#!/usr/bin/env python3
"""Runs whole document jobs that write a brief (DOCX) and slides (PPTX), reads the brief with
python-docx, and converts both with LibreOffice to check their pages and texts."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import docx

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def pdf_info(path):
    out = subprocess.run(["pdfinfo", str(path)], check=True, capture_output=True, text=True).stdout
    pages = int(re.search(r"^Pages:\s+(\d+)", out, re.M).group(1))
    w, h = map(float, re.search(r"^Page size:\s+([\d.]+) x ([\d.]+) pts", out, re.M).groups())
    return pages, w, h


def pdf_pages(path):
    out = subprocess.run(["pdftotext", "-layout", str(path), "-"], check=True, capture_output=True,
                         text=True).stdout
    return out.split("\f")


def main():
    tests = sys.argv[1]
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if soffice is None or shutil.which("pdfinfo") is None:
        print("LibreOffice or poppler-utils missing: run scripts/setup", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="fennu-documents-office-") as tmp:
        tmp = Path(tmp)
        env = dict(os.environ, FENNU_DOCUMENTS_OUT=str(tmp))
        subprocess.run([tests, "--gtest_filter=Documents.WritesFilesForTheOfficeCheck"], check=True,
                       env=env, stdout=subprocess.DEVNULL)

        d = docx.Document(str(tmp / "brief.docx"))
        texts = [p.text for p in d.paragraphs]
        check(texts[0] == "Kettle report", "brief title: %r" % texts[:1])
        check(any("Kettles boil water quickly [1]" in t for t in texts), "brief paragraph: %r" % texts)
        check(any(t.startswith("[2] Kettle ") for t in texts), "brief sources: %r" % texts)

        profile = (tmp / "profile").as_uri()
        subprocess.run([soffice, "-env:UserInstallation=" + profile, "--headless", "--norestore", "--nologo",
                        "--convert-to", "pdf", "--outdir", str(tmp / "out"),
                        str(tmp / "brief.docx"), str(tmp / "slides.pptx")],
                       check=True, env=dict(os.environ, HOME=str(tmp / "home")),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=500)

        pages, w, h = pdf_info(tmp / "out" / "brief.pdf")
        check(pages == 1, "brief is one page, got %d" % pages)
        check(abs(w - 595.3) < 1 and abs(h - 841.9) < 1, "brief on A4, got %.1f x %.1f" % (w, h))
        text = "\n".join(pdf_pages(tmp / "out" / "brief.pdf"))
        for expected in ["Kettle report", "Kettles boil water quickly [1]", "Descale it monthly [2]",
                         "Sources", "[1] Kettle "]:
            check(expected in text, "brief text has %r" % expected)

        # A title slide, the opening, two sections and the sources.
        pages, w, h = pdf_info(tmp / "out" / "slides.pdf")
        check(pages == 5, "slides: five pages, got %d" % pages)
        check(abs(w - 960) < 1 and abs(h - 540) < 1, "slides 16:9, got %.1f x %.1f" % (w, h))
        slides = pdf_pages(tmp / "out" / "slides.pdf")
        check("Kettle report" in slides[0], "title slide")
        check("Use" in slides[2] and "Switch it on" in slides[2], "section slide: %r" % slides[2:3])
        check("Sources" in slides[4] and "[2] Kettle " in slides[4], "sources slide")

    for f in failures:
        print("FAILED:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
