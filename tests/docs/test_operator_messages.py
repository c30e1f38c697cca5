"""Every operator message in the code is documented in docs/messages.md, and every
gateway message documented there still exists in the code."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "messages.md"

# A run of adjacent C string literals, joined as the compiler joins them.
LITERAL_RUN = re.compile(r'"(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*')
ONE_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\"}


def c_text(run):
    raw = "".join(ONE_LITERAL.findall(run))
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(0)), raw)


def sources(folder):
    for path in sorted((ROOT / folder).rglob("*")):
        if path.suffix in (".cpp", ".h") and "tests" not in path.relative_to(ROOT).parts:
            yield path


def texts_after(folder, call_pattern):
    """Texts of the first literal argument of calls matching call_pattern."""
    found = {}
    pattern = re.compile(call_pattern + r"\s*(" + LITERAL_RUN.pattern + ")")
    for path in sources(folder):
        for m in pattern.finditer(path.read_text()):
            found[c_text(m.group(1))] = path.relative_to(ROOT)
    return found


def ferrox_texts():
    found = {}
    for path in sources("gateway"):
        for m in LITERAL_RUN.finditer(path.read_text()):
            text = c_text(m.group(0))
            if "FERROX: " in text:
                found[text] = path.relative_to(ROOT)
    found.update(texts_after("gateway", r"FLOG(?:_WARN)?\(\s*0\s*,"))
    found.update(texts_after("gateway", r"FLOG_FATAL\("))
    return found


def portwatch_texts():
    found = texts_after("portwatch", r"\bULOG_[A-Z]+\(")
    found.update(texts_after("portwatch", r"\bLOG_AT\(\s*LOG_[A-Z]+\s*,\s*\w+\s*,"))
    found.update(texts_after("portwatch", r"constexpr const char\* k\w*Fail\s*="))
    return found


def clockfeed_texts():
    return texts_after("clockfeed", r"\bLOG_AT_SOURCE\(\s*LOG_[A-Z]+\s*,\s*\d+\s*,")


def documented(text):
    shown = text.rstrip("\n")
    return shown in ("%s", "") or ("`" + shown + "`") in DOC.read_text()


@pytest.mark.parametrize("collect,known", [
    (ferrox_texts, "FERROX: ferrox_master starting\n"),
    (ferrox_texts, "FERROX: PLC configuration not full (orbhub broker path not available), "
                   "exiting\n"),
    (portwatch_texts, "Unable to restart celld daemon. Exiting..."),
    (portwatch_texts, "Unable setup ppp_usb interface, ubus error: %d"),
    (clockfeed_texts, 'Failed to lookup "%s" uci package\n'),
])
def test_the_collectors_see_the_messages(collect, known):
    # Guards the collectors themselves: a broken pattern would find nothing to check.
    assert known in collect()


@pytest.mark.parametrize("collect", [ferrox_texts, portwatch_texts, clockfeed_texts])
def test_every_message_in_the_code_is_documented(collect):
    missing = sorted("%s: %r" % (where, text) for text, where in collect().items()
                     if not documented(text))
    assert not missing, "not in docs/messages.md:\n" + "\n".join(missing)


def test_every_documented_gateway_message_exists():
    in_code = {t.rstrip("\n") for t in ferrox_texts()}
    shown = set(re.findall(r"`(FERROX: [^`]*)`", DOC.read_text()))
    assert not shown - in_code, "documented but not in the code: %s" % sorted(shown - in_code)
