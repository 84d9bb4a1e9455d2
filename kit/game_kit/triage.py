"""Reports sorted into bugs: each report's signature, and the figures of
each group (how many reports, from which builds and installations, when,
with which exception texts).

A signature is the exception (code, route, C++ type) and the first few
functions of the game's own modules, named as `names.normalise` names them:
from the throwing stack for an escaping exception (where the bug is), else
from the crashing thread; the run-time's and the guard's functions left out,
a recursion counted once. A frame without a name (its build's symbols are
in no store) counts by module, build and offset, so such a report can only
meet reports of its own build at the same code, never another bug."""
import collections

from game_kit import names

# The kit's own images: a bug is never theirs to own in a signature.
KIT_MODULES = {"game.exe", "eh.dll", "crash-handler.exe"}
SIGNATURE_FRAMES = 3
# Frames without names cannot be told from the run-time's (an escaping
# exception's stack starts with the terminate route's own frames), so more
# of them are kept: enough to reach the throw site.
UNNAMED_FRAMES = 8
FIELDS = ("signature", "count", "reports", "builds", "first_seen", "last_seen", "installations", "messages",
          "example")


def game_module_names(report):
    """The lower-case names of the game's own modules, the kit's left out."""
    return {module["name"].lower() for module in report["modules"]
            if module["game"] and module["name"].lower() not in KIT_MODULES}


def is_own_frame(frame, game):
    if not frame["module"] or frame["module"].lower() not in game:
        return False
    return not names.is_runtime(names.normalise(frame["function"]))


def leading_runtime_frames(frames, game):
    """How many frames before the first of the game's own functions; 0 when
    the stack holds none (then every frame is worth showing)."""
    for position, frame in enumerate(frames):
        if is_own_frame(frame, game):
            return position
    return 0


def build_label(report):
    """The build a report is from: each game module's name and build."""
    labels = ["%s %s" % (module["name"], module["build"] or "?") for module in report["modules"]
              if module["game"] and module["name"].lower() not in KIT_MODULES]
    return ", ".join(labels) or "?"


def signature(report):
    """(signature text, the frames it names)."""
    game = game_module_names(report)
    builds = {module["name"].lower(): module["build"] or "?" for module in report["modules"]}
    thrown = [frame for frame in report["thrown_from"] if is_own_frame(frame, game)]
    frames = report["thrown_from"] if thrown else report["crashing_thread"]
    named = []
    unnamed = 0
    for frame in frames:
        if not frame["module"] or frame["module"].lower() not in game:
            continue
        function = names.normalise(frame["function"])
        if function and names.is_runtime(function):
            continue
        if function:
            name = function
        else:
            name = "%s+0x%x (build %s)" % (frame["module"], frame["offset"], builds.get(frame["module"].lower()))
        if name in named:
            continue  # a recursion counts once
        named.append(name)
        unnamed += not function
        if len(named) >= (UNNAMED_FRAMES if unnamed else SIGNATURE_FRAMES):
            break
    exception = report["exception"] or {}
    parts = [exception.get("code") or "no exception", report["route"] or "",
             (report["cxx_exception"] or {}).get("type") or ""]
    text = " | ".join(part for part in parts if part) + " | " + (" < ".join(named) or "(no frame in the game)")
    return text, named


def group(reports):
    """Reports (read, in order) -> groups, most reports first; each with
    its figures and, for the page, its frames, days and example report."""
    groups = collections.OrderedDict()
    for report in reports:
        text, frames = signature(report)
        entry = groups.get(text)
        if entry is None:
            entry = groups[text] = {"signature": text, "count": 0, "reports": [], "builds": collections.Counter(),
                                    "first_seen": None, "last_seen": None, "installations": set(),
                                    "messages": collections.Counter(), "example": report["report"],
                                    "frames": frames, "days": collections.Counter(), "example_report": report}
        entry["count"] += 1
        entry["reports"].append(report["report"])
        entry["builds"][build_label(report)] += 1
        seen = report.get("time_utc")
        if seen:
            entry["first_seen"] = min(entry["first_seen"] or seen, seen)
            entry["last_seen"] = max(entry["last_seen"] or seen, seen)
            entry["days"][seen[:10]] += 1
        if report.get("installation"):
            entry["installations"].add(report["installation"])
        message = (report["cxx_exception"] or {}).get("message")
        if message is not None:
            entry["messages"][message] += 1
    return sorted(groups.values(), key=lambda entry: (-entry["count"], entry["signature"]))


def as_json(entry):
    """A group's --json object: its figures, nothing of the page's."""
    return {"signature": entry["signature"], "count": entry["count"], "reports": entry["reports"],
            "builds": dict(entry["builds"].most_common()), "first_seen": entry["first_seen"],
            "last_seen": entry["last_seen"], "installations": len(entry["installations"]),
            "messages": dict(entry["messages"].most_common()), "example": entry["example"]}


def builds_without_symbols(reports):
    """{game module and build: number of reports} of the game's modules
    whose symbols no store held, in order of first appearance."""
    missing = collections.Counter()
    for report in reports:
        lacking = set(name.lower() for name in report["symbols_missing"])
        for module in report["modules"]:
            if module["game"] and module["name"].lower() in lacking:
                missing["%s build %s" % (module["name"], module["build"] or "?")] += 1
    return missing
