"""What Orca, Debian's screen reader, speaks of the Quorvel window as a user tabs through it.

Started by run_orca_test.sh on a private X server, in a private D-Bus session and home, with a
work folder WORK of its own. Starts speech-dispatcher with a synthesizer that writes each
utterance to a file, then Orca (private_orca.py) with its debug log, then the program; focuses
the window and presses keys with xdotool as a keyboard user does: Tab through the rename tab's
form, Space on "Find & Replace", Control-Tab out of the results pane, Right on the tab list to
the organize tab, Tab through its form. After each key it waits for Orca's log to show what
Orca spoke ("SPEECH OUTPUT: '...'") and checks there the name and role (and the checked state)
of the control the key reached, and that the synthesizer was handed the same words. Stops at
the first step that Orca does not speak as expected, saying what it spoke instead.

    orca_client.py PROGRAM WORK
"""

import faulthandler
import os
import re
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

from x11_window import close_window

PROGRAM = os.path.abspath(sys.argv[1])
WORK = sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
STEP_TIMEOUT = 20.0  # a step ends as soon as its words are spoken; this bounds a failing one

# Orca's debug log line for each utterance, with the voice settings after it (after a blank
# for a key's echo and a character, in a list for flat review's lines).
SPOKEN = re.compile(r" - SPEECH OUTPUT: '(.*?)'(?: voice=\w+)? ?\[?\{.*\}\]?$")

# Its lines on the events that decide what it speaks, shown when a step fails.
TOLD = re.compile(r"SPEECH OUTPUT|EVENT MANAGER: (window:|focus:|object:state-changed:(active|"
                  r"focused|showing|selected|checked) for)|active window|state active")


# The echo of a modifier that the next key of its combination interrupts (Orca stops speech at
# each key press): it may reach the synthesizer or not, as the two keys' timing has it.
CUT_SHORT = re.compile(r"^((left|right) (shift|control|alt)|insert) $")


def as_synthesized(utterance):
    """speech-dispatcher hands an ellipsis to the synthesizer as words."""
    return utterance.replace("...", " dot dot dot ")


def uncut(utterances):
    return [u for u in utterances if not CUT_SHORT.match(u)]


def words_of(utterances, form=lambda u: u):
    """The words of the utterances that were not cut short: the synthesizer may be handed a
    long utterance in sentences, so utterances are compared as words."""
    return " ".join(form(u) for u in uncut(utterances)).split()


class Failed(Exception):
    pass


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        raise Failed(what)


def wait_for(condition, timeout):
    end = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() > end:
            return False
        time.sleep(0.02)


class Lines:
    """The whole lines a growing file holds so far."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.lines = []

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return self.lines
        end = data.rfind(b"\n") + 1  # a line still being written waits for its end
        self.offset += end
        self.lines += data[:end].decode("utf-8", "replace").splitlines()
        return self.lines


class Speech:
    """What Orca says it spoke (its debug log) and what its synthesizer was handed (one line
    per utterance)."""

    def __init__(self, log, synthesized):
        self.log = Lines(log)
        self.synthesized = Lines(synthesized)

    def spoken(self):
        return [m.group(1) for m in map(SPOKEN.search, self.log.read()) if m]

    def mark(self):
        """Where the next step's words begin: in the log and in the synthesizer's file, read
        when both hold the same utterances, so that none in flight between the two (logged,
        not yet synthesized) is counted in one and not in the other."""
        counts = None

        def settled():
            nonlocal counts
            spoken, synthesized = self.spoken(), self.synthesized.read()
            counts = len(spoken), len(synthesized)
            return words_of(spoken, as_synthesized) == words_of(synthesized)

        if not wait_for(settled, STEP_TIMEOUT):  # the step's own check tells what differs
            spoken = words_of(self.spoken(), as_synthesized)
            synthesized = words_of(self.synthesized.read())
            same = 0
            while same < min(len(spoken), len(synthesized)) and spoken[same] == synthesized[same]:
                same += 1
            print("note  what Orca spoke and what its synthesizer was handed differ after %d "
                  "words: %s / %s" % (same, spoken[same:same + 12], synthesized[same:same + 12]),
                  flush=True)
        return counts

    def wait(self, mark, matches, what):
        """Waits until the utterances since mark match, and the synthesizer has them too."""
        said = []

        def heard():
            nonlocal said
            said = self.spoken()[mark[0]:]
            return matches(" ".join(said))

        ok = wait_for(heard, STEP_TIMEOUT)
        check(ok, "%s: Orca spoke %s" % (what, said))
        words = words_of(said, as_synthesized)
        check(wait_for(lambda: words_of(self.synthesized.read()[mark[1]:])[:len(words)] == words,
                       STEP_TIMEOUT),
              "  and its synthesizer was handed the same words: %s"
              % self.synthesized.read()[mark[1]:])


def spoken_as(name, role, state=None):
    """The words for a control: its name, then its role, and the state if one is given
    ("selected", "not selected", "not checked": a state not preceded by "not" must stand
    without it)."""

    def matches(text):
        at = text.find(name) if name else 0
        if at < 0 or re.search(r"\b%s\b" % re.escape(role), text[at + len(name):]) is None:
            return False
        if state is None:
            return True
        if state.startswith("not "):
            return state in text
        return re.search(r"(?<!not )\b%s\b" % re.escape(state), text) is not None

    return matches


def in_order(*parts):
    """Words that hold each part, one after the other."""

    def matches(text):
        at = 0
        for part in parts:
            at = text.find(part, at)
            if at < 0:
                return False
            at += len(part)
        return True

    return matches


def said_alone(word):
    """Words that hold word as an utterance of its own: a key's echo ("a ") or a character
    read ("b")."""
    return lambda text: re.search(r"(^| )%s( |$)" % re.escape(word), text) is not None


def text_of(accessible):
    text = accessible.queryText()
    return text.getText(0, text.characterCount)


def describe(name, role, state=None):
    return " ".join(part for part in (repr(name) if name else "", role, state) if part)


def key(pressed):
    subprocess.run(["xdotool", "key", "--clearmodifiers", pressed], check=True)


def start_speech_dispatcher(synthesized):
    """speech-dispatcher with one output module: sd_generic, running a command that appends
    each utterance to the file synthesized. The module plays no sound, but speech-dispatcher
    loads it only with audio that opens: libao's null driver, named in the private home."""
    conf = os.path.join(WORK, "speechd")
    os.makedirs(os.path.join(conf, "modules"))
    with open(os.path.join(conf, "speechd.conf"), "w") as f:
        f.write('AudioOutputMethod "libao"\n'
                'AddModule "to-file" "sd_generic" "to-file.conf"\n'
                'DefaultModule to-file\n')
    with open(os.path.join(conf, "modules", "to-file.conf"), "w") as f:
        f.write("GenericExecuteSynth \"printf '%%s\\\\n' '$DATA' >> %s\"\n" % synthesized)
        f.write('AddVoice "en" "MALE1" "default"\n')
    with open(os.path.join(os.environ["HOME"], ".libao"), "w") as f:
        f.write("default_driver=null\n")
    socket = os.path.join(os.environ["XDG_RUNTIME_DIR"], "speechd.sock")
    log = open(os.path.join(conf, "output.txt"), "w")
    server = subprocess.Popen(
        ["speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", conf,
         "--socket-path", socket, "--log-dir", conf, "--pid-file", os.path.join(conf, "pid")],
        stdout=log, stderr=subprocess.STDOUT)
    check(wait_for(lambda: os.path.exists(socket) or server.poll() is not None, 20) and
          server.poll() is None, "speech-dispatcher listens on %s" % socket)
    os.environ["SPEECHD_ADDRESS"] = "unix_socket:" + socket
    return server


def stop(process, name):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        print("note  %s did not end on SIGTERM; killed" % name)
        process.kill()
        process.wait()


def application(pid):
    for candidate in pyatspi.Registry.getDesktop(0):
        if candidate is not None and candidate.get_process_id() == pid:
            return candidate
    return None


def find(app, role, name):
    def walk(accessible):
        yield accessible
        for child in accessible:
            yield from walk(child)

    found = [a for a in walk(app) if a.getRoleName() == role and a.name == name]
    check(len(found) == 1, "one %s %r in the tree" % (role, name))
    return found[0]


def showing(accessible):
    return accessible.getState().contains(pyatspi.STATE_SHOWING)


def presses(speech, steps):
    """Presses each key and waits for Orca to speak the control it reaches; a fifth item is
    what Orca must say first (a group's question), or must not say at all (given as
    ("not", words))."""
    for pressed, name, role, state, *context in steps:
        matches = spoken_as(name, role, state)
        if context and isinstance(context[0], tuple):
            words = context[0][1]
            matches = (lambda m, w: lambda text: m(text) and w not in text)(matches, words)
        elif context:
            matches = (lambda m, w: lambda text: m(text) and in_order(w, name)(text))(
                matches, context[0])
        mark = speech.mark()
        key(pressed)
        speech.wait(mark, matches, "%s reaches %s%s" % (pressed, describe(name, role, state),
                                                        " (%s)" % (context[0],) if context else ""))


def run(speech, processes):
    orca_log = os.path.join(WORK, "orca.log")
    mark = speech.mark()
    orca = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "private_orca.py"), "--debug-file", orca_log,
         "--user-prefs", os.path.join(WORK, "orca-prefs")],
        stdout=subprocess.DEVNULL)
    processes["Orca"] = orca
    speech.wait(mark, lambda text: "Screen reader on" in text, "Orca starts")

    mark = speech.mark()
    program = subprocess.Popen([PROGRAM], cwd=WORK)
    processes["the program"] = program
    shown = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Quorvel$"],
                           capture_output=True, text=True, timeout=60)
    window = shown.stdout.split()
    check(shown.returncode == 0 and len(window) == 1, "the window maps: %s" % window)
    subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], check=True)
    speech.wait(mark, spoken_as("Quorvel", "frame"), "the window takes the focus")

    # Each key, and the control it reaches as Orca words it: the window opens with the focus
    # on itself, so the first Tab reaches the tab list.
    presses(speech, [
        ("Tab", "Bulk Rename", "page tab", None),
        ("Tab", "Select Folder:", "entry", None),
        ("Tab", "Browse", "push button", None),
        # The group's question as the focus enters it, and only then.
        ("Tab", "Add Sequence", "radio button", "selected", "Rename Pattern:"),
    ])
    # Orca's Where Am I (the keypad's Enter) tells the group and the place in it.
    mark = speech.mark()
    key("KP_Enter")
    speech.wait(mark, in_order("Rename Pattern:", "Add Sequence", "radio button", "1 of 4"),
                "KP_Enter on Add Sequence: the group and the place in it")
    presses(speech, [
        ("Tab", "Add Date Prefix", "radio button", "not selected", ("not", "Rename Pattern:")),
        ("Tab", "Add Date Suffix", "radio button", "not selected"),
        ("Tab", "Find & Replace", "radio button", "not selected"),
    ])
    check(wait_for(lambda: application(program.pid) is not None, 20),
          "the program is on the accessibility bus")
    find_field = find(application(program.pid), "entry", "Find Text:")
    mark = speech.mark()
    key("space")  # chooses it: the find and replace fields show in place of the single one
    speech.wait(mark, lambda text: re.search(r"(?<!not )\bselected\b", text) is not None,
                "space: selected")
    check(wait_for(lambda: showing(find_field), STEP_TIMEOUT), "space: \"Find Text:\" shows")
    presses(speech, [
        ("Tab", "Find Text:", "entry", None),
        ("Tab", "Replace With:", "entry", None),
        ("Tab", "Include Subfolders", "check box", "not checked"),
        ("Tab", "Start Rename", "push button", None),
    ])

    # Start Rename with no folder: the error box speaks its title, its text and its button,
    # and the focus is told back on Start Rename once it closes.
    mark = speech.mark()
    key("space")
    speech.wait(mark, in_order("Error", "Please select a folder first!", "OK push button"),
                "space on Start Rename with no folder: the error box")
    mark = speech.mark()
    key("space")
    speech.wait(mark, spoken_as("Start Rename", "push button"), "space on OK: back on Start Rename")

    # Browse: the chooser's title and field; a folder typed into it, opened with Return and
    # chosen with Return again, lands in the folder field, which the first visit speaks.
    photos = os.path.join(WORK, "photos")
    os.mkdir(photos)
    for i in range(1, 6):
        open(os.path.join(photos, "IMG_%d.jpg" % i), "w").close()
    app = application(program.pid)
    rename_tab = find(app, "page tab", "Bulk Rename")
    mark = speech.mark()
    find(rename_tab, "push button", "Browse").queryComponent().grabFocus()
    speech.wait(mark, spoken_as("Browse", "push button"), "grabFocus on Browse")
    mark = speech.mark()
    key("space")
    speech.wait(mark, in_order("Choose Directory", "Selection:", "entry"),
                "space on Browse: the chooser's title and its field")
    chooser = [a for a in app if a.getRoleName() == "dialog"]
    check(len(chooser) == 1, "the chooser is in the tree")
    selection = find(chooser[0], "entry", "Selection:")
    # Key by key, each once Orca has echoed the last: Orca stops speech at each key, so an
    # echo that the next key overtakes never reaches the synthesizer.
    # (A capital's Shift is echoed first: the wait is for the character's own echo.)
    echoes = {"/": "slash", ".": "dot", "-": "dash", "_": "underline"}
    for typed in photos:
        mark = speech.mark()
        subprocess.run(["xdotool", "type", typed], check=True)
        speech.wait(mark, said_alone(echoes.get(typed, typed)), "%r typed: echoed" % typed)
    check(wait_for(lambda: text_of(selection) == photos, STEP_TIMEOUT),
          "  the folder typed into the chooser's field: %r" % text_of(selection))
    mark = speech.mark()
    key("Return")
    speech.wait(mark, in_order("Directory: " + photos),
                "Return: the chooser says the folder it now shows")
    # Names are cached on this side, and kept new by the events only a main loop serves.
    context = GLib.MainContext.default()
    check(wait_for(lambda: [context.iteration(False) for _ in range(50)] and
                   any(a.name == photos for a in chooser[0]), STEP_TIMEOUT),
          "Return: the chooser shows the typed folder: %s" % [a.name for a in chooser[0]])
    mark = speech.mark()
    key("Return")
    speech.wait(mark, spoken_as("Browse", "push button"), "Return again: chosen, back on Browse")
    presses(speech, [("shift+Tab", "Select Folder:", "entry " + photos, None)])

    # A rename started from the keyboard, the focus staying on the button: its start line and
    # its report are spoken as they arrive.
    find_field.queryEditableText().setTextContents("IMG")
    find(app, "entry", "Replace With:").queryEditableText().setTextContents("Trip")
    mark = speech.mark()
    find(rename_tab, "push button", "Start Rename").queryComponent().grabFocus()
    speech.wait(mark, spoken_as("Start Rename", "push button"), "grabFocus on Start Rename")
    mark = speech.mark()
    key("space")
    speech.wait(mark, in_order("space", "Starting bulk rename operation...",
                               "Successfully renamed 5 files"),
                "space on Start Rename: the start line and the report")
    check(sorted(os.listdir(photos)) == ["Trip_%d.jpg" % i for i in range(1, 6)],
          "  and the files were renamed: %s" % sorted(os.listdir(photos)))

    presses(speech, [
        # the results pane, where Tab is a character: its description says how to leave it
        ("Tab", "Results", "text", None),
        ("ctrl+Tab", "Bulk Rename", "page tab", None),
        ("Right", "Organize Files", "page tab", None),
        ("Tab", "Select Folder:", "entry", None),
        ("Tab", "Browse", "push button", None),
        ("Tab", "Organize Files", "push button", None),
    ])

    # Typing into the organize tab's field: Orca echoes each key, and reads the character that
    # an arrow, Home or End moves the caret to.
    presses(speech, [
        ("shift+Tab", "Browse", "push button", None),
        ("shift+Tab", "Select Folder:", "entry", None),
    ])
    app = application(program.pid)
    organize_tab = find(app, "page tab", "Organize Files")
    field = find(organize_tab, "entry", "Select Folder:")
    for pressed, spoken, text in (("a", "a", "a"), ("b", "b", "ab"), ("Left", "b", "ab"),
                                  ("Home", "a", "ab"), ("Right", "b", "ab")):
        mark = speech.mark()
        key(pressed)
        speech.wait(mark, said_alone(spoken), "%s: %r spoken" % (pressed, spoken))
        check(wait_for(lambda: text_of(field) == text, STEP_TIMEOUT),
              "  and the field reads %r (%r)" % (text, text_of(field)))

    # Orca's own commands, each key consumed by Orca, so that the field never sees it:
    # KP_Subtract enters flat review (Orca reads the line under review, the field's text) and
    # leaves it; Insert (the Orca modifier) with S turns speech off and on. The c typed next is
    # the proof: keys reach the window in order, so once the c is in, a minus or an s let
    # through would be in too.
    for pressed, message, then in (("KP_Subtract", "Entering flat review.", "ab"),
                                   ("KP_Subtract", "Leaving flat review.", ""),
                                   ("Insert+s", "Speech disabled.", ""),
                                   ("Insert+s", "Speech enabled.", "")):
        mark = speech.mark()
        key(pressed)
        speech.wait(mark, lambda text, message=message, then=then: message in text and
                    (not then or said_alone(then)(text[text.find(message):])),
                    "%s: %r %r" % (pressed, message, then))
    mark = speech.mark()
    key("c")
    speech.wait(mark, said_alone("c"), "c: 'c' spoken")
    check(wait_for(lambda: text_of(field) == "acb", STEP_TIMEOUT),
          "  the c reached the field, Orca's keys did not: %r" % text_of(field))

    # The results pane: a run's report in it, the caret moved by keys reads its lines and
    # characters. The pane has no name: nothing on screen names it.
    inbox = os.path.join(WORK, "inbox")
    os.mkdir(inbox)
    for name in ("a.png", "b.pdf"):
        open(os.path.join(inbox, name), "w").close()
    field.queryEditableText().setTextContents(inbox)
    presses(speech, [("Tab", "Browse", "push button", None),
                     ("Tab", "Organize Files", "push button", None)])
    pane = [a for a in app[0] if a.getRoleName() == "text"]
    check(len(pane) == 1, "the results pane is in the frame")
    pane = pane[0]
    mark = speech.mark()
    key("space")
    speech.wait(mark, in_order("space", "Starting file organization...",
                               "Successfully organized 2 files"),
                "space on Organize Files: the start line and the report")
    check(wait_for(lambda: text_of(pane).endswith(
        "Starting file organization...\n\nSuccessfully organized 2 files\n\n"), STEP_TIMEOUT),
          "  the organize ran: the pane reads %r" % text_of(pane))
    presses(speech, [("Tab", "Results", "text", "Control-Tab")])
    # The caret stands at the end, below the report's blank line. (The first line's "..." is
    # left out: the synthesizer is handed its dots as words.)
    for pressed, spoken in (("Up", "blank"), ("Up", "Successfully organized 2 files"),
                            ("Right", "u"), ("Right", "c"), ("Down", "blank")):
        mark = speech.mark()
        key(pressed)
        speech.wait(mark, said_alone(spoken), "%s in the pane: %r spoken" % (pressed, spoken))

    # An organize of a folder that does not exist: its report and its error are spoken.
    presses(speech, [("ctrl+Tab", "Organize Files", "page tab", None),
                     ("Tab", "Select Folder:", "entry", None),
                     ("Tab", "Browse", "push button", None),
                     ("Tab", "Organize Files", "push button", None)])
    field.queryEditableText().setTextContents(os.path.join(WORK, "missing"))
    mark = speech.mark()
    key("space")
    speech.wait(mark, in_order("Starting file organization...", "Successfully organized 0 files",
                               "Errors (1):", "Operation failed:", "missing"),
                "space on Organize Files for a missing folder: the report and its error")

    close_window(int(window[0]))
    try:
        status = program.wait(30)
    except subprocess.TimeoutExpired:
        status = None
    check(status == 0, "the program ends with status 0 when its window is closed (%s)" % status)


def main():
    # A client held up somewhere (a call that never returns) says where, before ctest's
    # timeout ends it without a word.
    faulthandler.dump_traceback_later(240, exit=False)
    synthesized = os.path.join(WORK, "synthesized.txt")
    speech = Speech(os.path.join(WORK, "orca.log"), synthesized)
    processes = {}
    try:
        processes["speech-dispatcher"] = start_speech_dispatcher(synthesized)
        run(speech, processes)
    except Failed:
        print("Orca's log: what it spoke, the window and focus events it heard, and why it "
              "did not speak for a window (the last 80 of these lines):")
        told = [line for line in speech.log.read() if TOLD.search(line)]
        for line in told[-80:]:
            print("  | " + line)
        return 1
    finally:
        # Orca first: a reader whose application goes away under it waits on it at its end.
        for name in ("Orca", "the program", "speech-dispatcher"):
            stop(processes.get(name), name)
    print("every step was spoken")
    return 0


if __name__ == "__main__":
    sys.exit(main())
