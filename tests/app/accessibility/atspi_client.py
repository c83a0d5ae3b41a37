"""A screen reader's view of the Quorvel window, through AT-SPI (python3-pyatspi).

Started by run_atspi_test.sh on a private X server inside a private D-Bus session, in a
temporary folder of its own. Starts the program, finds its application on the accessibility bus
by its process id, and works the window only as assistive technology can: it reads roles, names,
states, texts and extents, types through EditableText, presses through Action, switches tabs
through the tab list's Selection, and moves the focus with the Tab key (xdotool), listening for
the events a reader speaks from. Exits non-zero on the first check that fails.

    atspi_client.py PROGRAM
"""

import faulthandler
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

from x11_window import close_window, root_window

PROGRAM = os.path.abspath(sys.argv[1])
FAILURES = []
EVENTS = []  # (type, source role, source name, detail1, any_data, arrival time) in arrival order
STEPS = []  # (time, what the client did) since the events were last cleared
START = time.monotonic()


def clock():
    return time.monotonic() - START


def step(what):
    STEPS.append((clock(), what))


def clear_events():
    del EVENTS[:]
    del STEPS[:]
    step("events cleared")


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        FAILURES.append(what)
        # What arrived, and what the client did, since the events were last cleared: the
        # order and the times tell a lost event from a late one.
        lines = [(at, "did  " + did) for at, did in STEPS]
        lines += [(e[5], "got  %s %s %r %s %r" % e[:5]) for e in EVENTS]
        for at, line in sorted(lines, key=lambda l: l[0]):
            print("      %8.3f %s" % (at, line))
    return ok


def pump(seconds=0.05):
    """Serves the event listeners for a while."""
    end = time.monotonic() + seconds
    context = GLib.MainContext.default()
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.005)


def wait_for(condition, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        pump(0.02)
        try:
            if condition():
                return True
        except Exception:  # the tree may be half-known while the window changes
            pass
    return bool(condition())


def on_event(event):
    try:
        source = event.source
        EVENTS.append((event.type, source.getRoleName(), source.name, event.detail1,
                       event.any_data, clock()))
    except Exception as error:  # an object gone: keep the event without its source
        EVENTS.append((event.type, None, None, event.detail1, str(error), clock()))


def focus_moves():
    """The (role, name) of each focus event since the events were last cleared."""
    return [(e[1], e[2]) for e in EVENTS if e[0] == "focus:"]


def grab_focus(accessible):
    """Component.grabFocus on a control that has not the focus; true once it has the focused
    state and its focus event has been heard. Both are waited for, so that events cleared next
    hold none of this move's: the events an application sends before its reply to a call reach
    the listeners only once the client serves its events again, so a state read back can be
    newer than the events heard."""
    clear_events()
    accessible.queryComponent().grabFocus()
    step("grabFocus on %s %r" % (accessible.getRoleName(), accessible.name))
    told = (accessible.getRoleName(), accessible.name)
    return wait_for(lambda: "focused" in states(accessible) and told in focus_moves())


def tab_through(expected):
    """Presses Tab once for each control in expected, each time only once the last press's move
    is announced, and gives the focus moves announced. The window tells where the focus
    stands once it has handled what came in: presses that come faster than it handles them
    (a slow machine, an emulated program) carry the focus on past a control before it is
    told, and a control passed over so is not announced at all."""
    for i in range(len(expected)):
        subprocess.run(["xdotool", "key", "Tab"], check=True)
        step("Tab pressed")
        wait_for(lambda: len(focus_moves()) > i, 10)
    pump(0.15)  # a late extra announcement is caught too
    return focus_moves()


KEYS = []  # (pressed, event_string, keyval, modifiers) of each key event heard
CONSUMED = set()  # the event strings that the listener keeps from the window


def on_key(event):
    pressed = event.type == pyatspi.KEY_PRESSED_EVENT
    KEYS.append((pressed, event.event_string, event.id, event.modifiers))
    return event.event_string in CONSUMED


def press_keys(*keys):
    """xdotool presses the keys while the client serves its events: the window waits for the
    key listeners' answer before it handles each key."""
    presser = subprocess.Popen(["xdotool", "key"] + list(keys))
    wait_for(lambda: presser.poll() is not None, 30)
    step("pressed %s" % " ".join(keys))
    return presser.wait() == 0


def caret_moves(accessible):
    return [e[3] for e in EVENTS if e[0] == "object:text-caret-moved" and e[2] == accessible.name]


def keys_and_caret(entry):
    """A keystroke listener hears the window's keys, one that consumes a key keeps it from the
    field; the caret tells where it moves, by keys and through Text."""
    check(grab_focus(entry), "grabFocus on %r" % entry.name)
    entry.queryEditableText().setTextContents("ab")
    check(wait_for(lambda: text_of(entry) == "ab"), "the field reads \"ab\"")
    clear_events()
    entry.queryText().setCaretOffset(1)
    check(wait_for(lambda: caret_moves(entry) == [1]) and entry.queryText().caretOffset == 1,
          "setCaretOffset(1) moves the caret and is announced: %s" % caret_moves(entry))

    kinds = (pyatspi.KEY_PRESSED_EVENT, pyatspi.KEY_RELEASED_EVENT)
    pyatspi.Registry.registerKeystrokeListener(on_key, mask=list(pyatspi.allModifiers()),
                                               kind=kinds, synchronous=True, preemptive=True)
    try:
        clear_events()
        del KEYS[:]
        # Each key once the last one's caret move is told: the window tells where the caret
        # stands once it has handled what came in, so keys faster than that are told as one.
        for pressed, text, caret in (("c", "acb", 2), ("shift+d", "acDb", 3), ("Left", "acDb", 2)):
            check(press_keys(pressed) and wait_for(lambda: text_of(entry) == text and
                                                   caret_moves(entry)[-1:] == [caret]),
                  "%s: the field reads %r (%r), its caret move to %d is told: %s"
                  % (pressed, text, text_of(entry), caret, caret_moves(entry)))
        check(caret_moves(entry) == [2, 3, 2], "a caret move for each key: %s" % caret_moves(entry))
        check(wait_for(lambda: len([k for k in KEYS if k[1] == "Left"]) == 2),
              "the listener heard Left pressed and released")
        # xdotool lets go of Shift before the d: released, it is a d again.
        heard = [(pressed, string) for pressed, string, _, _ in KEYS if string != "Shift_L"]
        check(heard == [(True, "c"), (False, "c"), (True, "D"), (False, "d"), (True, "Left"),
                        (False, "Left")], "the listener heard each key, pressed and released, "
              "in order: %s" % KEYS)
        check([k[2] for k in KEYS if k[0] and k[1] != "Shift_L"] == [ord("c"), ord("D"), 0xFF51],
              "with their keysyms")
        check(any(k[1] == "D" and k[3] & 1 for k in KEYS) and
              not any(k[1] == "c" and k[3] & 1 for k in KEYS),
              "and their modifiers: Shift with the D alone")

        # The listener consumes x: the window never sees it. The y after it is the proof:
        # keys reach the window in order, so once y is in, an x let through would be too.
        CONSUMED.add("x")
        clear_events()
        check(press_keys("x", "y") and wait_for(lambda: text_of(entry) == "acyDb"),
              "a consumed x never reaches the field, the y after it does: %r" % text_of(entry))
        check(any(k[:2] == (True, "x") for k in KEYS), "the listener heard the x it consumed")
        CONSUMED.clear()
        check(press_keys("Home") and wait_for(lambda: caret_moves(entry)[-1:] == [0]) and
              entry.queryText().caretOffset == 0, "Home: the caret at 0, announced: %s"
              % caret_moves(entry))
        check(press_keys("End") and wait_for(lambda: caret_moves(entry)[-1:] == [5]) and
              entry.queryText().caretOffset == 5, "End: the caret at 5, announced: %s"
              % caret_moves(entry))
        # A click at the field's left edge sets the caret before the first character.
        x, y, _, h = entry.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", str(x + 3), str(y + h // 2), "click", "1"],
                       check=True)
        step("clicked at the field's left edge")
        check(wait_for(lambda: caret_moves(entry)[-1:] == [0]) and
              entry.queryText().caretOffset == 0, "a click: the caret at 0, announced: %s"
              % caret_moves(entry))
        # Control-e, the field's end of line: with Control, a letter is its control character.
        del KEYS[:]
        check(press_keys("ctrl+e") and wait_for(lambda: caret_moves(entry)[-1:] == [5]),
              "ctrl+e: the caret at 5, announced: %s" % caret_moves(entry))
        check([(k[0], k[3] & 4) for k in KEYS if k[1] == "\x05"] == [(True, 4)],
              "the listener heard Control-e pressed as \"\\x05\", with Control: %s" % KEYS)
    finally:
        pyatspi.Registry.deregisterKeystrokeListener(on_key, mask=list(pyatspi.allModifiers()),
                                                     kind=kinds)
        CONSUMED.clear()
    del KEYS[:]
    check(press_keys("Home", "z") and wait_for(lambda: text_of(entry) == "zacyDb"),
          "with the listener gone, typing goes on: %r" % text_of(entry))
    check(KEYS == [], "and the listener hears no more: %s" % KEYS)


def states(accessible):
    return {pyatspi.stateToString(s) for s in accessible.getState().getStates()}


def walk(accessible):
    yield accessible
    for child in accessible:
        yield from walk(child)


def find(app, role, name):
    """The one accessible of this role and name; fails when there is none or several."""
    found = [a for a in walk(app) if a.getRoleName() == role and a.name == name]
    if len(found) != 1:
        raise AssertionError("%d accessibles %s %r" % (len(found), role, name))
    return found[0]


def text_of(accessible):
    text = accessible.queryText()
    return text.getText(0, text.characterCount)


def press(accessible):
    action = accessible.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    check(action.nActions == 1 and names[0] in ("click", "switch"),
          "%s %r has one action, %s" % (accessible.getRoleName(), accessible.name, names))
    action.doAction(0)


def libraries(pid):
    with open("/proc/%d/maps" % pid) as maps:
        return {line.split()[-1] for line in maps if "/" in line}


def starts_without_bus(work):
    """Without an accessibility bus the program maps its window having loaded nothing of the
    accessibility: no module, no ATK, no GLib."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
    program = subprocess.Popen([PROGRAM], cwd=work, env=env)
    try:
        shown = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                "^Quorvel$"], capture_output=True, text=True, timeout=30)
        check(shown.returncode == 0, "without a bus the window maps")
        loaded = libraries(program.pid)
        check(not any(("quorvel_atk" in lib or "libatk" in lib or "libglib" in lib
                       or "libdbus" in lib) for lib in loaded),
              "without a bus no accessibility library is loaded")
        check(program.poll() is None, "and the program runs on")
    finally:
        program.kill()
        program.wait()


def main():
    # A client held up somewhere (a call that never returns) says where, before ctest's
    # timeout ends it without a word.
    faulthandler.dump_traceback_later(240, exit=False)
    work = tempfile.mkdtemp(prefix="quorvel-atspi-")
    rename_dir = os.path.join(work, "photos")
    organize_dir = os.path.join(work, "inbox")
    os.mkdir(rename_dir)
    os.mkdir(organize_dir)
    for name in ("beach.jpg", "dinner.jpg", "river.jpg"):
        open(os.path.join(rename_dir, name), "w").close()
    for name in ("a.png", "b.pdf", "c.mp3", "d.xyz"):
        open(os.path.join(organize_dir, name), "w").close()

    for kind in ("focus:", "object:state-changed", "object:text-changed", "object:text-caret-moved",
                 "object:property-change:accessible-name",
                 "object:property-change:accessible-description",
                 "object:property-change:accessible-value", "object:announcement",
                 "object:children-changed", "window:activate", "window:deactivate"):
        pyatspi.Registry.registerEventListener(on_event, kind)

    starts_without_bus(work)
    program = subprocess.Popen([PROGRAM], cwd=work)
    try:
        run(program, work, rename_dir, organize_dir)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d checks failed:" % len(FAILURES))
        for what in FAILURES:
            print("  " + what)
        return 1
    print("every check passed")
    return 0


def targets(accessible, relation_type):
    """The targets of the accessible's relation of this type, in the order given."""
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == relation_type:
            return [relation.getTarget(i) for i in range(relation.getNTargets())]
    return []


def notifications(frame):
    return [a for a in frame if a.getRoleName() == "notification"]


def reports_told(frame, *texts):
    """Each text of the pane was told as it arrived, in order: a notification that became
    showing with the text as its name, and an announcement of it. Only the last notification
    stays in the frame."""
    shown = lambda: [e[2] for e in EVENTS if e[0] == "object:state-changed:showing" and
                     e[1] == "notification" and e[3] == 1]
    announced = lambda: [e[4] for e in EVENTS if e[0] == "object:announcement"]
    check(wait_for(lambda: shown()[-len(texts):] == list(texts) and
                   announced()[-len(texts):] == list(texts)),
          "the reports %s were shown as notifications (%s) and announced (%s)"
          % (list(texts), shown(), announced()))
    last = notifications(frame)
    check(len(last) == 1 and last[0].name == texts[-1] and "showing" in states(last[0]),
          "the frame holds one notification, the last report's, showing: %s"
          % [(n.name, states(n)) for n in last])


def windows_of(app, role):
    return [a for a in app if a.getRoleName() == role]


def showing_tree(window):
    return [(a.getRoleName(), a.name) for a in walk(window) if "showing" in states(a)][1:]


def named_stops(window):
    """Every control of the window that the focus can reach has a name."""
    unnamed = [a.getRoleName() for a in walk(window)
               if {"showing", "focusable"} <= states(a) and not a.name]
    check(unnamed == [], "every showing focusable object of %r has a name: unnamed %s"
          % (window.name, unnamed))


def dialogs(app, frame, rename_tab, folder, start, rename_dir):
    """Tk's message box and folder chooser, in the tree while they show, the focus told into
    them and back."""
    named_stops(frame)
    folder.queryEditableText().setTextContents("")
    check(wait_for(lambda: text_of(folder) == ""), "the folder field is emptied")
    clear_events()
    check(press_keys("space"), "space on Start Rename, the folder field empty")
    check(wait_for(lambda: len(windows_of(app, "alert")) == 1 and
                   "active" in states(windows_of(app, "alert")[0])),
          "the error box is an active alert of the application")
    box = windows_of(app, "alert")[0]
    check(wait_for(lambda: ("push button", "OK") in focus_moves()),
          "the focus is told on its OK button: %s" % focus_moves())
    check(box.name == "Error" and ("label", "Please select a folder first!") in showing_tree(box)
          and ("push button", "OK") in showing_tree(box),
          "the alert \"Error\" holds its text and its button: %s" % showing_tree(box))
    check("active" not in states(frame), "the main frame is not active under it")
    told = [(e[0], e[2]) for e in EVENTS if e[0] in ("window:activate", "window:deactivate",
                                                      "focus:")]
    check(told == [("window:deactivate", "Quorvel"), ("window:activate", "Error"),
                   ("focus:", "OK")],
          "the frame's deactivation, the alert's activation, then the button's focus: %s" % told)
    named_stops(box)
    clear_events()
    check(press_keys("space"), "space on OK")
    check(wait_for(lambda: windows_of(app, "alert") == [] and app.childCount == 1),
          "the alert leaves the tree as the box closes")
    check(wait_for(lambda: focus_moves()[-1:] == [("push button", "Start Rename")] and
                   "active" in states(frame)),
          "the frame is active again, the focus told back on Start Rename: %s" % focus_moves())

    # The folder chooser: its title, its fields, its list of folders and its buttons.
    browse = find(rename_tab, "push button", "Browse")
    check(grab_focus(browse), "grabFocus on Browse")
    os.mkdir(os.path.join(rename_dir, "chosen"))
    clear_events()
    check(press_keys("space"), "space on Browse")
    check(wait_for(lambda: len(windows_of(app, "dialog")) == 1 and
                   "active" in states(windows_of(app, "dialog")[0])),
          "the chooser is an active dialog of the application")
    chooser = windows_of(app, "dialog")[0]
    selection = find(chooser, "entry", "Selection:")
    check(wait_for(lambda: ("entry", "Selection:") in focus_moves()),
          "the focus is told in its field \"Selection:\": %s" % focus_moves())
    listed = [n for r, n in showing_tree(chooser) if r == "list item"]
    check(chooser.name == "Choose Directory" and
          ("label", "Directory:") in showing_tree(chooser) and
          ("list", "Folders") in showing_tree(chooser) and sorted(listed) == ["inbox", "photos"]
          and {("push button", "OK"), ("push button", "Cancel")} <= set(showing_tree(chooser)),
          "the dialog \"Choose Directory\" holds its caption, its list of the folders here, "
          "its field and its buttons: %s" % showing_tree(chooser))
    directory = [a for a in walk(chooser) if targets(a, pyatspi.RELATION_LABELLED_BY) and
                 targets(a, pyatspi.RELATION_LABELLED_BY)[0].name == "Directory:"]
    check(len(directory) == 1 and directory[0].getRoleName() == "push button" and
          directory[0].name == os.path.dirname(rename_dir),
          "the button that shows the folder, the program's own, is labelled by \"Directory:\": %s"
          % [a.name for a in directory])
    check(targets(selection, pyatspi.RELATION_LABELLED_BY)[0].name == "Selection:",
          "the field is labelled by its caption")
    named_stops(chooser)
    # A folder typed into the field: Return opens it, a second Return chooses it.
    selection.queryEditableText().setTextContents(rename_dir)
    check(wait_for(lambda: text_of(selection) == rename_dir), "the field reads the folder")
    check(press_keys("Return"), "Return in the field")
    check(wait_for(lambda: directory[0].name == rename_dir and
                   [n for r, n in showing_tree(chooser) if r == "list item"] == ["chosen"]),
          "the chooser shows the typed folder, and its one folder: %r %s"
          % (directory[0].name, showing_tree(chooser)))
    check(wait_for(lambda: any(e[0] == "object:announcement" and
                               e[4] == "Directory: " + rename_dir for e in EVENTS)),
          "and says so: the folder is announced, the focus staying in the field")
    clear_events()
    check(press_keys("Return"), "Return again")
    check(wait_for(lambda: windows_of(app, "dialog") == [] and text_of(folder) == rename_dir),
          "the dialog leaves the tree, and the folder field reads the chosen folder: %r"
          % text_of(folder))
    check(wait_for(lambda: focus_moves()[-1:] == [("push button", "Browse")] and
                   "active" in states(frame)),
          "the focus is told back on Browse: %s" % focus_moves())


def run(program, work, rename_dir, organize_dir):
    # --- the application, found by its process
    app = None

    def found():
        nonlocal app
        desktop = pyatspi.Registry.getDesktop(0)
        for candidate in desktop:
            if candidate is not None and candidate.get_process_id() == program.pid:
                app = candidate
                return True
        return False

    if not check(wait_for(found, 20), "the program's application is on the bus (pid %d)" % program.pid):
        return
    check(app.getRoleName() == "application" and app.name == "Quorvel", "application \"Quorvel\"")
    check(any("quorvel_atk" in lib for lib in libraries(program.pid)),
          "with the bus the accessibility module is loaded")
    frame = app[0]
    check(app.childCount == 1 and frame.getRoleName() == "frame" and frame.name == "Quorvel",
          "its one frame \"Quorvel\"")
    wait_for(lambda: "showing" in states(frame))

    # --- roles, names and states as the window opens
    tab_list = [a for a in walk(app) if a.getRoleName() == "page tab list"]
    check(len(tab_list) == 1, "one page tab list")
    tab_list = tab_list[0]
    tabs = [tab_list[i] for i in range(tab_list.childCount)]
    check([(t.getRoleName(), t.name) for t in tabs] ==
          [("page tab", "Bulk Rename"), ("page tab", "Organize Files")],
          "page tabs \"Bulk Rename\" and \"Organize Files\"")
    rename_tab, organize_tab = tabs
    check("selected" in states(rename_tab) and "selected" not in states(organize_tab),
          "the shown tab, and only it, is selected")

    def in_tab(tab):
        return [(a.getRoleName(), a.name) for a in walk(tab)][1:]

    check(in_tab(rename_tab) == [
        ("label", "Select Folder:"), ("entry", "Select Folder:"), ("push button", "Browse"),
        ("label", "Rename Pattern:"), ("radio button", "Add Sequence"),
        ("radio button", "Add Date Prefix"), ("radio button", "Add Date Suffix"),
        ("radio button", "Find & Replace"), ("label", "Replacement Text:"),
        ("entry", "Replacement Text:"), ("label", ""), ("label", "Find Text:"),
        ("entry", "Find Text:"), ("label", "Replace With:"), ("entry", "Replace With:"),
        ("check box", "Include Subfolders"), ("push button", "Start Rename")],
        "the rename tab's controls, roles and names in order")
    check(in_tab(organize_tab) == [
        ("label", "Select Folder:"), ("entry", "Select Folder:"), ("push button", "Browse"),
        ("label", "Files will be organized into folders: images, documents, videos, audio, "
                  "archives, others"),
        ("push button", "Organize Files")], "the organize tab's controls, roles and names")
    pane = [a for a in frame if a.getRoleName() == "text"]
    check(len(pane) == 1 and {"multi line", "editable"} <= states(pane[0]),
          "the results pane: a multi-line editable text in the frame")
    pane = pane[0]
    check(pane.name == "Results" and "Control-Tab" in pane.description,
          "the pane is named \"Results\", and its description says how to leave it: %r %r"
          % (pane.name, pane.description))
    scroll = [a for a in frame if a.getRoleName() == "scroll bar"]
    check(len(scroll) == 1 and scroll[0].name == "Results" and
          "focusable" not in states(scroll[0]),
          "its scroll bar is named \"Results\" and is no stop of the Tab key")
    scroll = scroll[0]
    value = scroll.queryValue()
    check((value.minimumValue, value.maximumValue, value.currentValue) == (0, 100, 0),
          "the scroll bar's value: 0 of 0 to 100 while the pane is empty")
    check([a for a in frame if a.getRoleName() == "notification"] == [],
          "no notification before the first report")
    header = frame[0]
    check((header.getRoleName(), header.name) == ("label", "Quorvel"), "the header label")

    folder = rename_tab[1]
    single = find(rename_tab, "entry", "Replacement Text:")
    find_entry = find(rename_tab, "entry", "Find Text:")
    replace_entry = find(rename_tab, "entry", "Replace With:")
    sequence = find(rename_tab, "radio button", "Add Sequence")
    prefix = find(rename_tab, "radio button", "Add Date Prefix")
    replace_radio = find(rename_tab, "radio button", "Find & Replace")
    subfolders = find(rename_tab, "check box", "Include Subfolders")
    start = find(rename_tab, "push button", "Start Rename")
    help_line = rename_tab[10]
    caption = rename_tab[0]
    pattern_caption = rename_tab[3]
    organize_start = find(organize_tab, "push button", "Organize Files")
    info_line = organize_tab[3]

    # --- relations: captions label their fields, the pattern choices are one group asked by
    # "Rename Pattern:", help lines describe what they explain
    check(targets(folder, pyatspi.RELATION_LABELLED_BY) == [caption] and
          targets(caption, pyatspi.RELATION_LABEL_FOR) == [folder],
          "the folder field is labelled by its caption \"Select Folder:\", and it labels it")
    for entry, label in ((single, rename_tab[8]), (find_entry, rename_tab[11]),
                         (replace_entry, rename_tab[13]),
                         (find(organize_tab, "entry", "Select Folder:"), organize_tab[0])):
        check(targets(entry, pyatspi.RELATION_LABELLED_BY) == [label] and
              targets(label, pyatspi.RELATION_LABEL_FOR) == [entry] and label.name == entry.name,
              "entry %r is labelled by its caption" % entry.name)
    radios = [rename_tab[i] for i in range(4, 8)]
    for radio in radios:
        check(sorted(r.name for r in targets(radio, pyatspi.RELATION_MEMBER_OF)) ==
              sorted(r.name for r in radios) and
              targets(radio, pyatspi.RELATION_LABELLED_BY) == [pattern_caption],
              "%r is a member of the four choices' group, labelled by \"Rename Pattern:\""
              % radio.name)
    check(targets(radios[0], pyatspi.RELATION_MEMBER_OF) == radios[::-1],
          "the group's members are given last first, as GTK gives them and readers count them")
    check(sorted(r.name for r in targets(pattern_caption, pyatspi.RELATION_LABEL_FOR)) ==
          sorted(r.name for r in radios), "\"Rename Pattern:\" labels the four choices")
    check(targets(single, pyatspi.RELATION_DESCRIBED_BY) == [help_line] and
          targets(help_line, pyatspi.RELATION_DESCRIPTION_FOR) == [single],
          "the single text field is described by the help line under it")
    check(organize_start.description == info_line.name and
          targets(organize_start, pyatspi.RELATION_DESCRIBED_BY) == [info_line],
          "\"Organize Files\" is described by the information line: %r"
          % organize_start.description)
    check(folder.description == "" and single.description == "",
          "a field without a help line, or with an empty one, has no description")

    # The frame may show before the widgets of its pages are mapped (each geometry manager maps
    # its own at an idle moment of its own), so their showing is waited for too.
    for entry in (folder, single):
        check(wait_for(lambda: {"showing", "visible", "enabled", "focusable", "editable",
                                "single line"} <= states(entry)),
              "entry %r shows and takes input: %s" % (entry.name, states(entry)))
    for entry in (find_entry, replace_entry):
        check("showing" not in states(entry), "entry %r, in the hidden group, is not showing"
              % entry.name)
    for control in (sequence, prefix, replace_radio, subfolders, start):
        check(wait_for(lambda: {"showing", "enabled", "focusable"} <= states(control)),
              "%s %r shows, enabled and focusable" % (control.getRoleName(), control.name))
    check("checked" in states(sequence) and "checked" not in states(prefix) and
          "checked" not in states(subfolders), "checked: Add Sequence alone")
    for control in walk(organize_tab):
        if control is not organize_tab:
            check("showing" not in states(control), "%r of the hidden tab is not showing"
                  % control.name)

    # --- Component: extents follow the widgets
    fx, fy, fw, fh = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    for control in (folder, start, subfolders, pane, rename_tab):
        x, y, w, h = control.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        check(w > 0 and h > 0 and fx <= x and fy <= y and x + w <= fx + fw and y + h <= fy + fh,
              "%r lies inside the frame (%d,%d %dx%d in %d,%d %dx%d)"
              % (control.name, x, y, w, h, fx, fy, fw, fh))
    wx, wy, _, _ = start.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    sx, sy, _, _ = start.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    check((sx - wx, sy - wy) == (fx, fy), "window coordinates are the frame's offsets")
    # A click at the middle of the check box's extents ticks it: the extents are where it is.
    x, y, w, h = subfolders.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"],
                   check=True)
    check(wait_for(lambda: "checked" in states(subfolders)),
          "a mouse click at the check box's extents checks it")
    check(wait_for(lambda: any(e[0] == "object:state-changed:checked" and
                               e[2] == "Include Subfolders" and e[3] == 1 for e in EVENTS)),
          "a checked state change was announced")
    press(subfolders)
    check(wait_for(lambda: "checked" not in states(subfolders)),
          "the check box's action unticks it again")

    # --- a rename, typed and pressed through AT-SPI
    press(prefix)
    check(wait_for(lambda: single.name == "Optional Prefix Text:" and "checked" in states(prefix)),
          "Add Date Prefix's action checks it and renames the field \"Optional Prefix Text:\"")
    check(help_line.name == "Leave blank for date only (YYYY-MM-DD_filename.ext)",
          "the help line reads its new text")
    check(wait_for(lambda: single.description == help_line.name),
          "and the field's description follows it: %r" % single.description)
    press(sequence)
    check(wait_for(lambda: single.name == "Base Name:"), "Add Sequence's action: \"Base Name:\"")
    check(help_line.name == "Files will be named: BaseName_001.ext, BaseName_002.ext, etc.",
          "the help line under Add Sequence")
    check(wait_for(lambda: any(e[0].startswith("object:property-change:accessible-name") and
                               e[2] == "Base Name:" for e in EVENTS)),
          "the field's new name was announced")
    check(wait_for(lambda: any(e[0].startswith("object:property-change:accessible-description")
                               and e[2] == "Base Name:" for e in EVENTS)),
          "and its new description")

    clear_events()
    folder.queryEditableText().setTextContents(rename_dir)
    single.queryEditableText().setTextContents("Trip")
    check(text_of(folder) == rename_dir and text_of(single) == "Trip",
          "the typed texts read back through Text")
    single.queryEditableText().insertText(4, "s", 1)
    check(text_of(single) == "Trips", "EditableText inserts at an offset")
    single.queryEditableText().deleteText(4, 5)
    check(wait_for(lambda: text_of(single) == "Trip"), "EditableText deletes a range")
    check(wait_for(lambda: any(e[0] == "object:text-changed:insert" and e[2] == "Base Name:"
                               for e in EVENTS)), "the typing was announced as text insertions")
    press(start)
    check(wait_for(lambda: "Successfully renamed 3 files" in text_of(pane), 20),
          "the pane reads \"Successfully renamed 3 files\"")
    check(sorted(os.listdir(rename_dir)) == ["Trip_001.jpg", "Trip_002.jpg", "Trip_003.jpg"],
          "the files are renamed on disk")
    def inserted(line):
        return any(e[0] == "object:text-changed:insert" and e[1] == "text" and line in e[4]
                   for e in EVENTS)

    check(wait_for(lambda: inserted("Starting bulk rename operation...") and
                   inserted("Successfully renamed 3 files")),
          "the start line and the report arrived as insertions into the pane")
    reports_told(frame, "Starting bulk rename operation...", "Successfully renamed 3 files")
    check(pane.name == "Results" and {"live:polite", "relevant:additions"} <=
          set(pane.getAttributes()), "the pane keeps its name and its live region")

    # --- Find & Replace shows its fields
    press(replace_radio)
    check(wait_for(lambda: "showing" in states(find_entry) and "showing" in states(replace_entry)
                   and "showing" not in states(single)),
          "Find & Replace's action shows the find and replace fields and hides the single one")
    check(wait_for(lambda: any(e[0] == "object:state-changed:showing" and e[2] == "Find Text:"
                               and e[3] == 1 for e in EVENTS)),
          "the find field's showing was announced")

    # --- the tab list's Selection shows the organize tab; an organize runs
    selection = tab_list.querySelection()
    selection.selectChild(1)
    check(wait_for(lambda: "selected" in states(organize_tab) and
                   "selected" not in states(rename_tab)), "Selection selects \"Organize Files\"")
    check(selection.nSelectedChildren == 1 and selection.getSelectedChild(0).name ==
          "Organize Files" and selection.isChildSelected(1), "the selection reads it back")
    organize_folder = find(organize_tab, "entry", "Select Folder:")
    check(wait_for(lambda: "showing" in states(organize_folder) and "showing" not in states(folder)),
          "the organize tab's field shows, the rename tab's does not")
    organize_folder.queryEditableText().setTextContents(organize_dir)
    # More lines than the pane shows, so that the report scrolls it.
    pane.queryEditableText().setTextContents("".join("line %d\n" % i for i in range(60)))
    check(wait_for(lambda: value.currentValue == 0), "the long pane's view is at its top")
    clear_events()
    press(find(organize_tab, "push button", "Organize Files"))
    check(wait_for(lambda: "Successfully organized 4 files" in text_of(pane), 20),
          "the pane reads \"Successfully organized 4 files\"")
    reports_told(frame, "Starting file organization...", "Successfully organized 4 files")
    check(wait_for(lambda: value.currentValue == 100) and
          any(e[0] == "object:property-change:accessible-value" and e[1] == "scroll bar"
              for e in EVENTS),
          "the report scrolled the long pane to its end: the scroll bar's value is 100 (%s), "
          "and its change was told" % value.currentValue)
    check(sorted(os.listdir(organize_dir)) == ["audio", "documents", "images", "others"],
          "the files are moved into their folders on disk")

    # --- Tab moves the focus through every named control, each move announced
    window = subprocess.run(["xdotool", "search", "--name", "^Quorvel$"], capture_output=True,
                            text=True).stdout.split()
    check(len(window) >= 1, "the window is found on the display")
    subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], check=True)
    step("window focused")
    check(grab_focus(organize_tab), "grabFocus focuses the shown tab, and its focus is announced")
    clear_events()
    expected = [("entry", "Select Folder:"), ("push button", "Browse"),
                ("push button", "Organize Files"), ("text", "Results")]
    moves = tab_through(expected)
    check(moves == expected, "a focus event for each control Tab reaches: %s" % moves)
    # Tk moves the caret to the end of a field that Tab reaches: the field's focus must be
    # told first, or a reader follows the caret there without a word.
    told = [e[0] for e in EVENTS if e[2] == "Select Folder:" and
            e[0] in ("focus:", "object:text-caret-moved")]
    check(told[:2] == ["focus:", "object:text-caret-moved"],
          "the field's focus was told before its caret's move: %s" % told)
    gains = [(e[1], e[2]) for e in EVENTS if e[0] == "object:state-changed:focused" and e[3] == 1]
    check(gains == expected, "and a focused state change for each: %s" % gains)
    check("focused" in states(pane) and "focused" not in states(organize_folder),
          "focused follows Tk's focus")

    # Back on the rename tab, with its find and replace fields shown.
    press(rename_tab)
    check(wait_for(lambda: "selected" in states(rename_tab)), "the rename tab's action shows it")
    check(grab_focus(rename_tab), "grabFocus on the rename tab, its focus announced")
    clear_events()
    expected = [("entry", "Select Folder:"), ("push button", "Browse"),
                ("radio button", "Add Sequence"), ("radio button", "Add Date Prefix"),
                ("radio button", "Add Date Suffix"), ("radio button", "Find & Replace"),
                ("entry", "Find Text:"), ("entry", "Replace With:"),
                ("check box", "Include Subfolders"), ("push button", "Start Rename")]
    moves = tab_through(expected)
    check(moves == expected, "a focus event for each control of the rename tab: %s" % moves)

    # --- the frame is active while the window has the display's focus, and says so as it
    # changes: a reader speaks only for the active window
    check("active" in states(frame), "the focused window's frame is active")
    focused = [a for a in walk(app) if "focused" in states(a)]
    check([(a.getRoleName(), a.name) for a in focused] == [("push button", "Start Rename")],
          "Start Rename, where Tab stopped, is the one focused control")
    clear_events()
    subprocess.run(["xdotool", "windowfocus", "--sync", str(root_window())], check=True)
    check(wait_for(lambda: "active" not in states(frame)),
          "the frame is not active once the display's focus leaves the window")
    check(wait_for(lambda: any(e[0] == "window:deactivate" and e[2] == "Quorvel" for e in EVENTS)),
          "a window:deactivate was announced")
    check("focused" not in states(start), "and no control keeps the focused state")
    clear_events()
    subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], check=True)
    check(wait_for(lambda: "active" in states(frame) and "focused" in states(start)),
          "focused on the window again, the frame is active and Start Rename focused")
    wait_for(lambda: any(e[0] == "focus:" for e in EVENTS))
    announced = [(e[0], e[2]) for e in EVENTS if e[0] in ("window:activate", "focus:")]
    check(announced == [("window:activate", "Quorvel"), ("focus:", "Start Rename")],
          "the window's activation, then Start Rename's focus, were announced: %s" % announced)

    dialogs(app, frame, rename_tab, folder, start, rename_dir)
    keys_and_caret(find_entry)
    live = {"live:polite", "container-live:polite", "relevant:additions",
            "container-relevant:additions"}
    check(live <= set(pane.getAttributes()),
          "the results pane is a polite live region: %s" % pane.getAttributes())
    check(not any(live & set(entry.getAttributes()) for entry in (folder, find_entry)),
          "and the fields are not")

    # --- the window closes as ever, and the program ends cleanly
    close_window(int(window[0]))
    try:
        status = program.wait(20)
    except subprocess.TimeoutExpired:
        status = None
    check(status == 0, "the program ends with status 0 when its window is closed (%s)" % status)


if __name__ == "__main__":
    sys.exit(main())
