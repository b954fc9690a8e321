#!/usr/bin/env python3
"""Every text a user reads in the QML and JavaScript files goes through a translation call, and the
translation tool finds each of them.

  check_translatable_texts.py <resource folder> [lupdate]
  check_translatable_texts.py --self-test      the checker's own cases

1. Each string literal of each .qml and .js file is looked at where it stands. It is marked when it is
   the text of qsTr, qsTranslate, QT_TR_NOOP or QT_TRANSLATE_NOOP. An unmarked literal is reported when
   it reads as text for a person and stands where a person sees it: as the value of a member or
   property that shows text (text, title, label, placeholderText, the tooltips...), also when set by
   an assignment (label.text = "Error"), as the default of a property that a shown member of the same
   file binds to, as a value of a ListElement (its roles are what the delegates show), as the value a
   function returns, as an argument, an array element or a part of a joined text; a text with
   placeholders ("%1 items".arg(n)) and a single word with its punctuation ("Loading...") read as text.
   Not reported: comparisons, object keys, the values of other members (ids, object names, assets,
   keys of the configuration), and the arguments of the logging and look-up calls.
2. With lupdate given, it is run over the same files, and every marked literal must be among the texts
   it found: a text marked in a way the tool does not read is reported.
Exit status 1 with one line per finding; "N passed, N failed" at the end.
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

MARKERS = {"qsTr": 0, "QT_TR_NOOP": 0, "qsTranslate": 1, "QT_TRANSLATE_NOOP": 1, "qsTrId": None}

# Members whose value is shown as it is.
SHOWN = {
    "text", "title", "label", "placeholderText", "tip", "toolTip", "tooltip", "description", "subtitle",
    "header", "message", "pText", "pTitle", "pDescription", "pNotice", "pSubtitle", "pLabel",
    "pToolTip", "pTooltip", "pTip", "pPlaceholderText", "pButtonText", "pSettingBtnText", "pHeader",
    "pMessage", "pHint", "pCaption", "pHelpText", "pErrorText", "pInfoText", "pWarning", "pEmptyText",
}
# Calls whose arguments are never shown: logging, look-ups, configuration keys, loading.
NOT_SHOWN_CALLS = re.compile(
    r"(?:console\.\w+|log\w*|\w*[Ll]og(?:UIAction|Action|Event)?|findChild|findChildren|conf\w+|"
    r"createComponent|createQmlObject|setSource|indexOf|startsWith|endsWith|split|replace|match|test|"
    r"hasOwnProperty|getProperty|setProperty|invokeMethod|fCallsOf|fCall\w*|sendSettingStats|"
    r"send\w*Stat\w*|Qt\.\w+|require|import|\w*[Aa]sset\w*|fIcon\w*|fImage\w*|fSource\w*|tryCompare|compare|"
    r"verify|fail|warn|error|qsTranslate|QT_TRANSLATE_NOOP|arg|fEmit\w*|emit\w*)$")
# Members whose value is a name, never shown however much it looks like a word.
NOT_SHOWN_MEMBERS = {
    "objectName", "asset", "source", "icon", "type", "file", "prop", "propY", "kind", "id", "code", "key",
    "family", "sequence", "color", "state", "log", "shortcut", "pAsset", "pSource", "pType", "pKey", "pId",
    "pButtonId", "pQmlSource", "name", "value", "role", "textRole", "valueRole",
}
# Several words, or one that reads as a word of a text: "Speed", "HH", "D-pad", "Loading...", "Done!";
# a word beside a placeholder: "%1 items", "Page %1".
PHRASE = re.compile(r"[A-Za-z]{2,}\S*\s+\S*[A-Za-z0-9]|%\d+\S*\s+\S*[A-Za-z]{2,}|[A-Za-z]{2,}\S*\s+%\d")
WORD = re.compile(r"^(?:[A-Z][a-z]+|[A-Z]{2}|[A-Z][a-z]*-[a-z]+)(?:\.\.\.|…|[.!?:])?$")
# Paths, addresses, keys of the configuration, format pieces: never texts.
NOT_TEXT = re.compile(r"^(qrc|file|https?):|\.(qml|js|png|svg|json)$|^lkv\.|^\w+(?:\.\w+)+$")
# Texts that stay as written in every language: the product's name.
AS_WRITTEN = {"Larkvale"}


def literals(source):
    """(start, end, value) of each string literal outside comments and regular expressions."""
    out = []
    i, n = 0, len(source)
    prev_sig = ""  # last significant character, to tell a regular expression from a division
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            i = source.find("\n", i)
            i = n if i < 0 else i
            continue
        if source.startswith("/*", i):
            j = source.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c in "\"'`":
            j = i + 1
            value = []
            while j < n and source[j] != c:
                if source[j] == "\\" and j + 1 < n:
                    value.append(source[j:j + 2])
                    j += 2
                    continue
                value.append(source[j])
                j += 1
            out.append((i, j + 1, "".join(value)))
            i = j + 1
            prev_sig = c
            continue
        if c == "/" and (prev_sig == "" or prev_sig in "(,=:[!&|?{};+-*%<>~^\n"):
            j = i + 1
            in_class = False
            while j < n and source[j] != "\n":
                if source[j] == "\\":
                    j += 2
                    continue
                if source[j] == "[":
                    in_class = True
                elif source[j] == "]":
                    in_class = False
                elif source[j] == "/" and not in_class:
                    break
                j += 1
            i = j + 1
            prev_sig = "/"
            continue
        if not c.isspace():
            prev_sig = c
        i += 1
    return out


OPERATOR_END = ("+", "-", "*", "/", "?", ":", "&&", "||", "(", ",", "[", "{", "=")


def context(source, start, spans):
    """Where the literal stands: ("call", name, index), ("member", name), ("assign", name) or ("none",).
    Arrays and joined texts are looked through: the context is that of the value holding them. spans
    maps the last character of each literal to its first, so that walking back skips literals whole."""
    depth, index, i = 0, 0, start - 1
    segment_end = start
    while i >= 0:
        if i in spans:
            i = spans[i] - 1
            continue
        c = source[i]
        if c in ")]}":
            depth += 1
        elif c in "([{" and depth > 0:
            depth -= 1
        elif c == "[":
            index, segment_end = 0, i  # an array: its context is the value holding it
        elif c == "(":
            j = i - 1
            while j >= 0 and source[j].isspace():
                j -= 1
            k = j
            while k >= 0 and (source[k].isalnum() or source[k] in "_$."):
                k -= 1
            name = source[k + 1:j + 1]
            if name and name not in ("if", "while", "for", "switch", "return"):
                return ("call", name, index)
            segment_end = i  # parentheses that only group
        elif depth == 0 and (c in "{;," or (c == "\n" and not source[:i].rstrip().endswith(OPERATOR_END)
                                            and not source[i + 1:segment_end].lstrip().startswith(OPERATOR_END))):
            if c == "," and source[i + 1:segment_end].strip() == "":
                pass
            head = source[i + 1:segment_end]
            m = re.match(r"\s*(?:(?:readonly\s+|default\s+)?property\s+[\w<>.]+\s+)([A-Za-z_$][\w$]*)\s*:(?!:)", head)
            if m:
                return ("property", m.group(1))
            m = re.match(r"\s*([A-Za-z_$][\w$.]*)\s*:(?!:)", head)
            if m:
                return ("member", m.group(1))
            if re.match(r"\s*return\b", head):
                return ("return",)
            m = re.match(r"\s*(?:var|let|const|property\s+\w+)?\s*([A-Za-z_$][\w$.]*)\s*=(?!=)", head)
            if m:
                return ("assign", m.group(1))
            if c == ",":
                index += 1
                i -= 1
                continue
            return ("none",)
        elif c == "," and depth == 0:
            index += 1
        i -= 1
    return ("none",)


def is_marked(source, start, spans):
    where = context(source, start, spans)
    if where[0] != "call":
        return False
    base = where[1].split(".")[-1]
    return base in MARKERS and (MARKERS[base] is None or MARKERS[base] == where[2])


def shown_through_binding(source, name):
    """Whether a member or assignment of the file that shows text takes its value from the property
    `name`: text: pStatus, title: root.pStatus + ..., label.text = pStatus."""
    members = "|".join(sorted(SHOWN))
    pattern = r"(?:^|[\s;{.])(?:%s)\s*(?::(?!:)|=(?!=))[^\n;]*\b%s\b" % (members, re.escape(name))
    return re.search(pattern, source, re.M) is not None


def in_list_element(source, start):
    """Whether the literal is a value of a ListElement: the innermost open brace before it belongs to one."""
    depth, i = 0, start - 1
    while i >= 0:
        c = source[i]
        if c == "}":
            depth += 1
        elif c == "{":
            if depth == 0:
                return re.search(r"\bListElement\s*$", source[:i]) is not None
            depth -= 1
        i -= 1
    return False


# Roles of a ListElement that hold names rather than texts.
LIST_ELEMENT_NAMES = NOT_SHOWN_MEMBERS - {"name", "value"}


def findings(path, source):
    out, marked = [], []
    found = literals(source)
    spans = {end - 1: start for start, end, _ in found}
    for start, end, value in found:
        if is_marked(source, start, spans):
            marked.append(value)
            continue
        text = value.strip()
        phrase = bool(PHRASE.search(text))
        word = bool(WORD.match(text))
        if not (phrase or word) or NOT_TEXT.search(text) or text in AS_WRITTEN:
            continue
        before = source[:start].rstrip()
        after = source[end:].lstrip()
        # Comparisons and object keys.
        if re.search(r"(===|!==|==|!=|\bcase)$", before) or after.startswith(("===", "!==", "==", "!=")):
            continue
        if after.startswith(":") and not re.search(r"\?[^:]*$", before.split("\n")[-1]):
            continue
        where = ("return",) if re.search(r"\breturn$", before) else context(source, start, spans)
        name = where[1].split(".")[-1] if len(where) > 1 else ""
        if where[0] == "call":
            show = not NOT_SHOWN_CALLS.match(name) and not where[1].startswith(("console.", "Qt."))
        elif where[0] == "member" and in_list_element(source, start):
            show = name not in LIST_ELEMENT_NAMES
        elif where[0] == "member":
            show = name not in NOT_SHOWN_MEMBERS and (phrase or name in SHOWN or name == "model")
        elif where[0] == "property":
            show = name not in NOT_SHOWN_MEMBERS and (phrase or name in SHOWN or shown_through_binding(source, name))
        elif where[0] == "assign":
            show = name not in NOT_SHOWN_MEMBERS and (phrase or name in SHOWN)
        elif where[0] == "return":
            show = True
        else:
            show = phrase and name not in NOT_SHOWN_MEMBERS
        if show:
            out.append((path, source.count("\n", 0, start) + 1, value))
    return out, marked


# The checker's own cases: each QML or JavaScript snippet with the texts it must report.
SELF_TEST = [
    ('Text { text: "Speed" }', ["Speed"]),
    ('Text { text: qsTr("Speed") }', []),
    ('Item { title: uiBackend.productName + " Keymap Editor" }', [" Keymap Editor"]),
    ('Item { title: qsTr("%1 Keymap Editor").arg(uiBackend.productName) }', []),
    ('var rows = { "Tap": [num("count", "Taps", 1, 100)] }', ["Taps"]),
    ('var rows = { "Tap": [num("count", QT_TR_NOOP("Taps"), 1, 100)] }', []),
    ('var t = qsTranslate("KmmControlSettings", label)', []),
    ('ComboBox { model: ["AM", "PM"] }', ["AM", "PM"]),
    ('Repeater { model: [{ name: "repeatDays", label: "DD", to: 99 }] }', ["DD"]),
    ('Item { pDescription: qsTr("All your games: discover new games, install them "\n + "start them right away.") }', []),
    ('Item { pWhat: cond ? "Two words" : "x" }', ["Two words"]),
    # Names, keys, comparisons and logs are not texts.
    ('Image { asset: checked ? "On" : "Off"; objectName: "Info Icon" }', []),
    ('Item { property string pAmPm: "AM"; onX: pAmPm = h >= 12 ? "PM" : "AM" }', []),
    ('function f(t) { if (t === "Tap spot") return; switch (t) { case "Edge Scroll": break } }', []),
    ('var rows = { "Edge Scroll": 1 }', []),
    ('function f() { console.log("Macro list saved to disk"); plrBackend.logUIAction("Sidebar", "Game Controls") }', []),
    ('Item { font.family: "Segoe UI"; sequence: "Escape"; source: "qrc:/Ui Button.qml" }', []),
    ('Item { onClicked: uiBackend.confSetString("lkv.some_key", "On") }', []),
    ('var keyImages = ["MouseLButton", "Left", "Up"]', []),
    # Single words with their punctuation, placeholders, ListElement roles, returned texts, assigned
    # texts and property defaults shown through a binding.
    ('BusyIndicator { Text { text: "Loading..." } }', ["Loading..."]),
    ('Text { text: "%1 items".arg(count) }', ["%1 items"]),
    ('Text { text: qsTr("%1 items").arg(count) }', []),
    ('Text { text: "Page %1 of %2".arg(a).arg(b) }', ["Page %1 of %2"]),
    ('ListModel { ListElement { name: "Wi-Fi settings"; label: "Network" } ListElement { name: "Offline"; icon: "Wifi" } }',
     ["Wi-Fi settings", "Network", "Offline"]),
    ('ListModel { ListElement { name: qsTr("Offline") } }', []),
    ('function status(up) { if (up) return "Online"\n return "Offline" }', ["Online", "Offline"]),
    ('function status(up) { return up ? "Online" : "Offline" }', ["Online", "Offline"]),
    ('function f() { label.text = "Error" }', ["Error"]),
    ('function f() { errorText.text = "Connection lost" }', ["Connection lost"]),
    ('Item { property string pStatus: "Offline"\n Text { text: pStatus } }', ["Offline"]),
    ('Item { id: root; property string pStatus: "Offline"\n Text { text: root.pStatus + " right now" } }', ["Offline", " right now"]),
    ('Item { property string pTitle: "Settings" }', ["Settings"]),
    # Names stay names: a property nobody shows, an assigned state, a ListElement's asset.
    ('Item { property string pMode: "Tap"\n Text { visible: pMode === "Tap" } }', []),
    ('function f() { root.state = "Expanded" }', []),
    ('ListModel { ListElement { source: "Wifi.svg"; asset: "Offline" } }', []),
]


def self_test():
    failed = 0
    for snippet, expected in SELF_TEST:
        found, _ = findings("snippet", snippet)
        got = [value for _, _, value in found]
        if got != expected:
            print(f"checker case failed: {snippet!r}: reported {got}, expected {expected}")
            failed += 1
    return failed


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--self-test":
        failed = self_test()
        print(f"{len(SELF_TEST) - failed} passed, {failed} failed")
        return 1 if failed else 0
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    root = sys.argv[1]
    lupdate = sys.argv[2] if len(sys.argv) > 2 else None
    files = []
    for folder, _, names in os.walk(root):
        files += [os.path.join(folder, n) for n in sorted(names) if n.endswith((".qml", ".js"))]
    failed = 0
    all_marked = {}
    for path in sorted(files):
        with open(path, encoding="utf-8") as f:
            source = f.read()
        found, marked = findings(os.path.relpath(path, root), source)
        for p, line, value in found:
            print(f"{p}:{line}: text not marked for translation: \"{value}\"")
        failed += len(found)
        for value in marked:
            all_marked.setdefault(value, os.path.relpath(path, root))
    passed = len(files)
    if lupdate:
        with tempfile.TemporaryDirectory() as tmp:
            listing = os.path.join(tmp, "files.lst")
            with open(listing, "w", encoding="utf-8") as f:
                f.write("\n".join(files) + "\n")
            ts = os.path.join(tmp, "texts.ts")
            run = subprocess.run([lupdate, "-silent", "@" + listing, "-ts", ts], capture_output=True, text=True)
            if run.returncode != 0:
                print(run.stdout + run.stderr)
                failed += 1
            else:
                found = {m.text or "" for m in ET.parse(ts).getroot().iter("source")}
                for value, path in sorted(all_marked.items()):
                    shown = value.encode().decode("unicode_escape") if "\\" in value else value
                    # A text joined from literals is found whole: each literal is a part of it.
                    if shown not in found and not any(shown in text for text in found):
                        print(f"{path}: marked text the translation tool does not find: \"{value}\"")
                        failed += 1
                passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
