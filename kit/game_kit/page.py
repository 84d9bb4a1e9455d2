"""The group's page: one self-contained HTML file a person reads.

Nothing in it comes from elsewhere: its style is inline, its charts are
inline SVG, it has no script, and its Content-Security-Policy forbids
fetching anything, so it opens the same from a mail, a share or an archive.
Every text from a report (function names, paths, exception texts) is
written as text: markup characters escaped, and the characters that move or
hide text (controls, bidirectional marks) shown as \\uXXXX."""
import html
import os
import tempfile
import unicodedata

STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; background: #fff; }
h1 { font-size: 1.5em; }
section { border: 1px solid #ccc; border-radius: 6px; padding: 0.8em 1.2em; margin: 1em 0; }
h2 { font-size: 1.2em; margin: 0.2em 0; }
code, pre { font-family: monospace; }
.signature { color: #555; word-break: break-all; }
table.figures td { padding: 0.1em 0.8em 0.1em 0; vertical-align: top; }
.charts { display: flex; flex-wrap: wrap; gap: 2em; }
.chart text { font: 11px sans-serif; fill: #333; }
.chart rect { fill: #4a7bd0; }
ol.frames { font-family: monospace; }
pre.stack { background: #f4f4f4; padding: 0.6em; overflow-x: auto; }
"""
POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:"


def shown(text):
    """A text from a report, as HTML text."""
    if text is None:
        return ""
    out = []
    for character in str(text):
        if unicodedata.category(character) in ("Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"):
            code = ord(character)
            out.append("\\x%02x" % code if code < 0x100 else "\\u%04x" % code if code < 0x10000 else
                       "\\U%08x" % code)
        else:
            out.append(character)
    return html.escape("".join(out), quote=True)


def bar_chart(title, counts):
    """A small horizontal bar chart in inline SVG: one bar a (label, count)."""
    rows = list(counts)
    if not rows:
        return ""
    width, label_width, height = 460, 250, 18
    top = max(count for _, count in rows)
    parts = ['<svg class="chart" role="img" width="%d" height="%d" viewBox="0 0 %d %d">' % (
        width, 22 + height * len(rows), width, 22 + height * len(rows)),
        '<title>%s</title>' % shown(title), '<text x="0" y="14" font-weight="bold">%s</text>' % shown(title)]
    for row, (label, count) in enumerate(rows):
        y = 22 + row * height
        bar = max(2, int((width - label_width - 40) * count / top))
        parts.append('<text x="0" y="%d">%s</text>' % (y + 13, shown(label if len(label) <= 40 else
                                                                      label[:39] + "\u2026")))
        parts.append('<rect x="%d" y="%d" width="%d" height="%d"></rect>' % (label_width, y + 3, bar, height - 6))
        parts.append('<text x="%d" y="%d">%d</text>' % (label_width + bar + 4, y + 13, count))
    parts.append("</svg>")
    return "".join(parts)


def stack_text(frames):
    lines = []
    for frame in frames:
        where = "%s+0x%x" % (frame["module"], frame["offset"]) if frame["module"] else \
            "0x%08x (in no module)" % frame["offset"]
        line = "#%-3d %s" % (frame["index"], where)
        if frame.get("function"):
            line += "  " + frame["function"]
        if frame.get("file"):
            line += "  %s:%s" % (frame["file"], frame["line"] if frame.get("line") is not None else "?")
        if frame.get("inlined"):
            line += "  (inlined)"
        if frame.get("repeated"):
            line += "  (and %d more times)" % frame["repeated"]
        lines.append(shown(line))
    return "\n".join(lines)


def group_section(number, entry):
    report = entry["example_report"]
    parts = ['<section class="group" id="bug-%d">' % number,
             '<h2>Bug %d: %d report%s</h2>' % (number, entry["count"], "" if entry["count"] == 1 else "s"),
             '<p class="signature"><code>%s</code></p>' % shown(entry["signature"])]
    parts.append('<ol class="frames">%s</ol>' % "".join("<li>%s</li>" % shown(frame) for frame in entry["frames"]))
    parts.append('<table class="figures">')
    parts.append('<tr><td>reports</td><td>%d</td></tr>' % entry["count"])
    parts.append('<tr><td>first seen</td><td>%s</td></tr>' % shown(entry["first_seen"] or "?"))
    parts.append('<tr><td>last seen</td><td>%s</td></tr>' % shown(entry["last_seen"] or "?"))
    parts.append('<tr><td>installations</td><td>%d</td></tr>' % len(entry["installations"]))
    parts.append('<tr><td>builds</td><td>%s</td></tr>' % "<br>".join(
        "%s: %d" % (shown(build), count) for build, count in entry["builds"].most_common()))
    parts.append("</table>")
    parts.append('<div class="charts">%s%s</div>' % (
        bar_chart("Reports per build", entry["builds"].most_common()),
        bar_chart("Reports per day", sorted(entry["days"].items()))))
    if entry["messages"]:
        parts.append("<h3>Messages</h3><ul class=\"messages\">%s</ul>" % "".join(
            "<li>%s <small>(%d)</small></li>" % (shown(message), count)
            for message, count in entry["messages"].most_common()))
    parts.append("<h3>Example report</h3><p><code>%s</code></p>" % shown(entry["example"]))
    if report["exception"]:
        parts.append("<p>%s %s at %s</p>" % (shown(report["exception"]["code"]), shown(report["exception"]["name"]),
                                             shown(report["exception"]["address"])))
    if report["thrown_from"]:
        parts.append('<h4>Thrown from</h4><pre class="stack">%s</pre>' % stack_text(report["thrown_from"]))
    parts.append('<h4>Crashing thread</h4><pre class="stack">%s</pre>' % stack_text(report["crashing_thread"]))
    parts.append("</section>")
    return "\n".join(parts)


def render(groups):
    total = sum(entry["count"] for entry in groups)
    body = "\n".join(group_section(number, entry) for number, entry in enumerate(groups, 1))
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"%s\">\n"
            "<title>Crash reports: %d in %d group%s</title>\n<style>%s</style></head>\n<body>\n"
            "<h1>Crash reports: %d in %d group%s</h1>\n%s\n</body></html>\n" % (
                POLICY, total, len(groups), "" if len(groups) == 1 else "s", STYLE, total, len(groups),
                "" if len(groups) == 1 else "s", body))


def write_page(path, groups):
    """Writes the page through a temporary file and a rename: a reader
    never sees half a page."""
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix=".page-", suffix=".html")
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8", errors="surrogateescape") as output:
            output.write(render(groups))
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise
