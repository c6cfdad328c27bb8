#!/usr/bin/env python3
"""Runs the Windows program under Wine on an X display and the Linux program
headless on the same inputs, and checks that

  * every conversion and every error case leaves byte-identical files and
    ends with the same exit status on both;
  * each message box appears with its Japanese caption and text, also under
    an English locale (the texts are read as code page 932 whatever the
    system's ANSI code page), with the line the program wrote on standard
    error for the same event under the text, and its screenshot shows real
    glyphs, not empty boxes;
  * the preview's client area is pixel-exact against the image scaled 2x
    (nearest neighbour), and closing the window ends the program with 0;
  * Ctrl+C ends a save's wait for another program's lock at once.

The caller sets up the session: WINEPREFIX (made with wineboot), DISPLAY,
the Japanese locale (LANG, LOCPATH, which also holds en_US.UTF-8) and the
font.

Usage: wine_checks.py WINDOWS_EXE LINUX_PROGRAM WINDOW_REPORT_EXE WORK_DIR
"""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WINDOWS_EXE, LINUX_PROGRAM, WINDOW_REPORT, WORK = sys.argv[1:5]
UNIT_TESTS = os.path.join(os.path.dirname(WINDOW_REPORT), "windows_output_file_test.exe")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

USAGE = ("形式不明", "Quenvar [fname]\n fname := *.csv|*.dsm|*.png\n")
FILE_ERROR = ("ファイルエラー", "ファイルエラー")
WIDTH_LIMIT = ("ファイルエラー", "横幅が512を超えました")
PREVIEW = "preview"
PREVIEW_CLASS = "Quenvar"
BOX_CLASS = "#32770"
WAIT_SECONDS = 40

# A Windows whose ANSI code page is not 932.
ENGLISH = {"LANG": "en_US.UTF-8"}


def box(message, file_name):
    """A message box: its caption and text, and the file its line names."""
    return message + (file_name,)


failures = []


def fail(case, what):
    failures.append(f"{case}: {what}")
    print(f"  FAIL {what}", flush=True)


def run_quiet(command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False, **options)


# ---- What the Windows desktop shows ----


def visible_windows():
    """[(class, title, client (x, y, w, h), [(text, (x, y, w, h))])] from window_report.exe."""
    try:
        output = run_quiet(["wine", WINDOW_REPORT], timeout=WAIT_SECONDS).stdout.decode("ascii", "replace")
    except subprocess.TimeoutExpired:
        return []
    windows = []
    for line in output.splitlines():
        fields = line.split()
        if len(fields) != 7:
            continue
        kind, name, text_hex, *rect = fields
        text = "" if text_hex == "-" else bytes.fromhex(text_hex).decode("utf-8", "replace")
        rect = tuple(int(v) for v in rect)
        if kind == "window":
            windows.append((name, text, rect, []))
        elif kind == "text" and windows:
            windows[-1][3].append((text, rect))
    return windows


def wait_for_window(process, wanted_class):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return None
        for window in visible_windows():
            if window[0] == wanted_class:
                return window
        time.sleep(0.2)
    return None


def screenshot(rect):
    """The rectangle's pixels on the X display as rows of RGB triples."""
    x, y, w, h = rect
    raw = run_quiet(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8",
                     "rgb:-"]).stdout
    return [[raw[(r * w + c) * 3:(r * w + c) * 3 + 3] for c in range(w)] for r in range(h)]


def inked_runs(flags):
    """(start, end) of each run of True in `flags`."""
    runs = []
    start = None
    for i, inked in enumerate(list(flags) + [False]):
        if inked and start is None:
            start = i
        elif not inked and start is not None:
            runs.append((start, i))
            start = None
    return runs


def glyphs_by_line(pixels):
    """For each line of text (a band between blank rows), its ink shapes
    between blank columns."""
    if not pixels or not pixels[0]:
        return []
    counts = {}
    for row in pixels:
        for p in row:
            counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)
    ink = [[p != background for p in row] for row in pixels]
    lines = []
    for top, bottom in inked_runs(any(row) for row in ink):
        band = ink[top:bottom]
        lines.append([tuple(tuple(row[start:end]) for row in band)
                      for start, end in inked_runs(any(row[c] for row in band) for c in range(len(ink[0])))])
    return lines


def check_glyphs(case, what, lines, text):
    """Glyphs drawn as empty boxes all look alike, real glyphs do not: the
    lines drawn for `text` must hold different shapes for at least half of
    its different characters."""
    characters = {ch for ch in text if not ch.isspace()}
    shapes = len({shape for line in lines for shape in line})
    if shapes < max(2, (len(characters) + 1) // 2):
        fail(case, f"{what} {text!r}: {shapes} distinct glyph shapes for {len(characters)} characters "
             "(empty boxes?)")


def check_box(case, window, wanted):
    """The caption and the glyphs; returns the box's text, which is checked
    against what the run said once it has ended (check_box_lines)."""
    caption, text, _ = wanted
    _, title, client, statics = window
    if title != caption:
        fail(case, f"message box caption {title!r}, wanted {caption!r}")
    texts = [t for t, _ in statics]
    if len(texts) != 1 or not texts[0].startswith(text):
        fail(case, f"message box text {texts!r}, wanted {text!r} and a line")
        return None
    # The message's own lines come first, then the program's line (which the
    # box may wrap), each checked apart, so the English cannot make up for
    # Japanese drawn as empty boxes.
    drawn = glyphs_by_line(screenshot(statics[0][1]))
    own_lines = len([part for part in text.split("\n") if part.strip()])
    check_glyphs(case, "text", drawn[:own_lines], text)
    check_glyphs(case, "line", drawn[own_lines:], texts[0][len(text):])
    # The caption bar lies above the client area; the close button at its
    # right end is left out.
    x, y, w, _ = client
    check_glyphs(case, "caption", glyphs_by_line(screenshot((x + 1, y - 18, w - 24, 16))), caption)
    return texts[0]


def check_box_lines(case, boxes, said):
    """Each box shows its message, then, after an empty line, the line the
    program wrote on standard error for the same event, naming its file."""
    lines = said.decode("utf-8", "replace").splitlines()
    for (_, text, file_name), shown in boxes:
        if shown is None:
            continue
        line = shown[len(text):].removeprefix("\n" if text.endswith("\n") else "\n\n")
        if (shown[len(text):] == line or not line.startswith(f"quenvar: {file_name}: ")
                or line not in lines):
            fail(case, f"message box text {shown!r}: wanted {text!r}, an empty line, and the line "
                 f"about {file_name} said on standard error {lines!r}")


def check_preview(case, window, image):
    """The image at twice its size fills the client area from its top left
    corner. Windows gives a captioned window a minimum width, so the client
    area of a narrow image is wider than the image; the rest is not drawn."""
    x, y, w, h = window[2]
    want = run_quiet(["convert", image, "-alpha", "off", "-sample", "200%", "-depth", "8", "rgb:-"]).stdout
    width, height = (2 * int(v) for v in run_quiet(["identify", "-format", "%w %h", image]).stdout.split())
    if h != height or w < width:
        fail(case, f"client area {w}x{h}, wanted {width}x{height}")
        return
    got = b"".join(b"".join(row) for row in screenshot((x, y, width, height)))
    if got != want:
        fail(case, "the client area is not the image scaled 2x")


# ---- Runs ----


# The program ends with 0 or -1 (4294967295), never with 1: a 1 before any
# window means that Wine could not start it (seen once on a loaded machine).
# Such a start is tried once more, with what Wine said on standard error.
WINE_START_FAILED = 1


def run_windows(case, folder, tail, expected_windows, preview_image, program, environment):
    """Runs `program` (quenvar.exe) with `tail`, checks each window it shows in
    turn and closes it the way the system does (WM_CLOSE); returns the exit
    status and what was said on standard error."""
    for attempt in range(2):
        with tempfile.TemporaryFile() as wine_said:
            process = subprocess.Popen(["wine", program, tail], cwd=folder, stdout=subprocess.DEVNULL,
                                       stderr=wine_said, env=dict(os.environ, **environment))
            first = expected_windows[0] if expected_windows else None
            if first is not None and wait_for_window(process, PREVIEW_CLASS if first == PREVIEW else BOX_CLASS) is None:
                if process.poll() is None:
                    # Still running with no such window: what the desktop
                    # shows instead, and what was said, then it is ended.
                    shown = visible_windows()
                    process.kill()
                    process.wait()
                    wine_said.seek(0)
                    print(f"  no window of the wanted class after {WAIT_SECONDS} s; the desktop shows {shown!r}; "
                          f"said {wine_said.read().decode('utf-8', 'replace')!r}", flush=True)
                    if attempt == 0 and not any(w[0] in (PREVIEW_CLASS, BOX_CLASS) for w in shown):
                        # Nothing of the program's on the desktop at all: a
                        # start Wine left hanging (seen once on a fresh
                        # machine) is tried once more.
                        print("  once more", flush=True)
                        continue
                    fail(case, f"no {'preview window' if first == PREVIEW else 'message box'} appeared")
                    return None, b""
                if process.returncode == WINE_START_FAILED and attempt == 0:
                    wine_said.seek(0)
                    print(f"  Wine did not start the program: {wine_said.read().decode('utf-8', 'replace')!r}; "
                          "once more", flush=True)
                    continue
            boxes = []
            status = check_windows(case, process, folder, expected_windows, preview_image, boxes)
            wine_said.seek(0)
            said = wine_said.read()
            check_box_lines(case, boxes, said)
            return status, said
    return None, b""


def check_windows(case, process, folder, expected_windows, preview_image, boxes):
    """Checks each window of the running `process` in turn and closes it,
    adding each message box's wanted and shown texts to `boxes`; returns the
    exit status."""
    try:
        for wanted in expected_windows:
            window = wait_for_window(process, PREVIEW_CLASS if wanted == PREVIEW else BOX_CLASS)
            if window is None:
                fail(case, f"no {'preview window' if wanted == PREVIEW else 'message box'} appeared")
                break
            if wanted == PREVIEW:
                if preview_image is not None:
                    check_preview(case, window, os.path.join(folder, preview_image))
            else:
                boxes.append((wanted, check_box(case, window, wanted)))
            run_quiet(["wine", "taskkill", "/im", "quenvar.exe"])
            if wanted != expected_windows[-1]:
                # The next window comes from the same run; let this one go first.
                time.sleep(0.5)
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            try:
                return process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                if time.monotonic() >= deadline:
                    raise
                # Under load Wine may hand the close to the box before it
                # takes messages; it is asked again.
                run_quiet(["wine", "taskkill", "/im", "quenvar.exe"])
    except subprocess.TimeoutExpired:
        fail(case, "the program did not end")
        process.kill()
        return None


def run_linux(folder, tail):
    """The exit status and what was said on standard error."""
    environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    run = subprocess.run([LINUX_PROGRAM, tail], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=environment, timeout=60, check=False)
    return run.returncode, run.stderr


def hold_shared_locks(paths):
    """A reader's shared lock on each file, held until the files are closed;
    the Linux program's record locks and Wine's LockFileEx both meet it."""
    held = []
    for path in paths:
        reader = open(path, "rb")
        fcntl.lockf(reader, fcntl.LOCK_SH)
        held.append(reader)
    return held


def folder_contents(folder):
    return {name: open(os.path.join(folder, name), "rb").read() if os.path.isfile(os.path.join(folder, name))
            else "<folder>" for name in os.listdir(folder)}



def case(name, inputs, tail, windows, status, preview_image=None, replaced=(), program=WINDOWS_EXE, links=None,
         locked=(), said=None, environment=None):
    """inputs: {file name: bytes, or None for a folder}; windows: PREVIEW or
    a box() each, in order; replaced: inputs the run is to overwrite; program:
    where the Windows program is run from; links: {new name: input} hard
    links made beside the inputs; locked: files a reader holds a shared lock
    on during the runs; said: a line both programs must say on standard
    error; environment: what the Windows run's environment changes."""
    print(f"== {name}: quenvar {tail}", flush=True)
    folders = {}
    for platform in ("windows", "linux"):
        folder = os.path.join(WORK, name, platform)
        os.makedirs(folder)
        for file_name, data in inputs.items():
            if data is None:
                os.mkdir(os.path.join(folder, file_name))
            else:
                with open(os.path.join(folder, file_name), "wb") as out:
                    out.write(data)
        for link, target in (links or {}).items():
            os.link(os.path.join(folder, target), os.path.join(folder, link))
        folders[platform] = folder
    held = hold_shared_locks([os.path.join(f, n) for f in folders.values() for n in locked])
    started = time.monotonic()
    windows_status, windows_said = run_windows(name, folders["windows"], tail, windows, preview_image, program,
                                               environment or {})
    linux_status, linux_said = run_linux(folders["linux"], tail)
    for reader in held:
        reader.close()
    if windows_status != status or linux_status != status:
        fail(name, f"exit status {windows_status} on Windows, {linux_status} on Linux, wanted {status}")
    for platform, text in (("Windows", windows_said), ("Linux", linux_said)):
        if said is not None and said.encode() not in text.splitlines():
            fail(name, f"{platform} did not say {said!r} on standard error: {text!r}")
    windows_files = folder_contents(folders["windows"])
    linux_files = folder_contents(folders["linux"])
    if windows_files != linux_files:
        names = sorted(set(windows_files) | set(linux_files))
        differing = [n for n in names if windows_files.get(n) != linux_files.get(n)]
        fail(name, f"files differ between the builds: {differing}")
    for file_name, data in inputs.items():
        if file_name not in replaced and data is not None and windows_files.get(file_name) != data:
            fail(name, f"input {file_name} was changed")
    print(f"  {time.monotonic() - started:.1f} s; files {sorted(windows_files)}", flush=True)
    return folders


def check_ctrl_c_during_lock_wait():
    """A save in place waits for another program's lock with Ctrl+C let
    through: the unit tests' program (a console program, as Ctrl+C reaches
    only those) saves over a file with two names that a reader holds
    locked, and Ctrl+C pressed while it waits ends it at once, both names
    keeping the earlier text and nothing else left in the folder."""
    name = "ctrl_c_during_lock_wait"
    print(f"== {name}", flush=True)
    folder = os.path.join(WORK, name)
    os.makedirs(folder)
    earlier = b"an earlier DSM\n"
    with open(os.path.join(folder, "tex_.dsm"), "wb") as out:
        out.write(earlier)
    os.link(os.path.join(folder, "tex_.dsm"), os.path.join(folder, "other_.dsm"))
    held = hold_shared_locks([os.path.join(folder, "tex_.dsm")])
    environment = dict(os.environ, QUENVAR_WAIT_SAVE="tex_.dsm")
    process = subprocess.Popen(["wine", UNIT_TESTS, "--gtest_filter=interrupted_save.child_waits_for_a_lock"],
                               cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment)
    waiting = b""
    deadline = time.monotonic() + WAIT_SECONDS
    while b"waiting for another program" not in waiting and time.monotonic() < deadline:
        line = process.stderr.readline()
        if not line:
            break
        waiting += line
    if b"waiting for another program" not in waiting:
        fail(name, f"the save did not say it waits for the lock: {waiting!r}")
    pressed = time.monotonic()
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    ended_after = time.monotonic() - pressed
    for reader in held:
        reader.close()
    if ended_after > 3:
        fail(name, f"Ctrl+C ended the wait only after {ended_after:.1f} s")
    for file_name in ("tex_.dsm", "other_.dsm"):
        if read(os.path.join(folder, file_name)) != earlier:
            fail(name, f"{file_name} lost its earlier text")
    if sorted(os.listdir(folder)) != ["other_.dsm", "tex_.dsm"]:
        fail(name, f"files left: {sorted(os.listdir(folder))}")
    print(f"  ended {ended_after:.1f} s after Ctrl+C", flush=True)


def read(path):
    with open(path, "rb") as source:
        return source.read()


def generated_png(width, height, file_name):
    """An image whose every row and column differs, so a flipped or shifted
    copy cannot pass for it."""
    path = os.path.join(WORK, file_name)
    subprocess.run(["convert", "-size", f"{width}x{height}", "xc:", "-sparse-color", "bilinear",
               f"0,0 red {width - 1},0 lime 0,{height - 1} blue {width - 1},{height - 1} white",
               "-channel", "A", "-fx", "0.25+0.75*i/w", "+channel", f"PNG32:{path}"], check=True)
    return read(path)


def main():
    os.makedirs(WORK, exist_ok=True)
    gradient = generated_png(48, 32, "gradient.png")
    wide = generated_png(600, 3, "wide.png")
    wall = read(os.path.join(ROOT, "examples", "wall.png"))
    table = read(os.path.join(ROOT, "tests", "data", "f3x3.csv"))

    png_to_dsm = case("png_to_dsm", {"grad.png": gradient}, "grad.png", [PREVIEW], 0, "grad.png")
    dsm = read(os.path.join(png_to_dsm["linux"], "grad_.dsm"))
    case("dsm_to_png", {"grad_.dsm": dsm}, "grad_.dsm", [PREVIEW], 0)
    case("csv_to_png", {"f3x3.csv": table}, "f3x3.csv", [PREVIEW], 0)
    case("csv_crlf_to_png", {"t.csv": table.replace(b"\n", b"\r\n")}, "t.csv", [PREVIEW], 0)
    case("wall_png", {"wall.png": wall}, "wall.png", [PREVIEW], 0, "wall.png")
    case("width_limit", {"wide.png": wide}, "wide.png", [box(WIDTH_LIMIT, "wide.png"), PREVIEW], 0)
    case("overwrite", {"f3x3.csv": table, "f3x3.png": b"an older file, to be replaced\n"}, "f3x3.csv", [PREVIEW], 0,
         replaced=("f3x3.png",))
    case("usage", {"tex.txt": b"1,2\n"}, "tex.txt", [box(USAGE, "tex.txt")], 255)
    case("missing_input", {}, "missing.png", [box(FILE_ERROR, "missing.png")], 255)
    case("unwritable_output", {"tex.png": wall, "tex_.dsm": None}, "tex.png", [box(FILE_ERROR, "tex_.dsm")], 255)
    # The same boxes on a Windows set to English: the same Japanese text.
    case("usage_english", {"tex.txt": b"1,2\n"}, "tex.txt", [box(USAGE, "tex.txt")], 255, environment=ENGLISH)
    case("missing_input_english", {}, "missing.png", [box(FILE_ERROR, "missing.png")], 255, environment=ENGLISH)
    case("width_limit_english", {"wide.png": wide}, "wide.png", [box(WIDTH_LIMIT, "wide.png"), PREVIEW], 0,
         environment=ENGLISH)
    # A file with two names is written in place; a reader's shared lock on it
    # is waited for ten seconds, with a word after one, then the save fails
    # and both names keep the earlier text.
    case("locked_output", {"wall.png": wall, "wall_.dsm": b"an earlier DSM\n"}, "wall.png",
         [box(FILE_ERROR, "wall_.dsm")], 255,
         links={"other_.dsm": "wall_.dsm"}, locked=("wall_.dsm",),
         said="quenvar: wall_.dsm: waiting for another program that holds it locked")
    # Names in code page 932 (the session's ANSI code page): the tail begins
    # with a byte above 127, and so does the program's folder, unquoted.
    case("cp932_name", {"表示.csv": table}, "表示.csv", [PREVIEW], 0)
    program_folder = os.path.join(WORK, "表示")
    os.makedirs(program_folder)
    shutil.copy(WINDOWS_EXE, program_folder)
    case("cp932_program_folder", {"t.csv": table}, "t.csv", [PREVIEW], 0,
         program=os.path.join(program_folder, os.path.basename(WINDOWS_EXE)))

    check_ctrl_c_during_lock_wait()

    if failures:
        print(f"{len(failures)} Windows check(s) failed:", file=sys.stderr)
        for failure in failures:
            print(f"  {failure}", file=sys.stderr)
        return 1
    print("every Windows end-to-end, preview and message-box check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
