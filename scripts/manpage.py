#!/usr/bin/env python3
"""manpage.py [--version V] SOURCE.md -o PAGE: turns a manual page written in a small Markdown
subset into roff for man(7).

The subset (docs/man/*.md are written in it):
  # NAME(SECTION) - summary        the first line: the page's name, section and NAME line
  ## HEADING                       a section (.SH); ### HEADING a subsection (.SS)
  text lines                       paragraphs, separated by blank lines
  - `TERM` *ARG*: text             a tagged paragraph: TERM (and its arguments) over the
                                   indented text; the term ends at the first ': ' outside
                                   `code`. One line per option, continued by lines indented
                                   two spaces
  - text                           a bullet item
      4-space indented lines       an example shown as it is (no filling)
Inline: `code` is bold, *word* italic. Nothing else is special; backslashes, hyphens in code,
and a leading dot or quote are escaped for roff.
"""
import argparse
import re
import sys

INLINE = re.compile(r"`([^`]*)`|\*([^*\s][^*]*)\*")


def escape(text, code=False):
    text = text.replace("\\", "\\e")
    if code:
        text = text.replace("-", "\\-")
    return text


def inline(text):
    out, pos = [], 0
    for m in INLINE.finditer(text):
        out.append(escape(text[pos:m.start()]))
        if m.group(1) is not None:
            out.append("\\fB" + escape(m.group(1), code=True) + "\\fR")
        else:
            out.append("\\fI" + escape(m.group(2), code=True) + "\\fR")
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def line_out(text):
    # A line starting with a dot or an apostrophe would be a roff request.
    return "\\&" + text if text[:1] in (".", "'") else text


def split_term(item):
    """The term of a tagged item and its text, or None when the item has no term."""
    if not item.startswith("`"):
        return None
    in_code = False
    for i, ch in enumerate(item):
        if ch == "`":
            in_code = not in_code
        elif ch == ":" and not in_code and item[i + 1:i + 2] in (" ", ""):
            return item[:i], item[i + 1:].strip()
    return None


class Converter:
    def __init__(self, source, version):
        self.lines = source.splitlines()
        self.version = version
        self.out = []

    def fail(self, number, message):
        raise SystemExit(f"manpage.py: line {number}: {message}")

    def run(self):
        head = re.fullmatch(r"# ([\w.+-]+)\(([1-9])\) - (.+)", self.lines[0] if self.lines else "")
        if not head:
            self.fail(1, "the first line must be '# NAME(SECTION) - summary'")
        name, section, summary = head.groups()
        manual = "Korvex Manual"
        self.out.append(f'.TH "{name.upper()}" "{section}" "" "korvex {self.version}" "{manual}"')
        self.out.append(".SH NAME")
        self.out.append(line_out(f"{escape(name, code=True)} \\- {inline(summary)}"))
        i, n = 1, len(self.lines)
        paragraph = False  # inside running text that a blank line ends
        while i < n:
            line = self.lines[i]
            if not line.strip():
                paragraph = False
                i += 1
            elif line.startswith("## "):
                self.out.append(".SH " + line[3:].strip().upper())
                paragraph = False
                i += 1
            elif line.startswith("### "):
                self.out.append(".SS " + inline(line[4:].strip()))
                paragraph = False
                i += 1
            elif line.startswith("    "):
                self.out += [".PP", ".RS 4", ".nf"]
                while i < n and (self.lines[i].startswith("    ") or not self.lines[i].strip()):
                    if not self.lines[i].strip() and not (
                            i + 1 < n and self.lines[i + 1].startswith("    ")):
                        break
                    self.out.append(line_out(escape(self.lines[i][4:])))
                    i += 1
                self.out += [".fi", ".RE"]
                paragraph = False
            elif line.startswith("- "):
                item = [line[2:].strip()]
                i += 1
                while i < n and self.lines[i].startswith("  ") and not self.lines[i].startswith(
                        "    "):
                    item.append(self.lines[i].strip())
                    i += 1
                text = " ".join(item)
                tagged = split_term(text)
                if tagged:
                    self.out += [".TP", line_out(inline(tagged[0])), line_out(inline(tagged[1]))]
                else:
                    self.out += [".IP \\(bu 2", line_out(inline(text))]
                paragraph = False
            elif line.startswith("#"):
                self.fail(i + 1, "unknown heading level")
            else:
                if not paragraph:
                    self.out.append(".PP")
                    paragraph = True
                self.out.append(line_out(inline(line.strip())))
                i += 1
        return "\n".join(self.out) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Markdown subset to man(7) roff")
    parser.add_argument("source")
    parser.add_argument("-o", "--output", required=True)
    parser.add_argument("--version", default="")
    args = parser.parse_args()
    with open(args.source, encoding="utf-8") as f:
        page = Converter(f.read(), args.version).run()
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    sys.exit(main())
