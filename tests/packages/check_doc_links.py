#!/usr/bin/env python3
"""Checks that every relative link in a set of Markdown guides resolves
among them, as they lie side by side in one folder once installed
(/usr/share/doc/qx318-tools/): the file a link names is one of them, and
the anchor after '#' is one of that file's headings.

Usage: check_doc_links.py GUIDE.md...   (the files, from the sources or
the installed folder)
"""
import re
import sys
from pathlib import Path

INLINE_LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
REFERENCE_LINK = re.compile(r"^\s*\[[^\]]+\]:\s*(\S+)", re.MULTILINE)
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$", re.MULTILINE)
FENCE = re.compile(r"^```.*?^```", re.MULTILINE | re.DOTALL)
CODE_SPAN = re.compile(r"`[^`\n]*`")


def anchor_of(heading):
    """The anchor a heading gets where Markdown is shown (GitHub's rule):
    lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"[`*_]", "", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors_of(text):
    anchors, seen = set(), {}
    for heading in HEADING.findall(FENCE.sub("", text)):
        anchor = anchor_of(heading)
        count = seen.get(anchor, 0)
        seen[anchor] = count + 1
        anchors.add(anchor if count == 0 else f"{anchor}-{count}")
    return anchors


def links_of(text):
    prose = CODE_SPAN.sub("", FENCE.sub("", text))
    return INLINE_LINK.findall(prose) + REFERENCE_LINK.findall(prose)


def is_external(target):
    return re.match(r"^[a-z][a-z0-9+.-]*:", target) is not None


def main(paths):
    guides = {Path(p).name: Path(p).read_text(encoding="utf-8") for p in paths}
    anchors = {name: anchors_of(text) for name, text in guides.items()}
    broken = []
    checked = 0
    for name, text in guides.items():
        for target in links_of(text):
            if is_external(target):
                continue
            checked += 1
            file_part, _, anchor = target.partition("#")
            linked = name if file_part == "" else file_part
            if linked not in guides:
                broken.append(f"{name}: {target}: no {linked} among the installed guides")
            elif anchor and anchor not in anchors[linked]:
                broken.append(f"{name}: {target}: {linked} has no heading #{anchor}")
    for problem in broken:
        print(problem, file=sys.stderr)
    if broken:
        return 1
    print(f"{checked} links in {len(guides)} guides resolve: {', '.join(sorted(guides))}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
