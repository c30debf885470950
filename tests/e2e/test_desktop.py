#!/usr/bin/python3
"""The player on a real desktop stack, used as a user would use it.

Starts Xvfb, openbox, trayer, a session bus with the screen-reader bus, PulseAudio
with a null sink as the default sink, Icecast with an MP3 tone source and the
reference check-in server, then runs the end-to-end build of the player and, with
the mouse and keyboard (xdotool): selects a genre and a station, presses the round
Play button, and checks what the user hears (the null sink's monitor, recorded with
parec) and reads (through the screen-reader bus, and the status lines and the tray
menu also off the screen, by OCR): the tone, the station, bit-rate and song lines, a title change,
the volume slider, Stop, minimizing into the tray, the tray menu's Restore and
Close, and the exit code of closing while playing. Between, the song is copied from
the song line (its menu, and Ctrl+C) and read back from the X clipboard, and the
tray icon's tooltip is read with the pointer resting on the icon.

  test_desktop.py --exe <e2e build>/app/kestrune --checkin-port 28642 --icecast-port 28000 \
      --production-host kestrune.example.net --reply-key <hex> --catalog <dir> --artifacts DIR

Screenshots of every stage, the recording of the sink and every log are kept in
the artifacts folder. Exit code 0 when everything holds, 1 otherwise.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop as dk  # noqa: E402
import player_window as pw  # noqa: E402

sys.path.insert(0, dk.SUPPORT_DIR)

STATION_NAME = "Kestrune Tone FM"      # what Icecast announces (icy-name)
FIRST_TITLE = "Tone Artist - First Song"
SECOND_TITLE = "Tone Artist - Second Song"
TONE_HZ = 440
# The bit-rate line: "bitrate: " and the icy-br header's value.
BITRATE_LINE = "bitrate: 128"
GENRE = "Jazz"
LISTED_NAME = "Local Tone MP3"          # the catalog's name for the station
UNREACHABLE_NAME = "Local Silence"      # a listed station where nothing listens

# The slider's ruler runs between the thumb's half-widths at either end.
SLIDER_THUMB_WIDTH = 11


def normalise(text):
    return " ".join(text.split())


class Scenario:
    def __init__(self, desk, args):
        self.desk = desk
        self.args = args
        self.problems = []
        self.stage = 0
        self.watcher = dk.XWatcher.instance()
        self.lasting_popups = set()

    # -- bookkeeping -------------------------------------------------------------------

    def check(self, ok, message):
        if not ok:
            dk.log("FAIL:", message)
            self.problems.append(message)
        return ok

    def shot(self, name):
        self.stage += 1
        return self.desk.screenshot("%02d-%s" % (self.stage, name))

    # -- the window and its controls ----------------------------------------------------

    def control(self, name):
        return self.window.control(name)

    def wait_control(self, name, timeout=30):
        return self.window.wait_control(name, timeout)

    def click_centre(self, acc, button=1):
        x, y, w, h = self.window.on_screen(acc)
        self.desk.click(x + w // 2, y + h // 2, button)

    def row(self, text):
        """A genre or station row by its text."""
        for acc, _ in dk.walk(self.window.frame()):
            try:
                if acc.getRoleName() == "table cell" and acc.name == text and dk.showing(acc):
                    return acc
            except Exception:
                continue
        return None

    def read_line(self, label, what, whole_line=True, screen=False):
        """A status line as the user meets it: through the screen-reader bus when the
        label gives its text there, else (or with `screen`) read off the screen."""
        acc = self.control(label)
        if acc is None:
            return "<%s not on the screen-reader bus>" % label
        if not screen:
            spoken = self.window.spoken(acc, label)
            if spoken is not None:
                return normalise(spoken)
        x, y, w, h = self.window.on_screen(acc)
        # A status line may grow to the player frame; other labels end near their text.
        right = self.window.client_point(pw.STATUS_RIGHT, 0)[0] if whole_line else x + w + 6
        return normalise(self.desk.ocr((x - 2, y - 1, right - x + 2, h + 3), "ocr-" + what))

    def wait_line(self, label, what, want, timeout=60, whole_line=True, screen=False):
        seen = []

        def probe():
            text = self.read_line(label, what, whole_line, screen)
            if not seen or seen[-1] != text:
                seen.append(text)
            return text == want

        try:
            dk.wait_for("the %s line to read %r%s" % (what, want, " on the screen" if screen else ""), probe,
                        timeout=timeout, interval=0.5 if screen else 0.2)
            return True
        except dk.Failure as e:
            self.check(False, "%s; it read %r" % (e, seen))
            return False

    # -- sound ----------------------------------------------------------------------------

    def wait_tone(self, what, timeout=40):
        last = []

        def probe():
            s = self.recorder.next(0.5)
            last[:] = [s]
            return s if s.is_tone(TONE_HZ) else None

        try:
            return dk.wait_for(what, probe, timeout=timeout, interval=0)
        except dk.Failure as e:
            raise dk.Failure("%s; the sink had %s" % (e, last[0] if last else "nothing"))

    def wait_silence(self, what, timeout=20):
        last = []

        def probe():
            s = self.recorder.next(0.5)
            last[:] = [s]
            return s.is_silent()

        try:
            dk.wait_for(what, probe, timeout=timeout, interval=0)
            return True
        except dk.Failure as e:
            self.check(False, "%s; the sink had %s" % (e, last[0] if last else "nothing"))
            return False

    def level(self):
        """The tone's level once it has settled: two half-second windows in a row
        within 5 % of each other, then a full second."""
        previous = self.recorder.next(0.5)

        def probe():
            nonlocal previous
            s = self.recorder.next(0.5)
            steady = previous.rms > 0 and abs(s.rms - previous.rms) <= 0.05 * previous.rms
            previous = s
            return steady

        dk.wait_for("the level to settle", probe, timeout=20, interval=0)
        return self.recorder.next(1.0)

    # -- the run ------------------------------------------------------------------------

    def run(self):
        desk, args = self.desk, self.args
        self.player = desk.spawn("kestrune", [args.exe])
        started = time.monotonic()

        mains = dk.wait_for("the main window", lambda: [
            w for w in self.watcher.shown(started) if pw.is_main(w)] or not self.player.running(), timeout=60)
        if mains is True:
            raise dk.Failure("the player ended (code %s) before its window opened:\n%s"
                             % (self.player.popen.returncode, self.player.log_tail()))
        self.main = mains[0]
        self.window = pw.PlayerWindow(self.watcher, self.main)
        dk.wait_for("the main window to be viewable", lambda: self.watcher.viewable(self.main.id))
        boxes = [w for w in self.watcher.shown(started) if w.is_dialog]
        self.check(not boxes, "a message box came up at start-up: %s" % [w.describe() for w in boxes])

        dk.wait_for("the main window on the screen-reader bus", self.window.frame, timeout=30)
        for name, place in pw.LAYOUT.items():
            acc = self.wait_control(name)
            if len(place) == 5:
                size = self.window.relative(acc)[2:]
                self.check(size == place[3:], "%s is %dx%d, not %dx%d" % ((name,) + size + place[3:]))
        self.shot("window")

        icons = dk.wait_for("the tray icon in the tray host", self.watcher.tray_icons, timeout=30)
        self.check(len(icons) == 1, "the tray holds %d icons, not one" % len(icons))
        self.lasting_popups = set(self.watcher.popups())  # the tray host's own

        self.choose_station()
        self.play_and_listen()
        self.copy_song_from_menu(FIRST_TITLE)
        self.change_title()
        self.copy_song_with_keys(SECOND_TITLE)
        self.tray_tip([LISTED_NAME, SECOND_TITLE])
        self.volume()
        self.stop()
        self.tray()

    def rows(self):
        table = self.control("ListView1")
        if table is None:
            return None
        return [a for a, _ in dk.walk(table, limit=2) if a.getRoleName() == "table cell"] or None

    def choose_station(self):
        genre = dk.wait_for("the genre %r in the tree" % GENRE, lambda: self.row(GENRE), timeout=30)
        self.click_centre(genre)
        cells = dk.wait_for("the station list to fill after a click on %s" % GENRE, self.rows, timeout=30)
        names = [c.name for c in cells]
        if LISTED_NAME not in names:
            raise dk.Failure("the list for %s holds %r, not %r: the end-to-end build does not embed the "
                             "end-to-end catalog (%s)" % (GENRE, names[:6], LISTED_NAME, self.args.catalog))
        self.shot("genre-selected")
        self.select_row(LISTED_NAME)
        self.shot("station-selected")

    def select_row(self, name):
        station = next((c for c in self.rows() or [] if c.name == name), None)
        if station is None:
            raise dk.Failure("no row %r in the station list" % name)
        self.click_centre(station)
        pa = dk.atspi()
        dk.wait_for("the row %r to be selected" % name,
                    lambda: station.getState().contains(pa.STATE_SELECTED), timeout=20)

    def press(self, button):
        self.desk.click(*self.window.disc(button))

    def play_and_listen(self):
        silence = self.recorder.next(0.5)
        self.check(silence.is_silent(), "the sink was not silent before Play: %s" % silence)
        self.press("PlayButton")
        pressed = time.monotonic()
        tone = self.wait_tone("the %d Hz tone at the sink after Play" % TONE_HZ)
        dk.log("first sound %.2f s after Play: %s" % (time.monotonic() - pressed, tone))

        memo = self.control("Memo1")
        text = dk.text_of(memo) if memo is not None else None
        want_url = "http://127.0.0.1:%d/tone.mp3" % self.args.icecast_port
        self.check(text is not None and LISTED_NAME in text and want_url in text,
                   "Memo1 reads %r, not the station's name and address" % text)

        lines = (("Label4", "station", STATION_NAME), ("Label5", "bitrate", BITRATE_LINE),
                 ("Label3", "song", FIRST_TITLE))
        for label, what, want in lines:
            self.wait_line(label, what, want)
        # What the screen shows is what the screen reader says.
        for label, what, want in lines:
            self.wait_line(label, what, want, timeout=10, screen=True)
        self.shot("playing")

        self.level50 = self.level()
        self.check(self.level50.is_tone(TONE_HZ), "at volume 50 the sink has %s" % self.level50)
        dk.log("at volume 50:", self.level50)

    def change_title(self):
        self.ice.set_title("mp3", SECOND_TITLE)
        if self.wait_line("Label3", "song", SECOND_TITLE, timeout=90):
            self.wait_line("Label3", "song", SECOND_TITLE, timeout=10, screen=True)
            self.wait_line("Label4", "station", STATION_NAME, timeout=5)
        self.shot("title-changed")

    # -- what listeners copy and hover over ------------------------------------------------

    def song_line_on_screen(self):
        x, y, w, h = self.window.on_screen(self.wait_control("Label3"))
        return x, y, w, h

    def wait_clipboard(self, want, how):
        seen = []

        def probe():
            text = dk.clipboard_text()
            if not seen or seen[-1] != text:
                seen.append(text)
            return text == want

        try:
            dk.wait_for("the clipboard to hold the song after %s" % how, probe, timeout=20, interval=0.3)
        except dk.Failure as e:
            self.check(False, "%s; it held %r" % (e, seen))

    def copy_song_from_menu(self, song):
        """The song line's own menu (right button): Copy puts the song on the X
        clipboard, as a listener copies a title to look the song up."""
        x, y, w, h = self.song_line_on_screen()
        before = set(self.watcher.popups())
        self.desk.click(x + min(w // 2, 40), y + h // 2, button=3)
        menus = dk.wait_for("the song line's menu",
                            lambda: [m for m in self.watcher.popups() if m not in before], timeout=20)
        menu = menus[-1]
        text = self.desk.ocr(self.watcher.geometry(menu), "ocr-song-menu", lines=2)
        entries = [normalise(line) for line in text.splitlines() if line.strip()]
        self.check(entries == ["Copy Ctrl+C", "Select All Ctrl+A"],
                   "the song line's menu reads %r, not Copy and Select All with their keys" % entries)
        self.desk.screenshot("song-menu")
        self.desk.key("c")
        dk.wait_for("the song line's menu to close", lambda: not self.watcher.viewable(menu), timeout=20)
        self.wait_clipboard(song, "Copy in the song line's menu")

    def copy_song_with_keys(self, song):
        """A click on the song line, then Ctrl+C: with nothing selected, the whole song."""
        x, y, w, h = self.song_line_on_screen()
        self.desk.click(x + 2, y + h // 2)
        self.desk.key("ctrl+c")
        self.wait_clipboard(song, "a click on the song line and Ctrl+C")

    def tray_tip(self, want):
        """The tray icon's tooltip, shown as the pointer rests on the icon and read
        off the screen."""
        icons = dk.wait_for("the tray icon", self.watcher.tray_icons, timeout=20)
        x, y, w, h = self.watcher.geometry(icons[0])
        seen = []
        for attempt in range(3):
            # Away first, so that the tooltip is shown anew for the text now set.
            self.desk.xdotool("mousemove", "--sync", 1, 1)
            dk.wait_for("no tooltip on the screen", lambda: set(self.watcher.popups()) <= self.lasting_popups,
                        timeout=20)
            # Onto the icon, and a step within it: Qt counts a rest from the last move.
            self.desk.xdotool("mousemove", "--sync", x + w // 2 - 1, y + h // 2 - 1)
            self.desk.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
            tips = dk.wait_for("the tray icon's tooltip",
                               lambda: [p for p in self.watcher.popups() if p not in self.lasting_popups], timeout=20)
            time.sleep(0.3)  # drawn
            # Inside the tip's frame, which the reader would take for a letter.
            tx, ty, tw, th = self.watcher.geometry(tips[-1])
            text = self.desk.ocr((tx + 2, ty + 2, tw - 4, th - 4), "ocr-tray-tip", lines=len(want))
            lines = [normalise(line) for line in text.splitlines() if line.strip()]
            seen.append(lines)
            dk.log("the tray icon's tooltip reads %r" % lines)
            if lines == want:
                break
        self.desk.screenshot("tray-tip")
        self.desk.xdotool("mousemove", "--sync", 1, 1)
        self.check(seen[-1] == want, "the tray icon's tooltip reads %r, not %r" % (seen, want))

    def set_slider(self, value):
        slider = self.wait_control("spSkinSlider1")
        x, y, w, h = self.window.on_screen(slider)
        half = SLIDER_THUMB_WIDTH // 2
        at = half + round(value * ((w - 1 - half) - half) / 100)
        self.desk.click(x + at, y + h // 2)

    def volume(self):
        self.wait_line("VolumeStatic", "volume", "50%", timeout=10, whole_line=False)
        for value in (100, 20, 50):
            self.set_slider(value)
            self.wait_line("VolumeStatic", "volume", "%d%%" % value, timeout=20, whole_line=False)
            got = self.level()
            dk.log("at volume %d:" % value, got)
            ratio = got.rms / self.level50.rms if self.level50.rms else 0
            self.check(got.is_tone(TONE_HZ, min_rms=0.0001), "at volume %d the sink has %s" % (value, got))
            if value > 50:
                self.check(ratio >= 1.2, "volume %d is not louder than 50 (%.2f times the level)" % (value, ratio))
            elif value < 50:
                self.check(ratio <= 0.8, "volume %d is not quieter than 50 (%.2f times the level)" % (value, ratio))
            else:
                self.check(0.9 <= ratio <= 1.1, "back at volume 50 the level is %.2f times what it was" % ratio)
            self.shot("volume-%d" % value)

    def stop(self):
        self.press("StopButton")
        self.wait_silence("silence at the sink after Stop")
        self.shot("stopped")

        # A station where nothing listens: the connection fails and says so.
        self.select_row(UNREACHABLE_NAME)
        self.press("PlayButton")
        self.wait_line("Label4", "station", "temporary unavailable", timeout=30)
        self.check(self.recorder.next(0.5).is_silent(), "sound at the sink after a failed connection")
        self.shot("unavailable")

        # Playing again, for closing while playing at the end.
        self.select_row(LISTED_NAME)
        self.press("PlayButton")
        self.wait_tone("the tone again after Play on the station once more")
        self.wait_line("Label4", "station", STATION_NAME)
        self.shot("playing-again")

    def tray_menu(self, item):
        """Opens the tray icon's menu with the right button and picks `item` by its
        underlined letter. Qt keeps popup menus off the screen-reader bus, so the
        menu is read off the screen."""
        icons = dk.wait_for("the tray icon", self.watcher.tray_icons, timeout=20)
        x, y, w, h = self.watcher.geometry(icons[0])
        before = set(self.watcher.popups())
        self.desk.click(x + w // 2, y + h // 2, button=3)
        menus = dk.wait_for("the tray icon's menu",
                            lambda: [m for m in self.watcher.popups() if m not in before], timeout=20)
        menu = menus[-1]
        text = self.desk.ocr(self.watcher.geometry(menu), "ocr-tray-menu", lines=2)
        entries = [normalise(line) for line in text.splitlines() if line.strip()]
        self.check(entries == ["Restore", "Close Alt+F4"],
                   "the tray menu reads %r, not Restore, then Close with Alt+F4" % entries)
        self.shot("tray-menu-" + item.lower())
        self.desk.key(item[0].lower())
        dk.wait_for("the tray menu to close", lambda: not self.watcher.viewable(menu), timeout=20)

    def tray(self):
        minimize = self.wait_control("Minimize")
        self.click_centre(minimize)
        dk.wait_for("the window to leave the screen after Minimize",
                    lambda: not self.watcher.viewable(self.main.id), timeout=20)
        listed = self.main.id in self.watcher.client_list()
        self.check(not listed, "the window still has a taskbar entry while in the tray")
        self.check(bool(self.watcher.tray_icons()), "no tray icon while the window is in the tray")
        still = self.recorder.next(0.5)
        self.check(still.is_tone(TONE_HZ), "the sound stopped when the window went into the tray: %s" % still)
        self.shot("in-tray")

        self.tray_menu("Restore")
        dk.wait_for("the window back on the screen after Restore", lambda: self.watcher.viewable(self.main.id),
                    timeout=20)
        self.shot("restored")

        self.click_centre(self.wait_control("Minimize"))
        dk.wait_for("the window in the tray again", lambda: not self.watcher.viewable(self.main.id), timeout=20)
        playing = self.recorder.next(0.5)
        self.check(playing.is_tone(TONE_HZ), "not playing before Close: %s" % playing)
        self.tray_menu("Close")
        code = self.player.wait(30)
        self.check(code == 0, "closing while playing ended the player with %s, not 0" % code)
        self.wait_silence("silence at the sink once the player has ended")
        self.shot("closed")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--exe", required=True)
    ap.add_argument("--checkin-port", type=int, required=True)
    ap.add_argument("--icecast-port", type=int, required=True)
    ap.add_argument("--production-host", required=True)
    ap.add_argument("--reply-key", required=True)
    ap.add_argument("--catalog", default="")
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    if not os.access(args.exe, os.X_OK):
        print("no executable at %s (is the end-to-end build built?)" % args.exe)
        return 1

    private = dk.enter_private_network()
    if not private:
        for what, port in (("check-in", args.checkin_port), ("Icecast", args.icecast_port)):
            if not dk.port_is_free(port):
                print("port %d (the end-to-end build's %s port) is taken; stop what listens there" % (port, what))
                return 1

    try:
        dk.require(*dk.BASE_TOOLS, "trayer", "parec", "tesseract", "icecast2", "ffmpeg")
    except dk.Failure as e:
        print(e)
        return 1
    from icecast_harness import IcecastHarness

    scenario = None
    with dk.Desktop(args.artifacts, "desktop") as desk:
        try:
            desk.start_x()
            dk.XWatcher.instance()
            desk.start_window_manager()
            desk.start_session_bus()
            desk.start_tray()
            sink = desk.start_sound()
            ice = IcecastHarness(mounts=["mp3"], station_name=STATION_NAME, title=FIRST_TITLE,
                                 port=args.icecast_port)
            ice.start()
            desk.closers.append(ice.stop)
            desk.start_checkin_server(args.checkin_port, args.production_host, {"key": args.reply_key})
            scenario = Scenario(desk, args)
            scenario.ice = ice
            scenario.recorder = dk.Recorder(desk, sink)
            desk.closers.append(lambda: scenario.recorder.save(os.path.join(args.artifacts, "sink.wav")))
            scenario.run()
        except dk.Failure as e:
            desk.screenshot("failure")
            try:
                with open(os.path.join(args.artifacts, "failure-accessible-tree.txt"), "w") as f:
                    f.write(dk.dump(dk.accessible_app("kestrune"), limit=10))
            except Exception as dump_error:
                dk.log("no accessible tree: %r" % (dump_error,))
            if scenario is None:
                scenario = Scenario.__new__(Scenario)
                scenario.problems = []
            scenario.problems.append(str(e))
            dk.log("FAIL:", e)
    if scenario.problems:
        print("\n%d problem(s):\n  %s" % (len(scenario.problems), "\n  ".join(scenario.problems)))
        return 1
    print("the player works end to end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
