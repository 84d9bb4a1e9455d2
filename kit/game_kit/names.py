"""Function names as a crash signature compares them.

One function is named differently by each build of the same source: with its
parameter list when the compiler kept it a call, by its bare name when it was
inlined, with a clone suffix (.cold, .part.1, .isra.0, .constprop.0...) when
the optimiser split or specialised it, with a return type when it is a
template instance. `normalise` reduces every spelling to the qualified name
alone, so that the same bug built Debug and Release gets one signature."""
import re

# Functions of the C++ run-time, the standard library and the crash guard's
# own routes: the frames of any escaping exception or failed check, so they
# say nothing about which bug it is.
RUNTIME_FUNCTIONS = re.compile(
    r"^(crash_guard_route::|routeTerminateToCrashGuard|__cxxabiv1::|__cxa_|_Unwind_|__gnu_cxx::|std::"
    r"|abort$|raise$|_?_CxxThrowException|__CxxFrameHandler|RaiseException|__terminate|terminate$)")

# A clone suffix as the demangler writes it, "(.cold)" or "[clone .cold.1]",
# or as it stays on a name it could not demangle, "name.part.0".
CLONE_IN_PARENTHESES = re.compile(r"\s*\((?:\.[A-Za-z_]\w*|\.\d+)+\)\s*$")
CLONE_IN_BRACKETS = re.compile(r"\s*\[clone (?:\.[A-Za-z_]\w*|\.\d+)+\]\s*$")
CLONE_ON_NAME = re.compile(r"(?<=[\w>)])(?:\.[A-Za-z_]\w*|\.\d+)+$")
ABI_TAG = re.compile(r"\[abi:[^\]]*\]")
ANONYMOUS = re.compile(r"(\(anonymous namespace\)|`anonymous namespace')::")
QUALIFIERS = re.compile(r"\s*(?:\bconst\b|\bvolatile\b|\bnoexcept\b|&&|&)\s*$")


def normalise(name):
    """The comparable form of a function's name: no parameter list, return
    type, calling convention, clone suffix, ABI tag or anonymous namespace;
    class, namespace and template arguments kept. None stays None."""
    if not name:
        return name
    text = name.strip()
    previous = None
    while previous != text:
        previous = text
        text = CLONE_IN_PARENTHESES.sub("", text)
        text = CLONE_IN_BRACKETS.sub("", text)
        text = QUALIFIERS.sub("", text)
    text = ABI_TAG.sub("", text)
    text = ANONYMOUS.sub("", text)
    text = without_parameters(text)
    text = CLONE_ON_NAME.sub("", text)
    text = without_return_type(text)
    return text.strip() or name.strip()


def without_parameters(text):
    """`text` without the parameter list that closes it: the parenthesised
    part whose ")" is the last character, matched from the end so that
    `operator()(int)` and `f(void (*)(int))` keep their name."""
    if not text.endswith(")"):
        return text
    depth = 0
    for position in range(len(text) - 1, -1, -1):
        character = text[position]
        if character == ")":
            depth += 1
        elif character == "(":
            depth -= 1
            if depth == 0:
                if text[:position].endswith("operator"):
                    return text  # `operator()` itself
                return text[:position] if position > 0 else text
    return text


def without_return_type(text):
    """The last part separated by a space outside <>, () and {}: what follows
    a return type, an access specifier or a calling convention; `operator
    new` and `operator int` stay whole."""
    depth = 0
    cut = None
    for position, character in enumerate(text):
        if character in "<({[":
            depth += 1
        elif character in ">)}]":
            depth = max(0, depth - 1)
        elif character == " " and depth == 0:
            before = text[:position]
            if re.search(r"(^|::|\s)operator$", before) or before.endswith(","):
                continue
            cut = position
    return text if cut is None else text[cut + 1:]


def is_runtime(name):
    """Whether a normalised name is the run-time's or the guard's own."""
    return bool(name) and bool(RUNTIME_FUNCTIONS.match(name))
